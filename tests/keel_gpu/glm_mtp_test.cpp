// GLM's next-n head and next-token cycle on the GPU over `keel-glm-gpu`
// and its successor copy (whose target and head both pick the token after
// their input, so every draft is accepted): the cycle's tokens and logits
// against plain greedy decoding's (past the indexer's top-k within the
// batched path's bound), the single-step cases, the refused verification
// of two rows straddling top-k, the head's refusals, the decode's
// probe and a tensor-parallel worker's decode running the cycle.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>

#include "../keel/keel_test_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/safetensors_writer.h"
#include "gpu_test_support.h"
#include "glm_files.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_mtp.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace glm_mtp_test {

using u32 = std::uint32_t;

constexpr u32 normal_layers = 8;

keel_tokens tokens_of(const std::vector<std::int32_t>& ids) {
    keel_tokens t{};
    for (std::int32_t id : ids) keel_tokens_push(&t, id);
    return t;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Plain greedy decoding on a graph of its own, the prompt in one batch as
// the session's sync runs it: the logits after each position (those before
// the prompt's last left zero) and the token picked from each from the
// prompt's last on.
struct Greedy {
    std::vector<std::int32_t> tokens;
    std::vector<std::vector<float>> logits;
};

class GlmMtp : public keel_gpu_test::GpuTest {
protected:
    void open(bool successor) {
        model_.emplace(keel_gpu_test::glm_gpu_file(successor ? keel_gpu_test::GlmCopy::successor : keel_gpu_test::GlmCopy::plain));
        config_validate_model(model_->get());
        engine_->model = *model_->get();
        engine_->backend = KEEL_BACKEND_METAL;
        engine_->gpu_ready = true;
        engine_->glm_mtp = true;
        weights_bind(&engine_->weights, model_->get(), 0, normal_layers - 1, true);
        start();
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size,
                                                 engine_->model.max_tensor_bytes));
        n_vocab_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        for (keel_session* s : sessions_) keel_session_free(s);
        keel_gpu_glm_graph_free(&reference_);
        keel_session_glm_probe_reset_for_testing();
        GpuTest::TearDown();
    }
    keel_session* session(int ctx, const std::vector<std::int32_t>& prompt) {
        keel_session* s = nullptr;
        const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_session_create(&s, engine_.get(), ctx), 0); });
        EXPECT_NE(s, nullptr) << err;
        if (s == nullptr) return nullptr;
        sessions_.push_back(s);
        keel_tokens ids = tokens_of(prompt);
        char text[256] = {};
        EXPECT_EQ(keel_session_sync(s, &ids, text, sizeof text), 0) << text;
        keel_tokens_free(&ids);
        return s;
    }
    // The prompt and then `steps` of its greedy tokens fed (steps + 1 picked).
    Greedy greedy(const std::vector<std::int32_t>& prompt, u32 steps, u32 ctx) {
        bool made = false;
        keel_test::stderrOf([&] {
            made = keel_gpu_glm_graph_alloc_slice(&reference_, engine_.get(), &engine_->weights, ctx, false, false, 0, 0, normal_layers - 1,
                                                  true, true);
        });
        EXPECT_TRUE(made);
        Greedy g;
        std::vector<std::int32_t> fed = prompt;
        const auto n_prompt = static_cast<u32>(prompt.size());
        g.logits.resize(n_prompt, std::vector<float>(n_vocab_));
        EXPECT_TRUE(made && keel_gpu_glm_forward_indexed_tokens(&reference_, engine_.get(), &engine_->weights, prompt.data(), nullptr, 0,
                                                                n_prompt, nullptr, g.logits.back().data(), nullptr, nullptr, 0, 0, 0));
        for (u32 pos = n_prompt; made && pos <= n_prompt + steps; ++pos) {
            const std::vector<float>& last = g.logits.back();
            g.tokens.push_back(keel_logits_argmax(last.data(), n_vocab_));
            fed.push_back(g.tokens.back());
            if (pos == n_prompt + steps) break;
            std::vector<float>& logits = g.logits.emplace_back(n_vocab_);
            EXPECT_TRUE(keel_gpu_glm_forward_token(&reference_, engine_.get(), &engine_->weights, fed[pos], nullptr, pos, nullptr,
                                                   logits.data(), false));
        }
        return g;
    }
    // One cycle for the session's greedy pick: its result, with the
    // committed tokens appended to `committed` and its stderr to `err`.
    int cycle(keel_session* s, std::int32_t out_cap, std::vector<std::int32_t>* committed, std::string* err, std::string* error) {
        std::int32_t out[2] = {-1, -1};
        char text[256] = {};
        int n = 0;
        const std::int32_t pick = keel_session_argmax(s);
        *err += keel_test::stderrOf([&] { n = keel_session_glm_spec_cycle(s, pick, out, out_cap, text, sizeof text); });
        for (int i = 0; i < n; ++i) committed->push_back(out[i]);
        *error = text;
        return n;
    }
    bool logits_are(const keel_session* s, const std::vector<float>& want) const {
        return std::memcmp(s->logits, want.data(), 4ull * n_vocab_) == 0;
    }

    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
    std::deque<keel_session*> sessions_;
    keel_gpu_glm_graph reference_{};
    u32 n_vocab_ = 0;
};

