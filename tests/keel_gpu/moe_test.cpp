/*
 * Checks the one-token routed mixture-of-experts call on the GPU against CPU results and against
 * its own alternative kernel paths. Expert layouts come from a tiny six-layer model or from a
 * generated 384-expert layer, and a shared runner turns each call into a return code, output,
 * kernel list and stderr text. CPU comparisons allow a relative error, whereas paths expected to
 * do the same arithmetic must agree bit for bit. Switches, quality mode and the size threshold are
 * process-wide, so the fixtures reset them after each test. When a batch is open, outputs are read
 * after it ends.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <gguf.h>

#include "../keel/keel_test_support.h"
#include "dense_support.h"
#include "keel/cpu/keel_routing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_setters.h"

namespace moe_test {

using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;

// Given to the GPU call and to the CPU reference alike; different limits would make their outputs
// incomparable.
constexpr float clamp_limit = 10.0f;

// The same seed gives the same values in [-1, 1), so a later run can rebuild the exact input of an
// earlier one.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// One layer's routed experts in the mapped file.
struct Experts {
    std::uint64_t gate_offset, up_offset, down_offset;
    // The up matrices have no type or sizes of their own here: the call describes them with the
    // gate's.
    std::uint32_t gate_type, down_type;
    std::uint64_t gate_expert_bytes, gate_row_bytes, down_expert_bytes, down_row_bytes;
    std::uint32_t in_dim, mid_dim, out_dim, n_total;
};

// Reads dims as input width, rows, experts. For 384 Q4_K experts of 256 by 256 the tensor has
// 14155776 bytes, so one expert takes 14155776 / 384 = 36864 bytes and one row 36864 / 256 = 144.
Experts experts_of(const keel_tensor* gate, const keel_tensor* up, const keel_tensor* down) {
    Experts e{};
    e.gate_offset = gate->offset, e.up_offset = up->offset, e.down_offset = down->offset;
    e.gate_type = gate->type, e.down_type = down->type;
    e.in_dim = static_cast<std::uint32_t>(gate->dims[0]);
    e.mid_dim = static_cast<std::uint32_t>(gate->dims[1]);
    e.n_total = static_cast<std::uint32_t>(gate->dims[2]);
    e.out_dim = static_cast<std::uint32_t>(down->dims[1]);
    // The expert size must be set before the row size, which is derived from it.
    e.gate_expert_bytes = gate->n_bytes / e.n_total, e.gate_row_bytes = e.gate_expert_bytes / e.mid_dim;
    e.down_expert_bytes = down->n_bytes / e.n_total, e.down_row_bytes = e.down_expert_bytes / e.out_dim;
    return e;
}

// Device tensors of one call: input, ids, weights, scratch rows and output.
struct Io {
    DeviceTensor x, ids, weights, gate, up, mid, down_out, out;
    // The scratch tensors hold one row block per used expert, while x and out hold a single
    // vector. The 4ull factor keeps the products in 64 bits.
    Io(const Experts& e, std::uint32_t used)
        : x(4ull * e.in_dim), ids(4ull * used), weights(4ull * used), gate(4ull * used * e.mid_dim), up(4ull * used * e.mid_dim),
          mid(4ull * used * e.mid_dim), down_out(4ull * used * e.out_dim), out(4ull * e.out_dim) {}
    // The output is poisoned last, so a call that writes nothing cannot pass on the result of the
    // call before it.
    void set(const std::vector<float>& xv, const std::vector<std::int32_t>& idv, const std::vector<float>& wv) {
        x.write(xv);
        weights.write(wv);
        EXPECT_TRUE(keel_gpu_tensor_write(ids.t, 0, idv.data(), 4 * idv.size()));
        out.poison();
    }
};

struct Outcome {
    // 1 when the call was encoded, 0 when it was refused; the reason for a refusal, if one was
    // printed, is in `err`.
    int rc = 0;
    std::vector<float> out;
    std::vector<std::string> kernels;
    std::string err;
};

// Makes the call with stderr captured and dispatches traced. An override of 0 means the layer's
// own gate type, so type 0 itself cannot be forced. `out` is read straight after the call; tests
// with an open batch use io.out.read() after ending it instead.
Outcome run_moe(const void* map, std::uint64_t size, const Experts& e, Io& io, std::uint32_t used, bool with_down_out = true,
            std::uint32_t layer = 0, std::uint32_t gate_type_override = 0) {
    Outcome r;
    Trace trace;
    ::testing::internal::CaptureStderr();
    r.rc = keel_gpu_routed_moe_one_tensor(io.out.t, io.gate.t, io.up.t, io.mid.t, with_down_out ? io.down_out.t : nullptr, map, size,
                                          e.gate_offset, clamp_limit, e.up_offset, e.down_offset,
                                          gate_type_override != 0 ? gate_type_override : e.gate_type, e.down_type, e.gate_expert_bytes,
                                          e.gate_row_bytes, e.down_expert_bytes, e.down_row_bytes, e.in_dim, e.mid_dim, e.out_dim, io.ids.t,
                                          io.weights.t, e.n_total, used, io.x.t, nullptr, layer, false);
    r.err = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    for (const gpu::TracedDispatch& d : trace.dispatches) r.kernels.push_back(d.kernel);
    r.out = io.out.read(e.out_dim);
    return r;
}

// Gives 0 for an empty vector. A NaN is skipped, because std::max keeps its first argument when
// the comparison is false.
float max_abs(const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

// The tolerance is shared by all rows and scales with the largest wanted value: with a maximum of
// 2.0 and a relative error of 0.03, each row may be off by 0.06. Small rows are therefore not held
// to their own size.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float relative, const std::string& what) {
    const float scale = max_abs(want);
    // An all-zero reference would shrink the tolerance to zero and say nothing about the experts,
    // so it fails here. The fatal assertion leaves this helper, not the calling test.
    ASSERT_GT(scale, 0.0f) << what;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], relative * scale) << what << " row " << i;
}

// Byte comparison over the length of `a`; `b` must not be shorter.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) { return std::memcmp(a.data(), b.data(), 4 * a.size()) == 0; }

class MoeTest : public keel_gpu_test::GpuTest {
protected:
    // Undoes what a test may have left behind even if it stopped at a fatal assertion. A switch
    // used by a new test must be added to this list, or it can leak into the tests that follow in
    // the same process.
    void TearDown() override {
        keel_gpu_cleanup();
        keel_gpu_set_quality(0);
        keel_gpu_routed_moe_set_big_bytes_for_testing(1ull << 31);
        for (const char* v : {"KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION", "KEEL_METAL_MOE_WRITE_CLAMPED_ACT", "KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS",
                              "KEEL_METAL_ENABLE_Q4_EXACT_TENSOR_ID", "KEEL_METAL_ENABLE_Q4_EXPERT_ADDRESS_TABLE", "KEEL_METAL_Q4_ADDR_USE_RESOURCES",
                              "KEEL_METAL_ENABLE_Q4_EXPERT_TABLE", "KEEL_METAL_Q4_TABLE_USE_RESOURCES", "KEEL_METAL_Q4_TABLE_MODEL_RESIDENCY_SET",
                              "KEEL_GLM_TP_DEBUG", "KEEL_METAL_ENABLE_Q4_GROUP6_EXPERT_TABLE", "KEEL_METAL_ENABLE_Q4_GROUP8_EXPERT_TABLE",
                              "KEEL_METAL_ENABLE_Q4_GROUP24_EXPERT_TABLE", "KEEL_METAL_ENABLE_Q4_GATHER_SLOTS", "KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS",
                              "KEEL_METAL_Q4_SELECTED_TRANSIENT_VIEWS", "KEEL_METAL_Q4_SELECTED_USE_BASE_VIEWS", "KEEL_METAL_Q4_SELECTED_SHARED_EVENT",
                              "KEEL_MOE_REPLAY_SELECTED_IDS"}) {
            ::unsetenv(v);
        }
        GpuTest::TearDown();
    }
    // Off removes the variable instead of setting it to "0". Each call rereads the switches, so
    // several can be turned on one after another.
    void set_switch(const char* name, bool on = true) {
        if (on) {
            ::setenv(name, "1", 1);
        } else {
            ::unsetenv(name);
        }
        reread_switches();
    }
};

// The tiny file's six layers: Q8_0, Q2_K, Q4_K, IQ2_XXS, Q2_K, Q4_K experts.
class TinyMoe : public MoeTest {
protected:
    void SetUp() override {
        MoeTest::SetUp();
        tiny.emplace(fixtures::keelTinyDsv4Geometry());
        start_on({"kernel_dsv4_moe_sum6_f32", "kernel_bin_fuse_f32_f32_f32"});
        const keel_model* m = tiny->model();
        // Registers the whole file, from 0 to its size, so the experts can be addressed by their
        // file offsets.
        ASSERT_TRUE(keel_gpu_set_model_map_range(m->base, m->size, 0, m->size, m->max_tensor_bytes));
    }
    // The base class cleans up the GPU side first, while the mapping it was given still exists;
    // the model is released afterwards.
    void TearDown() override {
        MoeTest::TearDown();
        tiny.reset();
    }
    Experts layer_experts(std::uint32_t l) const {
        const keel_layer_weights* w = tiny->layer(l);
        return experts_of(w->ffn_gate_exps, w->ffn_up_exps, w->ffn_down_exps);
    }
    // The CPU's route and routed experts for a seeded input of layer `l`.
    struct Reference {
        std::vector<float> x;
        std::vector<std::int32_t> ids;
        std::vector<float> weights, out;
    };
    // Routes first and feeds the resulting ids and weights into the CPU experts, so `out` belongs
    // to exactly the route that the GPU call is later given. The token is needed because a layer
    // may choose its experts from a token table.
    Reference reference(std::uint32_t l, unsigned seed, std::int32_t token) const {
        Reference r;
        r.x = seeded(256, seed);
        r.ids.resize(6);
        r.weights.resize(6);
        layer_route_one(r.ids.data(), r.weights.data(), tiny->engine(), tiny->layer(l), r.x.data(), token);
        r.out.resize(256);
        layer_routed_experts_one(r.out.data(), tiny->engine(), tiny->layer(l), r.x.data(), r.ids.data(), r.weights.data(), clamp_limit);
        return r;
    }
    const void* map() const { return tiny->model()->base; }
    std::uint64_t size() const { return tiny->model()->size; }
    std::optional<keel_test::TinyEngine> tiny;
};

TEST_F(TinyMoe, EachExpertTypeMatchesTheCpuExpertsOnTheFusedAndUnfusedPaths) {
    for (std::uint32_t l = 0; l < 6; ++l) {
        const Experts e = layer_experts(l);
        const Reference ref = reference(l, 60 + l, static_cast<std::int32_t>(l + 5));
        Io io(e, 6);
        io.set(ref.x, ref.ids, ref.weights);
        const std::string what = "layer " + std::to_string(l) + " gate " + std::to_string(e.gate_type) + " down " + std::to_string(e.down_type);
        const Outcome fast = run_moe(map(), size(), e, io, 6);
        ASSERT_EQ(fast.rc, 1) << what << fast.err;
        // CPU's experts quantise their inputs (Q8_K / Q8_0); the GPU's do not.
        expect_close(fast.out, ref.out, 0.03f, what);
        const bool fused_pair = e.gate_type == keel_gguf_q4_k || e.gate_type == keel_gguf_iq2_xxs;
        const bool fused_sum = e.down_type == keel_gguf_q4_k || e.down_type == keel_gguf_q2_k;
        // A fused pair replaces the gate, up and activation dispatches with one, and a fused sum
        // replaces down and sum with one. Q4_K thus needs 1 + 1 = 2, Q2_K 3 + 1 = 4, IQ2_XXS 1 + 2
        // = 3 and Q8_0 3 + 2 = 5.
        EXPECT_EQ(fast.kernels.size(), (fused_pair ? 1u : 3u) + (fused_sum ? 1u : 2u)) << what;

        set_switch("KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION");
        const Outcome unfused = run_moe(map(), size(), e, io, 6);
        set_switch("KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION", false);
        ASSERT_EQ(unfused.rc, 1) << what;
        // The switch splits off the activation but leaves gate and up in one dispatch for the pair
        // types, so the activation sits at index 1 for them and at index 2 after separate gate and
        // up dispatches.
        EXPECT_EQ(unfused.kernels[fused_pair ? 1 : 2], "kernel_dsv4_moe_swiglu_weight") << what;
        // Both sides are GPU results without the CPU's input quantisation, hence a far tighter
        // bound than the 0.03 above.
        expect_close(unfused.out, fast.out, 1e-5f, what + " unfused");

        keel_gpu_set_quality(1);
        const Outcome quality = run_moe(map(), size(), e, io, 6);
        keel_gpu_set_quality(0);
        ASSERT_EQ(quality.rc, 1) << what;
        // Quality mode gives up the fused sum: the six down results are added by a dispatch of
        // their own at the end.
        EXPECT_EQ(quality.kernels.back(), "kernel_dsv4_moe_sum6_f32") << what;
        expect_close(quality.out, fast.out, 1e-5f, what + " quality");
    }
}

TEST_F(TinyMoe, OneExpertNeedsNoDownOutAndEncodesNoSum) {
    const Experts e = layer_experts(2);  // Q4_K
    const std::vector<float> x = seeded(256, 71);
    Io io(e, 1);
    io.set(x, {5}, {0.75f});
    const Outcome one = run_moe(map(), size(), e, io, 1, false);
    ASSERT_EQ(one.rc, 1) << one.err;
    // Two dispatches and no sum: with a single expert the down product is already the layer's
    // output, which is why the down_out tensor may be null.
    EXPECT_EQ(one.kernels, (std::vector<std::string>{"kernel_mul_mv_id_q4_K_pair_swiglu_f32", "kernel_mul_mv_id_q4_K_f32"}));
    // The same expert as slot 0 of six with the other weights 0.
    Io six(e, 6);
    // Zero weights cancel slots 1 to 5, leaving 0.75 times expert 5, the same value the single
    // call computes.
    six.set(x, {5, 0, 1, 2, 3, 4}, {0.75f, 0, 0, 0, 0, 0});
    const Outcome sum = run_moe(map(), size(), e, six, 6);
    ASSERT_EQ(sum.rc, 1);
    expect_close(one.out, sum.out, 1e-6f, "one expert");
}

TEST_F(TinyMoe, RefusalsNameTheirCause) {
    const Experts e = layer_experts(2);
    Io io(e, 6);
    io.set(seeded(256, 72), {0, 1, 2, 3, 4, 5}, std::vector<float>(6, 0.1f));
    // Overrides the gate type alone; the down type in the message stays the layer's Q4_K, number
    // 12.
    const Outcome q5 = run_moe(map(), size(), e, io, 6, true, 0, 13);
    EXPECT_EQ(q5.rc, 0);
    EXPECT_EQ(q5.err, "keel: unsupported Metal routed MoE quant types gate=13 down=12\n");
    // A null down_out is accepted for one expert but not for six, whose down rows need somewhere
    // to go before they are summed.
    const Outcome no_rows = run_moe(map(), size(), e, io, 6, false);
    EXPECT_EQ(no_rows.rc, 0);
    EXPECT_EQ(no_rows.err, "keel: Metal routed tensor MoE received undersized expert output buffer\n");
    // Silent refusals: nine experts, an input width off the 256 grid; each
    // names its check under KEEL_GLM_TP_DEBUG.
    EXPECT_EQ(run_moe(map(), size(), e, io, 9).err, "");
    Experts odd = e;
    // 4000 = 15 * 256 + 160, so it does not fill whole 256-value blocks.
    odd.in_dim = 4000;
    EXPECT_EQ(run_moe(map(), size(), odd, io, 6).rc, 0);
    set_switch("KEEL_GLM_TP_DEBUG");
    const std::string nine = run_moe(map(), size(), e, io, 9).err, wide = run_moe(map(), size(), odd, io, 6).err;
    EXPECT_EQ(nine.rfind("keel: routed_moe_one silent return at line ", 0), 0u) << nine;
    // The message carries the source line of the check that refused, so two different texts show
    // that two different checks fired.
    EXPECT_NE(nine, wide);
    // Expert bytes whose total passes 64 bits.
    Experts huge = e;
    huge.n_total = 384;
    // 384 * 2^56 is 1.5 * 2^64. Wrapped to 64 bits it would be 2^63, so the product has to be
    // checked for overflow and not just compared with the file size.
    huge.gate_expert_bytes = 1ull << 56;
    const Outcome overflow = run_moe(map(), size(), huge, io, 6);
    EXPECT_EQ(overflow.rc, 0);
    EXPECT_EQ(overflow.err, "keel: Metal routed MoE tensor byte size overflow\n");
}

TEST_F(TinyMoe, WriteClampedActTakesTheUnfusedPathAndClampsGateAndUpInPlace) {
    const Experts e = layer_experts(5);  // Q4_K
    std::vector<float> x = seeded(256, 73);
    for (float& v : x) v *= 40.0f;  // rows well past the clamp
    Io io(e, 6);
    io.set(x, {0, 3, 6, 9, 12, 15}, std::vector<float>(6, 0.2f));
    const Outcome fused = run_moe(map(), size(), e, io, 6);
    // The fused path leaves unclamped gate rows in the scratch tensor. They must be copied now, as
    // the next run writes to the same tensor.
    const std::vector<float> raw_gate = io.gate.read(6 * e.mid_dim);
    set_switch("KEEL_METAL_MOE_WRITE_CLAMPED_ACT");
    const Outcome clamped = run_moe(map(), size(), e, io, 6);
    ASSERT_EQ(clamped.rc, 1) << clamped.err;
    EXPECT_EQ(clamped.kernels.at(1), "kernel_dsv4_moe_swiglu_weight");
    const std::vector<float> gate = io.gate.read(6 * e.mid_dim), up = io.up.read(6 * e.mid_dim);
    // Makes sure the input really drives rows past the limit; otherwise the comparison below would
    // hold without any clamping.
    ASSERT_GT(max_abs(raw_gate), clamp_limit);
    for (std::size_t i = 0; i < gate.size(); ++i) {
        // The gate is cut from above only, while up is bounded on both sides: a gate value of 25
        // becomes 10 and -25 stays, but an up value of -25 becomes -10.
        EXPECT_EQ(gate[i], std::min(raw_gate[i], clamp_limit)) << i;
        EXPECT_LE(std::fabs(up[i]), clamp_limit) << i;
    }
    expect_close(clamped.out, fused.out, 1e-5f, "clamped");
}

// 384 small Q4_K experts, with the big rule lowered to their size.
class BigMoe : public MoeTest {
protected:
    // Writes a one-layer file, maps it and fills the layout by hand. The offsets are read from the
    // file, but the type, dimensions and byte sizes below are constants that must match what the
    // writer produced.
    void SetUp() override {
        MoeTest::SetUp();
        fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
        g.expertTypes.assign(1, {fixtures::GgmlType::Q4_K, fixtures::GgmlType::Q4_K});
        const std::filesystem::path path = root_ / "layer384.gguf";
        fixtures::writeKeelExpertLayer(path, g, 384);
        start_on({"kernel_dsv4_moe_sum6_f32"});
        keel_gpu_test::mapModelFile(path, fd_, map_, size_);
        // With no_alloc set and no tensor context, this parses the metadata without loading the
        // expert data.
        gguf_context* ctx = gguf_init_from_file(path.c_str(), {true, nullptr});
        // Tensor offsets in GGUF are relative to the data section, so its start is added to get
        // the offset within the mapped file.
        const auto at = [&](const char* name) { return gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, gguf_find_tensor(ctx, name)); };
        e.gate_offset = at("blk.0.ffn_gate_exps.weight");
        e.up_offset = at("blk.0.ffn_up_exps.weight");
        e.down_offset = at("blk.0.ffn_down_exps.weight");
        gguf_free(ctx);
        e.gate_type = e.down_type = keel_gguf_q4_k;
        e.in_dim = e.mid_dim = e.out_dim = 256;
        e.n_total = 384;
        // Q4_K packs 256 values into 144 bytes, and a row of 256 is exactly one such block.
        e.gate_row_bytes = e.down_row_bytes = 144;
        e.gate_expert_bytes = e.down_expert_bytes = 144 * 256;
    }
    // GPU cleanup comes before munmap, since the GPU side refers to the mapped pages.
    void TearDown() override {
        MoeTest::TearDown();
        ::munmap(map_, size_);
        ::close(fd_);
    }
    Experts e{};
    int fd_ = -1;
    void* map_ = nullptr;
    std::uint64_t size_ = 0;
};

TEST_F(BigMoe, EachWindowedAndTablePathGivesTheFusedBlobsBits) {
    Io io(e, 6);
    // The ids include the first and last expert and are not sorted, so a path that mishandles a
    // window edge or returns slots in id order changes the output.
    io.set(seeded(256, 81), {383, 0, 64, 200, 17, 300}, {0.3f, 0.25f, 0.2f, 0.1f, 0.1f, 0.05f});
    const Outcome blob = run_moe(map_, size_, e, io, 6);
    ASSERT_EQ(blob.rc, 1) << blob.err;
    EXPECT_EQ(blob.kernels, (std::vector<std::string>{"kernel_mul_mv_id_q4_K_pair_swiglu_f32", "kernel_mul_mv_id_q4_K_sum6_f32"}));
    // This is the exact byte size of one expert tensor. From here on the layer counts as big,
    // which opens the alternative paths; the reference above was taken before that.
    keel_gpu_routed_moe_set_big_bytes_for_testing(384ull * 144 * 256);
    // Copied to the host because each case below overwrites the same scratch tensor.
    const std::vector<float> blob_mid = io.mid.read(6 * 256);
    // The grouped down adds each window's sum into the output, so only its
    // activations keep the blob's bits.
    struct Case {
        // The switches turned on together for one case; the first also labels its failures.
        std::vector<const char*> env;
        std::string pair_kernel;
        bool sums_apart = false;
    };
    const std::vector<Case> cases = {
        {{"KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS"}, "kernel_mul_mv_group_q4_K_pair_swiglu_f32", true},
        {{"KEEL_METAL_ENABLE_Q4_EXACT_TENSOR_ID"}, "kernel_mul_mv_id_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_EXPERT_ADDRESS_TABLE", "KEEL_METAL_Q4_ADDR_USE_RESOURCES"}, "kernel_mul_mv_addr_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_EXPERT_TABLE", "KEEL_METAL_Q4_TABLE_USE_RESOURCES"}, "kernel_mul_mv_table_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_GROUP6_EXPERT_TABLE"}, "kernel_mul_mv_group6_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_GROUP8_EXPERT_TABLE"}, "kernel_mul_mv_group8_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_GROUP24_EXPERT_TABLE"}, "kernel_mul_mv_group24_q4_K_id_f32"},
        {{"KEEL_METAL_ENABLE_Q4_GATHER_SLOTS"}, "kernel_q4_gather_slots6"},
        {{"KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS"}, "kernel_mul_mv_slots6_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS", "KEEL_METAL_Q4_SELECTED_TRANSIENT_VIEWS"}, "kernel_mul_mv_slots6_q4_K_pair_swiglu_f32"},
        {{"KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS", "KEEL_METAL_Q4_SELECTED_USE_BASE_VIEWS"}, "kernel_mul_mv_slots6_q4_K_pair_swiglu_f32"},
    };
    for (const Case& c : cases) {
        for (const char* v : c.env) set_switch(v);
        const Outcome r = run_moe(map_, size_, e, io, 6);
        // Turned off before the fatal check, so neither a failure nor the next case runs with
        // these switches still on.
        for (const char* v : c.env) set_switch(v, false);
        ASSERT_EQ(r.rc, 1) << c.env[0] << r.err;
        EXPECT_EQ(r.kernels.front(), c.pair_kernel) << c.env[0];
        // Checking the activations separately shows whether a mismatch arose in the gate and up
        // half or in the down half.
        EXPECT_TRUE(same_bits(io.mid.read(6 * 256), blob_mid)) << c.env[0];
        if (c.sums_apart) {
            expect_close(r.out, blob.out, 1e-6f, c.env[0]);
        } else {
            EXPECT_TRUE(same_bits(r.out, blob.out)) << c.env[0];
        }
    }
    // Grouped windows of 32 experts: twelve pair and twelve sum dispatches.
    set_switch("KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS");
    // 384 / 32 = 12 windows, each with a pair and a sum. The six ids fall in just five windows (0,
    // 2, 6, 9 and 11), so the windows are dispatched whether or not an id lands in them.
    EXPECT_EQ(run_moe(map_, size_, e, io, 6).kernels.size(), 24u);
    set_switch("KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS", false);
    // The model residency hold needs the model's resident views.
    set_switch("KEEL_METAL_ENABLE_Q4_EXPERT_ADDRESS_TABLE");
    set_switch("KEEL_METAL_Q4_TABLE_MODEL_RESIDENCY_SET");
    const Outcome held = run_moe(map_, size_, e, io, 6);
    EXPECT_EQ(held.rc, 1) << held.err;
    EXPECT_TRUE(same_bits(held.out, blob.out));
    // Dropping the resident views while the switch stays on turns the same call from a success
    // into a refusal.
    keel_gpu_model_residency_clear();
    const Outcome unheld = run_moe(map_, size_, e, io, 6);
    EXPECT_EQ(unheld.rc, 0);
    EXPECT_EQ(unheld.err, "keel: Metal Q4 table model residency set is not available\n");
}

// The host-selected Q4 views: where the ids come from and how a batch is kept.
TEST_F(BigMoe, HostSelectedIdsComeFromTheOverrideTheReplayOrTheRoutersTensor) {
    // Without the lowered threshold this small layer would stay on the ordinary path and ignore
    // the selected-views switch.
    keel_gpu_routed_moe_set_big_bytes_for_testing(384ull * 144 * 256);
    set_switch("KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS");
    const std::vector<float> x = seeded(256, 82), w = {0.3f, 0.25f, 0.2f, 0.1f, 0.1f, 0.05f};
    const std::vector<std::int32_t> routed = {10, 20, 30, 40, 50, 60}, other = {383, 1, 2, 3, 4, 5};
    Io io(e, 6);
    // Rewrites the tensor ids and poisons the output each time, so the result shows which ids this
    // one call used.
    const auto outcome = [&](const std::vector<std::int32_t>& tensor_ids) {
        io.set(x, tensor_ids, w);
        return run_moe(map_, size_, e, io, 6);
    };
    const Outcome want_routed = outcome(routed), want_other = outcome(other);
    ASSERT_EQ(want_routed.rc, 1) << want_routed.err;
    EXPECT_EQ(want_routed.kernels.front(), "kernel_mul_mv_slots6_q4_K_pair_swiglu_f32");
    // The two id lists must give different outputs, or the comparisons below could not tell the
    // override from the tensor.
    EXPECT_FALSE(same_bits(want_routed.out, want_other.out));
    std::int32_t taken[8];
    // Six ids override the tensor once; five are ignored, and cleared too.
    ASSERT_EQ(keel_gpu_routed_moe_set_selected_override(other.data(), 6), 1);
    // The first call consumes the override; the second, with the same tensor ids, is back to the
    // routed result.
    EXPECT_TRUE(same_bits(outcome(routed).out, want_other.out));
    EXPECT_TRUE(same_bits(outcome(routed).out, want_routed.out));
    // Setting five ids still returns 1. The mismatch with the six in use shows at the call, which
    // falls back to the tensor and leaves nothing for the take below.
    ASSERT_EQ(keel_gpu_routed_moe_set_selected_override(other.data(), 5), 1);
    EXPECT_TRUE(same_bits(outcome(routed).out, want_routed.out));
    EXPECT_EQ(keel_gpu_routed_moe_take_selected_override(taken), 0u);

    // Inside a batch the readback ends it (everything completed) and opens
    // the next; with the shared event the work so far stays in flight.
    for (const bool shared : {false, true}) {
        set_switch("KEEL_METAL_Q4_SELECTED_SHARED_EVENT", shared);
        io.set(x, routed, w);
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        const std::uint64_t serial = keel_gpu_recording_serial();
        const Outcome r = run_moe(map_, size_, e, io, 6);
        ASSERT_EQ(r.rc, 1) << r.err;
        EXPECT_EQ(keel_gpu_commands_active(), 1);
        EXPECT_NE(keel_gpu_recording_serial(), serial);
        // Without the shared event the earlier work has finished by the time the ids are read, so
        // nothing is pending; with it, one submitted batch is still in flight.
        EXPECT_EQ(keel_gpu_pending_count(), shared ? 1u : 0u) << shared;
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        EXPECT_TRUE(same_bits(io.out.read(256), want_routed.out)) << shared;
    }

    // A replayed id past the layer's experts.
    const std::filesystem::path trace = root_ / "ids.bin";
    // The third id, 400, lies beyond the last expert, 383. The other five are valid, so the
    // message must single out this one.
    const std::int32_t replay[6] = {1, 2, 400, 4, 5, 6};
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the replay reads it.
    std::ofstream(trace, std::ios::binary).write(reinterpret_cast<const char*>(replay), sizeof replay);
    ::setenv("KEEL_MOE_REPLAY_SELECTED_IDS", trace.c_str(), 1);
    reread_switches();
    const Outcome bad = outcome(routed);
    EXPECT_EQ(bad.rc, 0);
    EXPECT_NE(bad.err.find("keel: Metal routed MoE selected expert id 400 is outside 0..383\n"), std::string::npos) << bad.err;
}

TEST_F(TinyMoe, TheIq2StreamingAddressPathNeedsAnExpertCache) {
    const Experts e = layer_experts(3);  // IQ2_XXS gate and down
    ASSERT_EQ(e.down_type, keel_gguf_iq2_xxs);
    Io io(e, 6);
    io.set(seeded(256, 74), {0, 1, 2, 3, 4, 5}, std::vector<float>(6, 0.1f));
    ::testing::internal::CaptureStderr();
    keel_gpu_set_ssd_streaming(1);
    // Streaming on with a budget of 0 gives the refused combination: the path is selected but has
    // no cache to take experts from.
    keel_gpu_set_streaming_expert_cache_budget(0);
    ::testing::internal::GetCapturedStderr();
    const Outcome r = run_moe(map(), size(), e, io, 6);
    // The modes and the cache are process-wide and are reset before the checks, so later tests
    // start without streaming.
    keel_gpu_modes() = {};
    keel_gpu_stream_expert_cache_clear_all();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "keel: Metal IQ2/IQ2 streaming decode requires a non-empty expert cache\n");
}

// The router's matmul, the router and the routed experts of every layer of
// the tiny file for 8 decode tokens in one batch, against keel's CPU
// router and experts: resident, then under expert streaming (the IQ2_XXS
// layer then takes the streaming address path).
TEST_F(TinyMoe, ChainOfEightDecodeTokensGivesTheCpusExpertsAndOutputs) {
    const float scale = fixtures::keelTinyDsv4Geometry().expertWeightsScale;
    // One output per step from the first pass, 8 tokens * 6 layers = 48, which the streamed pass
    // compares with by index.
    std::vector<std::vector<float>> resident;
    for (const bool streamed : {false, true}) {
        if (streamed) {
            ::testing::internal::CaptureStderr();
            keel_gpu_set_ssd_streaming(1);
            keel_gpu_set_streaming_expert_cache_budget(64);
            ::testing::internal::GetCapturedStderr();
            keel_gpu_set_model_fd(tiny->model()->fd);
        }
        // Restarts for each pass. The seeds 1000 to 1047 depend on it, so both passes see
        // identical inputs and their outputs can be compared bit for bit.
        std::size_t step = 0;
        for (std::int32_t token = 1; token <= 8; ++token) {
            for (std::uint32_t l = 0; l < 6; ++l, ++step) {
                const keel_layer_weights* w = tiny->layer(l);
                const Experts e = layer_experts(l);
                const std::vector<float> x = seeded(256, 1000 + step);
                Io io(e, 6);
                // Zeros as placeholders: the router writes the real ids and weights on the GPU,
                // earlier in the same batch than the experts that read them.
                io.set(x, {0, 0, 0, 0, 0, 0}, std::vector<float>(6, 0));
                DeviceTensor logits(4 * 16), probs(4 * 16);
                const bool hash = w->ffn_gate_tid2eid != nullptr;
                const std::uint32_t hash_rows = hash ? static_cast<std::uint32_t>(w->ffn_gate_tid2eid->dims[1]) : 0;
                ASSERT_EQ(keel_gpu_begin_commands(), 1);
                ASSERT_EQ(keel_gpu_matmul_f16_tensor(logits.t, map(), size(), w->ffn_gate_inp->offset, 256, 16, io.x.t, 1), 1);
                // Bias and token table are optional per layer. An absent one passes offset 0 and a
                // false flag, and the flag is what separates it from a real offset.
                ASSERT_EQ(keel_gpu_router_select_tensor(io.ids.t, io.weights.t, probs.t, map(), size(),
                                                        w->exp_probs_b != nullptr ? w->exp_probs_b->offset : 0,
                                                        hash ? w->ffn_gate_tid2eid->offset : 0, hash_rows, scale, static_cast<std::uint32_t>(token),
                                                        16, 6, 1, 0, w->exp_probs_b != nullptr, hash, logits.t),
                          1);
                // The layer number matters when streaming, because cache entries are looked up by
                // layer and expert id; leaving it at 0 would mix the six layers' experts.
                const Outcome r = run_moe(map(), size(), e, io, 6, true, l);
                ASSERT_EQ(keel_gpu_end_commands(), 1);
                ASSERT_EQ(r.rc, 1) << r.err;
                if (streamed && e.gate_type == keel_gguf_iq2_xxs) EXPECT_EQ(r.kernels.front(), "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32");
                std::vector<std::int32_t> ids(6);
                ASSERT_TRUE(keel_gpu_tensor_read(io.ids.t, 0, ids.data(), 24));
                const std::vector<float> weights = io.weights.read(6), out = io.out.read(256);

                std::vector<std::int32_t> cpu_ids(6);
                std::vector<float> cpu_weights(6), cpu_out(256);
                layer_route_one(cpu_ids.data(), cpu_weights.data(), tiny->engine(), w, x.data(), token);
                const std::string what = "token " + std::to_string(token) + " layer " + std::to_string(l) + (streamed ? " streamed" : "");
                // The logits' F16 products round differently: near-ties at
                // the sixth score may swap, never the set of clear winners.
                std::vector<std::int32_t> a = ids, b = cpu_ids;
                // Sorted copies compare the chosen sets alone, as the GPU and the CPU may list the
                // same six experts in a different order.
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                if (a == b) {
                    for (std::size_t i = 0; i < 6; ++i) {
                        // Finds the CPU slot that holds the same expert: if ids[0] is 7 and the
                        // CPU has 7 in slot 1, weights[0] is compared with cpu_weights[1]. Equal
                        // sets guarantee a match.
                        const std::size_t j = std::find(cpu_ids.begin(), cpu_ids.end(), ids[i]) - cpu_ids.begin();
                        EXPECT_NEAR(weights[i], cpu_weights[j], 1e-3f * scale) << what;
                    }
                } else {
                    ADD_FAILURE() << what << ": experts differ";
                }
                // Uses the GPU's ids and weights, not the CPU's, so a small routing difference
                // does not show up as an error in the experts.
                layer_routed_experts_one(cpu_out.data(), tiny->engine(), w, x.data(), ids.data(), weights.data(), clamp_limit);
                expect_close(out, cpu_out, 0.03f, what);
                if (streamed) {
                    // Streaming changes where the expert bytes are read from, not the arithmetic,
                    // so here even the last bit must match.
                    EXPECT_TRUE(same_bits(out, resident[step])) << what;
                } else {
                    resident.push_back(out);
                }
            }
        }
    }
    // Takes back the descriptor, the modes and the cached experts before the model behind them is
    // closed in TearDown.
    keel_gpu_set_model_fd(-1);
    keel_gpu_modes() = {};
    keel_gpu_stream_expert_cache_clear_all();
}

TEST_F(TinyMoe, TheStageProfileClosesEachStageAndKeepsTheResult) {
    const Experts e = layer_experts(2);  // Q4_K
    Io io(e, 6);
    io.set(seeded(256, 75), {1, 4, 7, 10, 13, 15}, std::vector<float>(6, 0.15f));
    // With fusion off, the Q4_K call has three dispatches (pair, activation, down with sum), so
    // there are three stages to profile.
    set_switch("KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION");
    const Outcome plain = run_moe(map(), size(), e, io, 6);
    // Counts occurrences by restarting the search one character past each hit.
    const auto count = [](const std::string& err, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
        return n;
    };
    // An empty filter reports all three stages and "down" just one. The down line must therefore
    // appear once in both runs.
    for (const char* filter : {"", "down"}) {
        ::setenv("KEEL_METAL_MOE_ONE_STAGE_PROFILE", "1", 1);
        ::setenv("KEEL_METAL_MOE_STAGE_PROFILE_FILTER", filter, 1);
        reread_switches();
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        const Outcome staged = run_moe(map(), size(), e, io, 6);
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        ASSERT_EQ(staged.rc, 1);
        const std::string head = "keel: Metal routed MoE one stage layer=0 pairs=6 experts=6 gate=q4_k down=q4_k path=pair ";
        EXPECT_EQ(count(staged.err, head), *filter == '\0' ? 3u : 1u) << staged.err;
        EXPECT_EQ(count(staged.err, head + "down="), 1u) << staged.err;
        // Closing a stage splits the work at a different point but must leave the output bits
        // alone. The read comes after the batch has ended.
        EXPECT_TRUE(same_bits(io.out.read(256), plain.out));
    }
    ::unsetenv("KEEL_METAL_MOE_ONE_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_MOE_STAGE_PROFILE_FILTER");
}

}  // namespace moe_test
