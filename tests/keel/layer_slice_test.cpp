// keel layer slices on the CPU backend: the span timeline (reset, held
// count, context end), the argument checks in their order, the CPU's refusal
// of spans that leaves the held count as it was, and the output head from
// hidden rows reading only the last row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu_session.h"
#include "keel/cpu/keel_decode.h"
#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace layer_slice_test {

using keel_test::CpuSession;

// Owns one session on an engine it does not own. Declare it after the engine's holder, as the
// tests do, so that it is destroyed first. Copying is deleted because two copies would free the
// same session.
class SliceSession {
public:
    // A constructor has no return value, so the result is kept in status_, and a test must assert
    // that it is 0 before using get().
    SliceSession(keel_engine* engine, int ctx) { status_ = keel_session_create(&session_, engine, ctx); }
    ~SliceSession() { keel_session_free(session_); }
    SliceSession(const SliceSession&) = delete;
    SliceSession& operator=(const SliceSession&) = delete;
    keel_session* get() const { return session_; }
    int status() const { return status_; }

private:
    keel_session* session_ = nullptr;
    int status_ = 1;
};

// Returns "ok" or the message of the timeline check. The check commits nothing, so calls can
// follow one another on the same session.
std::string checked(keel_session* s, std::uint32_t n, std::uint32_t pos) {
    // The extra id keeps the vector from being empty when n is 0, so that case tests the count and
    // not a null pointer.
    std::vector<std::uint32_t> ids(n + 1, 7);
    char error[128] = {};
    return keel_session_slice_check_timeline(s, ids.data(), n, pos, error, sizeof error) == 0 ? "ok" : error;
}

TEST(KeelLayerSlice, TheTimelineNeedsAResetBeforeAndTheHeldCountAfterAndEndsAtTheContext) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    SliceSession s(keel.engine(), 32);
    ASSERT_EQ(s.status(), 0);
    // An empty session accepts a span at position 0 and nowhere else.
    EXPECT_EQ(checked(s.get(), 1, 5), "layer-slice session needs reset before pos 5");
    // The context bound is inclusive: 0 + 32 fills the 32 slots exactly, and one more token is
    // refused.
    EXPECT_EQ(checked(s.get(), 32, 0), "ok");
    EXPECT_EQ(checked(s.get(), 33, 0), "layer-slice token span exceeds context");
    EXPECT_EQ(checked(s.get(), 0, 0), "invalid layer-slice token span");
    // The session is still empty here, yet the message is about the context and not the reset, so
    // the bound is tested first. The position is also too large for a signed 32-bit integer and
    // must not turn negative on the way.
    EXPECT_EQ(checked(s.get(), 1, 0x80000000u), "layer-slice token span exceeds context");

    const std::uint32_t five[5] = {1, 2, 3, 4, 5};
    // Committing records the tokens and marks the session valid. From here a span has to start at
    // the held count, 5.
    keel_session_slice_commit_timeline(s.get(), five, 5);
    EXPECT_EQ(s.get()->valid, 1);
    EXPECT_EQ(s.get()->tokens.length, 5);
    EXPECT_EQ(checked(s.get(), 1, 0), "layer-slice KV position mismatch: have 5 want 0");
    // 5 + 27 = 32 just fits, and the next line's 5 + 28 = 33 does not.
    EXPECT_EQ(checked(s.get(), 27, 5), "ok");
    EXPECT_EQ(checked(s.get(), 28, 5), "layer-slice token span exceeds context");

    char error[64] = {};
    ASSERT_EQ(keel_session_layer_slice_reset(s.get(), error, sizeof error), 0);
    EXPECT_EQ(s.get()->valid, 0);
    EXPECT_EQ(s.get()->tokens.length, 0);
    EXPECT_EQ(checked(s.get(), 1, 5), "layer-slice session needs reset before pos 5");
    // The missing session is reported through the return value and the message, so the error
    // buffer is written even without a session.
    EXPECT_EQ(keel_session_layer_slice_reset(nullptr, error, sizeof error), 1);
    EXPECT_STREQ(error, "missing layer-slice session");
}