// On the random file the cycle's tokens are plain greedy decoding's, its
// logits after each call those of the last committed position bit for bit
// (the two-row pass runs each row as a decode step would). The random
// head's own drafts never come true, so every other call's draft is
// replaced by plain decoding's next token: those are accepted, the head's
// own rejected.
TEST_F(GlmMtp, TheCycleCommitsPlainGreedyTokensAndLogitsOnTheRandomFile) {
    open(false);
    engine_->glm_cycle_timing = true;
    const std::vector<std::int32_t> prompt = {72, 101};
    const Greedy want = greedy(prompt, 9, 32);
    keel_session* s = session(32, prompt);
    ASSERT_NE(s, nullptr);
    std::vector<std::int32_t> committed;
    std::string err, error;
    std::vector<int> results;
    std::size_t planted = 0;
    while (s->tokens.length <= 9) {
        if (results.size() % 2 == 1 && s->glm_mtp_draft_ready) {
            s->glm_mtp_draft = want.tokens[committed.size() + 1];
            ++planted;
        }
        const int n = cycle(s, 2, &committed, &err, &error);
        ASSERT_GT(n, 0) << error << err;
        results.push_back(n);
        ASSERT_EQ(s->valid, 1);
        ASSERT_TRUE(logits_are(s, want.logits[s->tokens.length - 1])) << "after " << s->tokens.length << " tokens";
    }
    ASSERT_LE(committed.size(), want.tokens.size());
    EXPECT_EQ(committed, std::vector<std::int32_t>(want.tokens.begin(), want.tokens.begin() + committed.size()));
    EXPECT_EQ(results.front(), 1);  // the first call has no draft
    EXPECT_GE(planted, 3u);
    EXPECT_GE(count_of(err, " ACCEPT (draft "), planted) << err;
    EXPECT_GE(count_of(err, " reject (draft "), 2u) << err;
    EXPECT_EQ(count_of(err, "keel: glm mtp cycle: verify2 "), results.size() - 1) << err;
}

