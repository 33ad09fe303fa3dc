// The DeepSeek-V4 draft stages: the stage rows and drafts against the torch
// reference, target-layer capture, verification rounds that roll back to
// the state a direct extension leaves, and the profile's averages line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/switches.h"
#include "deepseek_v4/dspark_round.h"
#include "deepseek_v4/dspark_stages.h"
#include "deepseek_v4/forward_driver.h"
#include "dsv4_folder.h"
#include "fixtures/output_capture.h"
#include "fixtures/torch_reference.h"
#include "mx/ops.h"
#include "transformer/dsv4_binding.h"

namespace dspark_test {

using dsv4_test::Dsv4Folder;

std::vector<std::uint32_t> prompt(int n) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 11) % fixtures::dsv4VocabSize()));
    return ids;
}

std::vector<float> host(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

std::uint32_t argmax(const std::vector<float>& v) {
    return static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

float worstGap(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// A model with its draft stages on, bound under the given confidence switch.
struct StagedModel {
    Dsv4Folder folder;
    std::shared_ptr<deepseek_v4::Dsv4Model> model;

    explicit StagedModel(const fixtures::Dsv4ModelShape& shape = fixtures::tinyDsparkShape(),
                         std::optional<std::string> conf = std::nullopt, bool profile = false)
        : folder(shape) {
        base::Switches s = base::switches();
        s.dsv4_dspark = "1";
        s.dsv4_dspark_conf = std::move(conf);
        s.dspark_profile = profile;
        base::ScopedSwitches scoped(s);
        fixtures::OutputCapture err(2);
        auto bound = transformer::bindDsv4Model(folder.config, folder.weights);
        err.finish();
        EXPECT_TRUE(bound.has_value());
        if (bound) model = *bound;
        EXPECT_TRUE(model && model->n_stages == 2);
    }
    // A fresh state that has absorbed `ids`; the logits of the last.
    deepseek_v4::DecodeState started(const std::vector<std::uint32_t>& ids, std::vector<float>* logits = nullptr) {
        auto state = deepseek_v4::newDecodeState(model->config, model->n_stages);
        EXPECT_TRUE(state.has_value());
        auto l = deepseek_v4::extendState(*model, *state, ids);
        EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().detail);
        if (logits && l) *logits = *l;
        return std::move(*state);
    }
};

// The stage rows of the prompt, and a whole draft (tokens, the logits that
// chose them, the confidences), against the reference; a prompt shorter than
// the sliding window lets the stages attend every row. Target ids out of
// order are taken in layer order.
TEST(Dsv4Dspark, DraftMatchesTheTorchReference) {
    fixtures::Dsv4ModelShape shape = fixtures::tinyDsparkShape();
    shape.target_layers = {3, 1};
    // Every scored window is taken: a near tie of indexer scores would
    // otherwise pick different windows under different rounding.
    shape.index_topk = 512;
    StagedModel staged(shape);
    ASSERT_TRUE(staged.model);
    deepseek_v4::Dsv4Model& model = *staged.model;
    for (const int n : {5, 40}) {
        const std::vector<std::uint32_t> ids = prompt(n);
        std::vector<float> last;
        const deepseek_v4::DecodeState state = staged.started(ids, &last);
        const std::uint32_t t = argmax(last);
        auto draft = deepseek_v4::dsparkDraft(model, state, t);
        ASSERT_TRUE(draft.has_value()) << draft.error().detail;
        EXPECT_EQ(draft->drafted, 4u);

        auto table = [&](deepseek_v4::RotaryKind kind, bool sine) {
            const deepseek_v4::FreqTable* f = *deepseek_v4::freqsFor(model.rotary, kind, n + 8);
            const std::vector<float>& v = sine ? f->sin : f->cos;
            return mx::array(v.data(), {n + 6, static_cast<int>(f->half)});
        };
        using K = deepseek_v4::RotaryKind;
        const std::vector<std::int32_t> signed_ids(ids.begin(), ids.end());
        const mx::SafetensorsFile ref = fixtures::runTorchReference(
            "deepseek_v4/dsv4_reference.py", "dspark", staged.folder.dir.path(), staged.folder.dir.path().string(),
            {{"ids", mx::array(signed_ids.data(), {n})},
             {"cos_plain", table(K::plain, false)},
             {"sin_plain", table(K::plain, true)},
             {"cos_comp", table(K::compressed, false)},
             {"sin_comp", table(K::compressed, true)},
             {"t", mx::array(std::vector<float>{static_cast<float>(t)}, {1})},
             {"threshold", mx::array(std::vector<float>{-std::numeric_limits<float>::infinity()}, {1})}});
        for (int s = 0; s < 2; ++s) {
            const deepseek_v4::GpuRows& rows = state.main_kv->stages[static_cast<std::size_t>(s)];
            ASSERT_EQ(rows.rows, static_cast<std::uint64_t>(n)) << s;
            const mx::array want = fixtures::referenceOutput(ref, "stage_rows" + std::to_string(s));
            const mx::array got = mx::slice(rows.array, {0, 0}, {n, 128});
            const float err = mx::sqrt(mx::sum(mx::square(mx::subtract(got, want)))).item<float>();
            EXPECT_LT(err, 0.03f * mx::sqrt(mx::sum(mx::square(want))).item<float>()) << n << " stage " << s;
        }
        const std::vector<float> tokens = host(fixtures::referenceOutput(ref, "draft_tokens"));
        std::vector<std::uint32_t> want_tokens;
        for (float v : tokens) want_tokens.push_back(static_cast<std::uint32_t>(v));
        EXPECT_EQ(draft->tokens, want_tokens) << n;
        const std::vector<float> want_logits = host(fixtures::referenceOutput(ref, "draft_logits"));
        float scale = 0;
        for (float v : want_logits) scale = std::max(scale, std::fabs(v));
        EXPECT_LT(worstGap(draft->logits, want_logits), 2e-2f * std::max(1.0f, scale)) << n;
        EXPECT_LT(worstGap(draft->confidences, host(fixtures::referenceOutput(ref, "confidences"))), 1e-2f) << n;
    }
}

// The stage buffers take the mean streams of each target layer once, in
// layer order, whatever the order and repetitions of the id list.
TEST(Dsv4Dspark, TargetLayersAreCapturedOnceInLayerOrder) {
    StagedModel staged;
    ASSERT_TRUE(staged.model);
    deepseek_v4::Dsv4Model& model = *staged.model;
    model.config.dspark_target_layer_ids = {3, 1, 3, 0, 0, 0, 0, 0};
    model.config.dspark_target_layer_count = 3;
    const deepseek_v4::DecodeState state = staged.started({});
    deepseek_v4::StageCaptures captures;
    for (std::size_t layer = 0; layer < 4; ++layer) {
        const float v = static_cast<float>(layer + 1);
        const mx::array x = mx::full({2, 4, 128}, v, mx::float32);
        ASSERT_TRUE(captures.add(model, state, layer, x));
    }
    ASSERT_EQ(captures.rows.size(), 2u);
    EXPECT_EQ(captures.rows[0].shape(), (mx::Shape{2, 128}));
    EXPECT_EQ(host(captures.rows[0]), std::vector<float>(256, 2.0f));
    EXPECT_EQ(host(captures.rows[1]), std::vector<float>(256, 4.0f));
    // A state without stage buffers captures nothing.
    auto plain = deepseek_v4::newDecodeState(model.config, 0);
    deepseek_v4::StageCaptures none;
    ASSERT_TRUE(none.add(model, *plain, 1, mx::zeros({1, 4, 128})));
    EXPECT_TRUE(none.rows.empty());
}

struct StateView {
    std::uint64_t position;
    std::vector<std::uint64_t> counts;  // raw, compressed, indexer rows per layer, then stage rows
    std::vector<float> rings;           // every ring's kv and scores, then its host rows
    std::vector<float> rows;            // every valid row of every buffer
};

StateView viewOf(const deepseek_v4::DecodeState& s) {
    StateView v{s.position, {}, {}, {}};
    auto rows = [&](const deepseek_v4::GpuRows& r) {
        v.counts.push_back(r.rows);
        if (r.rows == 0) return;
        const std::vector<float> h = host(mx::slice(r.array, {0, 0}, {static_cast<int>(r.rows), static_cast<int>(r.width)}));
        v.rows.insert(v.rows.end(), h.begin(), h.end());
    };
    auto ring = [&](const std::optional<deepseek_v4::CompressorRing>& r) {
        if (!r) return;
        for (const std::vector<float>* part : {&r->kv, &r->score, &r->output})
            for (float x : *part) v.rings.push_back(std::isinf(x) ? -1e30f : x);
        v.counts.push_back(r->output.size());
    };
    for (const deepseek_v4::LayerDecodeState& l : s.layers) {
        rows(l.raw), rows(l.compressed), rows(l.indexer);
        ring(l.main_ring), ring(l.index_ring);
    }
    for (const deepseek_v4::GpuRows& r : s.main_kv->stages) rows(r);
    return v;
}

void expectSameState(const StateView& got, const StateView& want, const std::string& what) {
    EXPECT_EQ(got.position, want.position) << what;
    EXPECT_EQ(got.counts, want.counts) << what;
    EXPECT_LT(worstGap(got.rings, want.rings), 1e-4f) << what;
    EXPECT_LT(worstGap(got.rows, want.rows), 1e-4f) << what;
}

// Rounds over a block of four drafts from position 38, where ratio-4 and
// ratio-8 windows close after block token 1: for every a the state after the
// round and the next step's logits are those of extending directly with
// block tokens 0 … a.
TEST(Dsv4Dspark, RollbackLeavesTheStateOfADirectExtension) {
    StagedModel staged(fixtures::tinyDsparkShape(), std::nullopt, true);
    ASSERT_TRUE(staged.model);
    deepseek_v4::Dsv4Model& model = *staged.model;
    const std::vector<std::uint32_t> ids = prompt(38);
    deepseek_v4::DsparkDraft draft;
    draft.tokens = {7, 19, 3, 44, 90};
    draft.drafted = 4;
    const std::uint32_t next = 12;
    for (std::uint64_t a = 0; a <= 4; ++a) {
        const std::string what = "a=" + std::to_string(a);
        deepseek_v4::DecodeState round_state = staged.started(ids);
        auto round = deepseek_v4::dsparkBeginWith(model, round_state, draft.tokens[0], draft);
        ASSERT_TRUE(round.has_value()) << round.error().detail;
        EXPECT_EQ(round->logits.shape(), (mx::Shape{5, fixtures::dsv4VocabSize()}));
        EXPECT_TRUE(round_state.anchors && round_state.anchors->armed);
        auto kept = deepseek_v4::dsparkFinish(round_state, *round, a, next);
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(round_state.anchors->armed);
        const std::vector<std::uint32_t> accepted(draft.tokens.begin(), draft.tokens.begin() + static_cast<long>(a) + 1);
        EXPECT_EQ(kept->tokens, accepted) << what;
        EXPECT_EQ(kept->accepted, a);
        EXPECT_EQ(kept->next, next);
        EXPECT_EQ(kept->stats.committed, a + 1);
        EXPECT_EQ(kept->stats.drafted, 4u);
        if (a == 4) EXPECT_EQ(kept->stats.rollback_ns, 0u);

        deepseek_v4::DecodeState direct = staged.started(ids);
        auto logits = deepseek_v4::extendChunk(model, direct, accepted);
        ASSERT_TRUE(logits.has_value());
        // The round's rows up to a are the direct extension's logits.
        const std::vector<float> round_rows = host(mx::slice(round->logits, {0, 0}, {static_cast<int>(a) + 1, fixtures::dsv4VocabSize()}));
        EXPECT_LT(worstGap(round_rows, host(*logits)), 1e-3f) << what;
        expectSameState(viewOf(round_state), viewOf(direct), what);
        EXPECT_EQ(round_state.position, 38 + a + 1);

        auto after_round = deepseek_v4::decodeToken(model, round_state, next);
        auto after_direct = deepseek_v4::decodeToken(model, direct, next);
        ASSERT_TRUE(after_round && after_direct);
        EXPECT_LT(worstGap(*after_round, *after_direct), 1e-3f) << what;
    }
}

// With the confidence threshold at +∞ nothing is drafted and the round
// verifies the current token alone, one step forward.
TEST(Dsv4Dspark, ConfidenceOfOneDraftsNothing) {
    StagedModel staged(fixtures::tinyDsparkShape(), "1");
    ASSERT_TRUE(staged.model);
    deepseek_v4::Dsv4Model& model = *staged.model;
    const std::vector<std::uint32_t> ids = prompt(12);
    std::vector<float> last;
    deepseek_v4::DecodeState state = staged.started(ids, &last);
    auto draft = deepseek_v4::dsparkDraft(model, state, argmax(last));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->drafted, 0u);
    EXPECT_EQ(draft->tokens, (std::vector<std::uint32_t>{argmax(last), 0, 0, 0, 0}));
    EXPECT_EQ(draft->logits, std::vector<float>(draft->logits.size(), 0.0f));
    EXPECT_NE(draft->confidences[0], 0.0f);
    auto round = deepseek_v4::dsparkBeginWith(model, state, argmax(last), *draft);
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(round->logits.shape(0), 1);
    auto kept = deepseek_v4::dsparkFinish(state, *round, 0, 1);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->tokens.size(), 1u);
    EXPECT_EQ(state.position, 13u);
    EXPECT_EQ(state.main_kv->stages[0].rows, 13u);
}