// The table walks through the checks in their order: layer range, input rows, logits at the last
// layer, logits buffer, timeline, backend. The later rows satisfy the earlier checks, so each
// message shows how far the call got.
TEST(KeelLayerSlice, SpanArgumentsAreCheckedInOrderAndTheCpuSpanFailsWithoutMovingTheTimeline) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    SliceSession s(keel.engine(), 32);
    ASSERT_EQ(s.status(), 0);
    const std::uint32_t layers = keel_active_variant.n_layer;
    const std::uint32_t ids[2] = {3, 4};
    // One hidden row for each of the two ids. The same buffer serves as input, when a case passes
    // one, and as output.
    std::vector<float> rows(2 * keel_engine_hidden_f32_values());
    std::vector<float> logits(keel_active_variant.n_vocab);
    // first and last are both inclusive, so last == layers is already out of range. rows_in and
    // logits_out say whether a buffer or a null pointer is passed.
    struct Case {
        std::uint32_t pos, first, last;
        bool rows_in;
        std::uint8_t want_logits;
        bool logits_out;
        std::string message;
    };
    const Case cases[] = {
        {0, 2, 1, false, 0, false, "invalid layer-slice layer range 2:1"},
        {0, 0, layers, false, 0, false, "invalid layer-slice layer range 0:" + std::to_string(layers)},
        // Other arguments wrong too (logits before the last layer, no logits
        // buffer, a position the timeline refuses): the input rows come first.
        {9, 1, 1, false, 1, false, "layer-slice layer 1 requires input hidden-state"},
        {0, 0, 0, false, 1, true, "layer-slice logits require final transformer layer"},
        {0, 0, layers - 1, false, 1, false, "layer-slice logits output is missing"},
        {5, 0, layers - 1, false, 1, true, "layer-slice session needs reset before pos 5"},
        {0, 0, layers - 1, false, 1, true, "layer slices require the graph backend"},
        {0, 1, layers - 1, true, 0, false, "layer slices require the graph backend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        char error[128] = {};
        const int rc = keel_session_eval_layer_slice(s.get(), ids, 2, c.pos, c.first, c.last,
                                                     c.rows_in ? rows.data() : nullptr, rows.data(), c.want_logits,
                                                     c.logits_out ? logits.data() : nullptr, error, sizeof error);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(error, c.message);
    }
    // A holding session whose span fails on the CPU: valid drops, the held count stays.
    const std::uint32_t held[3] = {9, 9, 9};
    keel_session_slice_commit_timeline(s.get(), held, 3);
    char error[128] = {};
    // Position 3 equals the held count, so the span passes the timeline check and fails at the
    // backend, after the point where valid is cleared.
    EXPECT_EQ(keel_session_eval_layer_slice(s.get(), ids, 2, 3, 0, layers - 1, nullptr, nullptr, 1, logits.data(),
                                            error, sizeof error),
              1);
    EXPECT_STREQ(error, "layer slices require the graph backend");
    EXPECT_EQ(s.get()->valid, 0);
    EXPECT_EQ(s.get()->tokens.length, 3);
}

// The expected logits come from calling the head directly on the last of three rows, so the
// session call must choose that row and compute the same values.
TEST(KeelLayerSlice, TheOutputHeadOfHiddenRowsReadsOnlyTheLastRowAndLeavesTheTimeline) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    SliceSession s(keel.engine(), 32);
    ASSERT_EQ(s.status(), 0);
    const std::uint64_t width = keel_engine_hidden_f32_values();
    const std::uint32_t vocab = keel_active_variant.n_vocab;
    std::vector<float> rows(3 * width);
    // Fills the rows with a repeatable pattern from -0.5 to 0.5: i = 0 gives -0.5, i = 1 gives
    // -0.13, and i = 3 wraps to 111 % 101 = 10 and gives -0.4.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.01f * static_cast<float>((i * 37) % 101) - 0.5f;
    std::vector<float> expected(vocab);
    output_logits_one(expected.data(), keel.engine(), &keel.engine()->weights, rows.data() + 2 * width);
    // The -1 fill makes an output that was never written differ from the expected logits.
    std::vector<float> got(vocab, -1.0f);
    char error[128] = {};
    ASSERT_EQ(keel_session_eval_output_head_from_hc(s.get(), rows.data(), 3, got.data(), error, sizeof error), 0)
        << error;
    EXPECT_EQ(got, expected);
    std::vector<float> first_row(vocab);
    output_logits_one(first_row.data(), keel.engine(), &keel.engine()->weights, rows.data());
    // Guards the equality above: had the first and last rows led to the same logits, that check
    // could not tell which row was read.
    EXPECT_NE(got, first_row);
    EXPECT_EQ(s.get()->tokens.length, 0);
    // With zero rows there is no last row to read, so the call is refused with a message.
    EXPECT_EQ(keel_session_eval_output_head_from_hc(s.get(), rows.data(), 0, got.data(), error, sizeof error), 1);
    EXPECT_STREQ(error, "invalid output-head hidden-state input");
}

}  // namespace layer_slice_test