// On the successor file every draft is accepted: one token at the first
// call, two at each after it, the logits after each those after the draft,
// and the timing line naming the draft.
TEST_F(GlmMtp, OnTheSuccessorFileEveryCycleAfterTheFirstCommitsTwo) {
    open(true);
    engine_->glm_cycle_timing = true;
    const std::vector<std::int32_t> prompt = {72, 101};
    const Greedy want = greedy(prompt, 7, 16);
    for (std::size_t i = 1; i < want.tokens.size(); ++i)
        ASSERT_EQ(want.tokens[i], (want.tokens[i - 1] + 1) % static_cast<std::int32_t>(n_vocab_)) << "the file's successor map";
    keel_session* s = session(16, prompt);
    ASSERT_NE(s, nullptr);
    std::vector<std::int32_t> committed;
    std::string err, error;
    std::vector<int> results;
    while (s->tokens.length < 9) {
        const int n = cycle(s, 2, &committed, &err, &error);
        ASSERT_GT(n, 0) << error << err;
        results.push_back(n);
        ASSERT_TRUE(logits_are(s, want.logits[s->tokens.length - 1])) << "after " << s->tokens.length << " tokens";
    }
    EXPECT_EQ(results, (std::vector<int>{1, 2, 2, 2}));
    EXPECT_EQ(committed, std::vector<std::int32_t>(want.tokens.begin(), want.tokens.begin() + 7));
    const std::string line = "ACCEPT (draft " + std::to_string(want.tokens[2]) + " '";
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

// With a draft pending, the verify of positions 14 and 15 as two decode
// steps (16 rows, the indexer's top-k) serves 14; 15 would put the two rows
// on both sides of top-k, which no pass serves, so it takes the single step
// (one token); 16 is a chunk of the batched indexed prefill, and a graph
// without the batched prefill's tensors refuses it: "glm mtp: verify
// failed", -1, the checkpoint cleared, nothing committed. The held tokens
// past the prompt are filler: which road a call takes depends only on the
// position.
TEST_F(GlmMtp, TheVerifyServesBothSidesOfTopKAndASingleStepTheRowsStraddlingIt) {
    open(true);
    struct Case {
        u32 pos;
        int committed;        // -1: refused
        bool without_batch;  // the batched prefill's indexer query dropped
    };
    for (const Case c : {Case{14, 2, false}, Case{15, 1, false}, Case{16, 2, false}, Case{16, -1, true}}) {
        keel_session* s = session(32, {72, 101});
        ASSERT_NE(s, nullptr);
        while (s->tokens.length < static_cast<std::int32_t>(c.pos)) keel_tokens_push(&s->tokens, 33);
        std::vector<std::int32_t> committed;
        std::string err, error;
        s->glm_mtp_draft = 34;
        s->glm_mtp_draft_ready = 1;
        const keel_gpu_tensor query = s->glm.gpu.batch_indexer_q;
        if (c.without_batch) s->glm.gpu.batch_indexer_q = nullptr;
        const int n = cycle(s, 2, &committed, &err, &error);
        s->glm.gpu.batch_indexer_q = query;
        if (c.committed > 0) {
            EXPECT_GT(n, 0) << "pos " << c.pos << ": " << error << err;
            if (c.committed == 1) EXPECT_EQ(n, 1) << "pos " << c.pos << " takes the single step";
            EXPECT_EQ(s->valid, 1) << "pos " << c.pos;
        } else {
            EXPECT_EQ(n, -1) << "pos " << c.pos;
            EXPECT_EQ(error, "glm mtp: verify failed");
            EXPECT_EQ(s->valid, 0);
            EXPECT_EQ(s->tokens.length, static_cast<std::int32_t>(c.pos));
        }
    }
}

// Past top-k the verify is a chunk of the batched indexed prefill, within
// rounding of the decode step rather than bit-equal: 25 positions through
// the cycle on the random file (drafts planted as in the first test so
// both accepts and rejects happen past top-k, at least two of each; the
// straddling position 15 takes the single step) give plain greedy
// decoding's tokens, plain decoding's top-two gaps from top-k on (below it
// the verify is bit-equal) being checked first to lie above twice the
// batched path's bound, and logits within that bound.
TEST_F(GlmMtp, PastTopKTheIndexedVerifyKeepsPlainGreedyTokens) {
    open(false);
    constexpr double bound = 1e-3;  // the batched prefill's own bound over a chunk of rows
    const std::vector<std::int32_t> prompt = {72, 101};
    const Greedy want = greedy(prompt, 24, 48);
    ASSERT_EQ(want.logits.size(), 26u);
    for (std::size_t pos = keel_active_variant.indexer_top_k; pos < want.logits.size(); ++pos) {
        std::vector<float> sorted = want.logits[pos];
        double scale = 0;
        for (float x : sorted) scale = std::max(scale, std::fabs(static_cast<double>(x)));
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        ASSERT_GT(sorted[0] - sorted[1], 2 * bound * scale) << "pos " << pos << ": a near tie";
    }
    keel_session* s = session(48, prompt);
    ASSERT_NE(s, nullptr);
    std::vector<std::int32_t> committed;
    std::string err, error;
    u32 calls = 0, accepted_past = 0, rejected_past = 0;
    while (s->tokens.length < 25) {
        const u32 pos = static_cast<u32>(s->tokens.length);
        const bool verified = s->glm_mtp_draft_ready != 0;
        if (calls++ % 2 == 1 && verified) s->glm_mtp_draft = want.tokens[committed.size() + 1];
        const int n = cycle(s, pos + 1 == keel_active_variant.indexer_top_k ? 1 : 2, &committed, &err, &error);
        ASSERT_GT(n, 0) << "pos " << pos << ": " << error << err;
        if (verified && pos >= 16) ++(n == 2 ? accepted_past : rejected_past);
        const std::vector<float>& logits = want.logits[s->tokens.length - 1];
        double diff = 0, scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            diff = std::max(diff, std::fabs(static_cast<double>(s->logits[i]) - logits[i]));
            scale = std::max(scale, std::fabs(static_cast<double>(logits[i])));
        }
        ASSERT_LE(diff, bound * scale) << "after " << s->tokens.length << " tokens";
    }
    ASSERT_LE(committed.size(), want.tokens.size());
    EXPECT_EQ(committed, std::vector<std::int32_t>(want.tokens.begin(), want.tokens.begin() + committed.size()));
    EXPECT_GE(accepted_past, 2u);
    EXPECT_GE(rejected_past, 2u);
}