// VANTOR_DSPARK_TRACE: the block's input, the probes of both stages, then per
// stage its attention, its experts' own two lines, its experts and its
// streams, in that order.
TEST(Dsv4Dspark, DraftTraceLines) {
    StagedModel staged;
    ASSERT_TRUE(staged.model);
    const deepseek_v4::DecodeState state = staged.started(prompt(6));
    base::Switches s = base::switches();
    s.dspark_trace = true;
    base::ScopedSwitches scoped(s);
    fixtures::OutputCapture err(2);
    ASSERT_TRUE(deepseek_v4::dsparkDraft(*staged.model, state, 9));
    const std::string log = err.finish();
    std::vector<std::string> heads;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        const std::size_t cut = line.find_first_of("=:", line.find(' ', line.find(' ') + 1));
        heads.push_back(line.substr(0, cut));
        at = end + 1;
    }
    const std::vector<std::string> want = {
        "[dspark-trace] embed stream norm", "[dspark-trace] stage 0 probes", "[dspark-trace] stage 1 probes",
        "[dspark-trace] stage 0 attn_out",  "[dspark-trace] moe li",         "[dspark-trace] moe li",
        "[dspark-trace] stage 0 ffn_out",   "[dspark-trace] stage 0 stream norm", "[dspark-trace] stage 1 attn_out",
        "[dspark-trace] moe li",            "[dspark-trace] moe li",         "[dspark-trace] stage 1 ffn_out",
        "[dspark-trace] stage 1 stream norm"};
    EXPECT_EQ(heads, want) << log;
    EXPECT_NE(log.find(" qp bits=4 gs=32\n"), std::string::npos) << log;
}

