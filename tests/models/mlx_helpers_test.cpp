// The wired-memory policy (through a recording platform), streams, shapes,
// the call counter and the dtype tracer.
#include <gtest/gtest.h>

#include "models/mlx_helpers.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace mlx_helpers_test {

namespace mh = mlx_helpers;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

// A platform with Metal that records every wired-limit call.
struct Recorder {
    std::uint64_t recommended = 20 * GiB;
    std::uint64_t active = 10 * GiB;
    int clears = 0;
    std::vector<std::uint64_t> limits;

    // The callbacks capture this, so the Recorder must stay alive and in place while the platform
    // is in use. They read the fields when called, which lets a test change recommended or active
    // after construction.
    mh::WiredPlatform platform(bool metal = true) {
        mh::WiredPlatform p;
        p.metal_available = metal;
        p.recommended_working_set = [this] { return recommended; };
        p.active_memory = [this] { return active; };
        p.clear_cache = [this] { ++clears; };
        p.set_wired_limit = [this](std::uint64_t limit) { limits.push_back(limit); };
        return p;
    }
};

TEST(WiredPolicy, Modes) {
    struct Case {
        std::optional<std::string_view> wired;
        mh::WiredMode mode;
        std::uint64_t limit;
        // Holds the limits in call order, so an extra or swapped call fails the row even if the
        // final limit is right.
        std::vector<std::uint64_t> calls;
    };
    // An unset, empty or unknown mode counts as max, which sets the recommended size in one call.
    // "off" still makes a call, with 0, and so reports applied. "fit" first drops the limit to 0
    // and then sets active memory plus the slack, here 10 GiB + 64 MiB.
    const Case cases[] = {
        {std::nullopt, mh::WiredMode::max, 20 * GiB, {20 * GiB}},
        {"", mh::WiredMode::max, 20 * GiB, {20 * GiB}},
        {"max", mh::WiredMode::max, 20 * GiB, {20 * GiB}},
        {"whatever", mh::WiredMode::max, 20 * GiB, {20 * GiB}},
        {"off", mh::WiredMode::off, 0, {0}},
        {"0", mh::WiredMode::off, 0, {0}},
        {"fit", mh::WiredMode::fit, 10 * GiB + 64 * MiB, {0, 10 * GiB + 64 * MiB}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        mh::WiredPolicy policy = mh::applyWiredPolicyWith(c.wired, std::nullopt, rec.platform());
        EXPECT_EQ(policy.mode, c.mode) << c.wired.value_or("(unset)");
        EXPECT_EQ(policy.limit, c.limit) << c.wired.value_or("(unset)");
        EXPECT_TRUE(policy.applied);
        EXPECT_EQ(rec.limits, c.calls) << c.wired.value_or("(unset)");
    }
}

TEST(WiredPolicy, FitArithmetic) {
    Recorder rec;
    // The slack arrives as text and is counted in MiB.
    mh::WiredPolicy p = mh::applyWiredPolicyWith("fit", "128", rec.platform());
    EXPECT_EQ(p.limit, 10 * GiB + 128 * MiB);
    EXPECT_EQ(rec.clears, 1);
    // A slack that is not a number is 64 MiB.
    for (std::string_view bad : {"lots", "-5", "12MB", ""}) {
        Recorder r;
        EXPECT_EQ(mh::applyWiredPolicyWith("fit", bad, r.platform()).limit, 10 * GiB + 64 * MiB) << bad;
    }
    // Never above the recommended size less 256 MiB, even with a huge slack.
    Recorder capped;
    // Active memory plus the default slack would be 20 GiB - 36 MiB, which is over the cap of 20
    // GiB - 256 MiB.
    capped.active = 20 * GiB - 100 * MiB;
    EXPECT_EQ(mh::applyWiredPolicyWith("fit", std::nullopt, capped.platform()).limit, 20 * GiB - 256 * MiB);
    Recorder saturated;
    // The slack is the largest 64-bit value, so turning MiB into bytes or adding the active memory
    // would wrap unless the sums saturate; the result must still land on the cap.
    EXPECT_EQ(mh::applyWiredPolicyWith("fit", "18446744073709551615", saturated.platform()).limit,
              20 * GiB - 256 * MiB);
    // No active memory, or a small working set: nothing is set.
    Recorder idle;
    idle.active = 0;
    mh::WiredPolicy none = mh::applyWiredPolicyWith("fit", std::nullopt, idle.platform());
    EXPECT_FALSE(none.applied);
    EXPECT_EQ(none.limit, 0u);
    // Not even the initial 0 of "fit" may be recorded, so the check for active memory has to come
    // before the first limit call.
    EXPECT_TRUE(idle.limits.empty());
    Recorder small;
    // 256 MiB less the 256 MiB margin leaves nothing to wire.
    small.recommended = 256 * MiB;
    EXPECT_FALSE(mh::applyWiredPolicyWith("fit", std::nullopt, small.platform()).applied);
    Recorder unknown;
    // An unknown recommended size must not reach the platform as a limit of 0, because that is the
    // call "off" makes.
    unknown.recommended = 0;
    EXPECT_FALSE(mh::applyWiredPolicyWith("max", std::nullopt, unknown.platform()).applied);
    EXPECT_TRUE(unknown.limits.empty());
}

TEST(WiredPolicy, WithoutMetalNothingChanges) {
    for (std::string_view mode : {"max", "off", "fit"}) {
        Recorder rec;
        // Without Metal even "off" stays silent, although its limit of 0 would match the one
        // returned.
        mh::WiredPolicy p = mh::applyWiredPolicyWith(mode, std::nullopt, rec.platform(false));
        EXPECT_FALSE(p.applied);
        EXPECT_EQ(p.limit, 0u);
        EXPECT_TRUE(rec.limits.empty());
        EXPECT_EQ(rec.clears, 0);
    }
    // This machine has no Metal: the real policy records nothing.
    std::size_t before = mx::get_wired_limit();
    mh::WiredPolicy real = mh::applyWiredPolicy();
    EXPECT_FALSE(real.applied);
    EXPECT_EQ(mx::get_wired_limit(), before);
    EXPECT_EQ(mh::gpuStream().device.type, mx::Device::Type::cpu);
    EXPECT_EQ(mh::wiredModeName(mh::WiredMode::fit), "fit");
}

TEST(MlxHelpers, ShapesAndCheckedCalls) {
    EXPECT_TRUE(mh::getShape(mx::array(1.0f)).empty());
    EXPECT_EQ(mh::getShape(mx::zeros({2, 3})), (mx::Shape{2, 3}));
    // Both counters keep running across calls, so the test works with differences from these
    // starting values.
    const std::uint64_t before = mh::callCount(), nodes_before = mx::recorded_node_count();
    auto ok = mh::checked([] { return mx::add(mx::ones({2}), mx::ones({2})); });
    ASSERT_TRUE(ok);
    // Shapes {2} and {3} do not broadcast. The eval sits inside the lambda so that a failure put
    // off until evaluation would still be raised within checked() and become an error value.
    auto bad = mh::checked([] {
        mx::array sum = mx::add(mx::ones({2}), mx::ones({3}));
        sum.eval();
        return sum;
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name, "MlxError");
    // Two checked calls and every operation they recorded.
    const std::uint64_t nodes = mx::recorded_node_count() - nodes_before;
    EXPECT_GE(nodes, 2u);
    // The failed call counts like the successful one, and recorded operations are added on top of
    // the 2.
    EXPECT_EQ(mh::callCount(), before + 2 + nodes);
}

// Labels stay used after a trace ends, so the expectations here need a process in which no other
// code has begun a trace before.
TEST(DtypeTrace, OncePerLabelAndChanges) {
    mx::array f32 = mx::zeros({2}, mx::float32);
    mx::array bf16 = mx::zeros({2}, mx::bfloat16);
    mx::array f16 = mx::zeros({2}, mx::float16);
    mx::array i32 = mx::zeros({2}, mx::int32);

    testing::internal::CaptureStderr();
    mh::DtypeTrace trace = mh::DtypeTrace::begin("standard", f32, &bf16);
    // A layer is logged if its type differs from the last one seen, so layers 0, 1 and 4 print
    // nothing. The wording follows the element size: float32 to bfloat16 narrows, float16 to
    // float32 widens, while bfloat16 to float16 and float32 to int32 keep the size and count as
    // changed. The numbers printed are those passed in, so the gap at layer 2 does not matter.
    trace.layer(f32, 0);
    trace.layer(f32, 1);
    trace.layer(bf16, 3);
    trace.layer(bf16, 4);
    trace.layer(f16, 5);
    trace.layer(f32, 6);
    trace.layer(i32, 7);
    trace.end(i32);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[dtype-trace] standard: residual in = float32, first weight = bfloat16\n"
              "[dtype-trace] standard: residual narrowed at layer 3: float32 -> bfloat16\n"
              "[dtype-trace] standard: residual changed at layer 5: bfloat16 -> float16\n"
              "[dtype-trace] standard: residual widened at layer 6: float16 -> float32\n"
              "[dtype-trace] standard: residual changed at layer 7: float32 -> int32\n"
              "[dtype-trace] standard: residual out = int32\n");

    // The second model of the same family traces nothing.
    testing::internal::CaptureStderr();
    // A repeated label gives an inactive trace whose layer() and end() print nothing, even though
    // the type changes from float32 to bfloat16.
    mh::DtypeTrace again = mh::DtypeTrace::begin("standard", f32);
    again.layer(bf16, 1);
    again.end(bf16);
    EXPECT_FALSE(again.active);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // Leaving out the weight prints "n/a", while passing a null pointer prints "null"; both calls
    // take a label even though the returned traces are dropped.
    mh::DtypeTrace::begin("moe", f32);
    mh::DtypeTrace::begin("hybrid", f32, nullptr);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[dtype-trace] moe: residual in = float32, first weight = n/a"), std::string::npos);
    EXPECT_NE(log.find("[dtype-trace] hybrid: residual in = float32, first weight = null"), std::string::npos);

    // Twelve labels at most: 3 used above, 9 more fill the table, the 13th is not traced.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(mh::DtypeTrace::begin("family" + std::to_string(i), f32).active);
    testing::internal::CaptureStderr();
    // A full table refuses a new label quietly: the trace is inactive and no message is printed.
    EXPECT_FALSE(mh::DtypeTrace::begin("one-too-many", f32).active);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace mlx_helpers_test