// With a draft pending, out_cap 1 and one position short of the compact
// capacity both decode the token alone; a tensor-parallel worker's decode
// step runs the cycle, which commits the draft too.
TEST_F(GlmMtp, OutCapOneAndTheLastCompactRowTakeTheSingleStepAndAWorkersDecodeRunsTheCycle) {
    open(true);
    constexpr int ctx = 8;
    const std::vector<std::int32_t> prompt = {72, 101, 108};
    const Greedy want = greedy(prompt, 5, ctx);
    keel_session* s = session(ctx, prompt);
    ASSERT_NE(s, nullptr);
    std::vector<std::int32_t> committed;
    std::string err, error;
    EXPECT_EQ(cycle(s, 2, &committed, &err, &error), 1) << error << err;  // pos 3: no draft yet
    ASSERT_EQ(s->glm_mtp_draft_ready, 1);
    EXPECT_EQ(cycle(s, 1, &committed, &err, &error), 1) << error << err;  // pos 4: out_cap 1
    ASSERT_EQ(s->glm_mtp_draft_ready, 1);

    // pos 5: a worker's eval commits the token and the draft.
    keel_tp_link link{-1, {}};
    engine_->tp_link = &link;
    engine_->tp_rank = 1;
    char text[256] = {};
    ASSERT_EQ(keel_session_eval(s, keel_session_argmax(s), text, sizeof text), 0) << text;
    engine_->tp_link = nullptr;
    engine_->tp_rank = 0;
    ASSERT_EQ(s->tokens.length, 7);
    committed.push_back(s->tokens.items[5]);
    committed.push_back(s->tokens.items[6]);

    // pos 7 of 8: no room for two rows.
    ASSERT_EQ(s->glm_mtp_draft_ready, 1);
    EXPECT_EQ(cycle(s, 2, &committed, &err, &error), 1) << error << err;
    EXPECT_EQ(committed, std::vector<std::int32_t>(want.tokens.begin(), want.tokens.begin() + 5));
    EXPECT_TRUE(logits_are(s, want.logits[7]));
    EXPECT_EQ(count_of(err, "verify2"), 0u) << err;
}