// The averages line every 16 rounds, in its format; nothing without the
// profiling flag.
TEST(Dsv4Dspark, ProfileAveragesEverySixteenRounds) {
    deepseek_v4::Dsv4Model model;
    deepseek_v4::DsparkRoundStats stats;
    stats.draft_ns = 2'000'000;
    stats.head_phase_ns = 500'000;
    stats.snapshot_ns = 100'000;
    stats.verify_ns = 3'000'000;
    stats.head_ns = 400'000;
    stats.sync_ns = 200'000;
    stats.rollback_ns = 50'000;
    stats.accepted = 2;
    stats.committed = 3;
    stats.drafted = 4;
    fixtures::OutputCapture quiet(2);
    deepseek_v4::dsparkObserve(model, stats);
    EXPECT_EQ(quiet.finish(), "");
    EXPECT_EQ(model.dspark_profile.rounds, 0u);

    model.dspark_profile.profiling = true;
    fixtures::OutputCapture err(2);
    for (int i = 0; i < 15; ++i) deepseek_v4::dsparkObserve(model, stats);
    EXPECT_EQ(err.finish(), "");
    fixtures::OutputCapture line(2);
    deepseek_v4::dsparkObserve(model, stats);
    EXPECT_EQ(line.finish(),
              "[dspark-prof] rounds=16 sub/round=4.00 accepts/round=2.00 round=5.2ms (draft 2.0 [markov 0.5] snap 0.1 "
              "verify 3.0 [head 0.4 sync 0.2] rollback 0.1) -> 1.7 ms/token\n");
    // No committed token: 0 ms per token.
    deepseek_v4::DsparkProfile empty;
    empty.rounds = 1;
    empty.verify_ns = 1'000'000;
    EXPECT_NE(deepseek_v4::dsparkProfileLine(empty).find("-> 0.0 ms/token"), std::string::npos);
}

}  // namespace dspark_test