// Four steps of the head at positions 0..3 over the random file, each
// from a seeded hidden row, against the float64 reference of the block
// (tests/keel/glm_reference.py glm_mtp): the logits within 1e-3 of the
// largest, the proposal the reference's first choice (its top two apart by
// twice that).
TEST_F(GlmMtp, TheNextNStepsLogitsFollowTheReference) {
    open(false);
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph g{};
    bool made = false;
    keel_test::stderrOf([&] {
        made = keel_gpu_glm_graph_alloc_slice(&g, engine_.get(), &engine_->weights, 8, false, false, 0, 0, normal_layers - 1, true, true);
    });
    ASSERT_TRUE(made);
    const std::vector<std::int32_t> tokens = {72, 101, 108, 33};
    const auto n = static_cast<std::int64_t>(tokens.size());
    const std::vector<float> hidden = fixtures::keelGlmGpuCache(tokens.size(), v.n_embd, 91, false);
    std::vector<float> got;
    std::vector<std::int32_t> drafts;
    for (u32 pos = 0; pos < tokens.size(); ++pos) {
        ASSERT_TRUE(keel_gpu_tensor_write(g.cur, 0, hidden.data() + pos * v.n_embd, 4ull * v.n_embd));
        std::int32_t draft = -1;
        ASSERT_TRUE(keel_gpu_glm_mtp_step(&g, engine_.get(), &engine_->weights, tokens[pos], pos, 0, &draft)) << pos;
        got.insert(got.end(), g.mtp_logits, g.mtp_logits + n_vocab_);
        drafts.push_back(draft);
    }
    keel_gpu_glm_graph_free(&g);

    fixtures::SafetensorsWriter in;
    in.addI32("tokens", {n}, tokens);
    in.addF32("hidden", {n, static_cast<std::int64_t>(v.n_embd)}, hidden);
    in.addF32("params", {13}, {0, static_cast<float>(v.n_ctx_orig), v.rope_freq_base, 1, 0, 1, v.yarn_beta_fast, v.yarn_beta_slow,
                               v.rms_eps, 1e-6f, static_cast<float>(v.n_expert_used), v.expert_weight_scale, normal_layers});
    const std::filesystem::path input = root_ / "mtp.safetensors", output = root_ / "mtp.f64";
    in.write(input);
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/keel/glm_reference.py glm_mtp " +
                                input.string() + " " + output.string() + " " + keel_gpu_test::glm_gpu_file().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<double> want(got.size());
    std::ifstream file(output, std::ios::binary);
    file.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(8 * want.size()));
    ASSERT_TRUE(file.good()) << "the reference wrote too little";
    for (u32 pos = 0; pos < tokens.size(); ++pos) {
        const double* row = want.data() + std::size_t{pos} * n_vocab_;
        double scale = 0, diff = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            scale = std::max(scale, std::fabs(row[i]));
            diff = std::max(diff, std::fabs(got[std::size_t{pos} * n_vocab_ + i] - row[i]));
        }
        EXPECT_LT(diff, 1e-3 * scale) << "pos " << pos;
        std::vector<double> sorted(row, row + n_vocab_);
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        ASSERT_GT(sorted[0] - sorted[1], 2e-3 * scale) << "pos " << pos << ": a near tie";
        EXPECT_EQ(drafts[pos], std::max_element(row, row + n_vocab_) - row) << "pos " << pos;
    }
}

// The head's refusals, each said in its line and leaving the draft alone;
// nothing said without next-n layers' weights to run.
TEST_F(GlmMtp, TheNextNStepRefusesPositionsOutOfRangeAndMissingWeights) {
    open(false);
    keel_session* s = session(8, {72, 101});
    ASSERT_NE(s, nullptr);
    keel_weights missing = engine_->weights;
    missing.layers[normal_layers].nextn_hnorm = nullptr;
    struct Case {
        const char* what;
        u32 pos, start;
        const keel_weights* weights;
        const char* line;
    };
    const Case cases[] = {
        {"a start past the position", 1, 2, &engine_->weights, "keel: glm mtp: pos 1/min 2 out of range (cap 8)\n"},
        {"the compact capacity", 8, 0, &engine_->weights, "keel: glm mtp: pos 8/min 0 out of range (cap 8)\n"},
        {"no hidden-row norm", 1, 0, &missing, "keel: glm mtp: nextn weights missing at layer 8\n"},
        {"no weights", 1, 0, nullptr, ""},
    };
    for (const Case& c : cases) {
        std::int32_t draft = -7;
        bool ok = true;
        const std::string err = keel_test::stderrOf(
            [&] { ok = keel_gpu_glm_mtp_step(&s->glm.gpu, engine_.get(), c.weights, 5, c.pos, c.start, &draft); });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(draft, -7) << c.what;
        EXPECT_EQ(keel_gpu_test::withoutValidationLines(err), c.line) << c.what;
    }
    EXPECT_FALSE(s->glm.gpu.mtp_ready);  // nothing refused made the scratch
}

// KEEL_GLM_MTP_PROBE scores each decode's pick against the last draft and
// prints the hits after every 16th probe: on the successor file 16 of 16.
TEST_F(GlmMtp, TheDecodesProbePrintsItsHitsAfterSixteenProbes) {
    open(true);
    keel_session* s = session(24, {72});
    ASSERT_NE(s, nullptr);
    ::setenv("KEEL_GLM_MTP_PROBE", "", 1);
    reread_switches();
    std::string err;
    char text[256] = {};
    for (int step = 0; step < 17; ++step) {
        err += keel_test::stderrOf([&] { EXPECT_EQ(keel_session_eval(s, keel_session_argmax(s), text, sizeof text), 0) << text; });
        if (step == 15) EXPECT_EQ(count_of(err, "keel: glm mtp probe:"), 0u) << err;  // 15 probes
    }
    ::unsetenv("KEEL_GLM_MTP_PROBE");
    reread_switches();
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(err), "keel: glm mtp probe: 16/16 hits (100.0%)\n");
}

}  // namespace glm_mtp_test
