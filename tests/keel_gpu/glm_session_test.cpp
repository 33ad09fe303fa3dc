// GLM sessions on the GPU over the `keel-glm-gpu` file: create, sync,
// decode and free; a fresh sync in batches, one that extends its
// checkpoint in a batch or by decode steps, one that repeats it and one
// that starts again, each within the token-by-token forward's bound; the prompt-length checks and the graph's
// context; the token-exact mode with the prompt cut and the cache dump;
// layer-slice spans and the output head from hidden rows.
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "../keel/keel_test_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "gpu_test_support.h"
#include "glm_files.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_engine.h"
#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace glm_session_test {

using u32 = std::uint32_t;

constexpr u32 normal_layers = 8;

keel_tokens tokens_of(const std::vector<std::int32_t>& ids) {
    keel_tokens t{};
    for (std::int32_t id : ids) keel_tokens_push(&t, id);
    return t;
}

class GlmSession : public keel_gpu_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        model_.emplace(keel_gpu_test::glm_gpu_file());
        config_validate_model(model_->get());
        engine_->model = *model_->get();
        engine_->backend = KEEL_BACKEND_METAL;
        engine_->gpu_ready = true;
        weights_bind(&engine_->weights, model_->get(), 0, normal_layers - 1, true);
        start();
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size,
                                                 engine_->model.max_tensor_bytes));
        n_vocab_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        for (keel_session* s : sessions_) keel_session_free(s);
        if (reference_made_) keel_gpu_glm_graph_free(&reference_);
        GpuTest::TearDown();
    }
    keel_session* session(int ctx) {
        keel_session* s = nullptr;
        const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_session_create(&s, engine_.get(), ctx), 0); });
        EXPECT_NE(s, nullptr) << err;
        if (s != nullptr) sessions_.push_back(s);
        return s;
    }
    // The token-by-token forward's logits after each token of `ids`, on a
    // graph of its own.
    std::vector<std::vector<float>> reference(const std::vector<std::int32_t>& ids, u32 ctx) {
        keel_test::stderrOf([&] {
            reference_made_ = keel_gpu_glm_graph_alloc_slice(&reference_, engine_.get(), &engine_->weights, ctx, false, false, 0, 0,
                                                             normal_layers - 1, true, true);
        });
        EXPECT_TRUE(reference_made_);
        std::vector<std::vector<float>> all;
        for (u32 pos = 0; pos < ids.size(); ++pos) {
            std::vector<float>& logits = all.emplace_back(n_vocab_);
            EXPECT_TRUE(keel_gpu_glm_forward_token(&reference_, engine_.get(), &engine_->weights, ids[pos], nullptr, pos, nullptr,
                                                   logits.data(), false));
        }
        return all;
    }
    bool same(const keel_session* s, const std::vector<float>& want) const {
        return std::memcmp(s->logits, want.data(), 4ull * n_vocab_) == 0;
    }
    // The session's logits within `bound` of the largest of `want`.
    double gap(const keel_session* s, const std::vector<float>& want) const {
        double diff = 0, scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            diff = std::max(diff, std::fabs(static_cast<double>(s->logits[i]) - want[i]));
            scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
        }
        return diff / scale;
    }
    // Syncs `ids` with the sync trace on: its result, error text and trace.
    int sync(keel_session* s, const std::vector<std::int32_t>& ids, std::string* error, std::string* trace) {
        ::setenv("KEEL_GLM_SYNC_TRACE", "1", 1);
        reread_switches();
        keel_tokens prompt = tokens_of(ids);
        char text[256] = {};
        int result = 0;
        *trace = keel_test::stderrOf([&] { result = keel_session_sync(s, &prompt, text, sizeof text); });
        ::unsetenv("KEEL_GLM_SYNC_TRACE");
        reread_switches();
        keel_tokens_free(&prompt);
        *error = text;
        return result;
    }

    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
    std::deque<keel_session*> sessions_;
    keel_gpu_glm_graph reference_{};
    bool reference_made_ = false;
    u32 n_vocab_ = 0;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(GlmSession, SyncsDecodeAndResumesWithTheTokenByTokenLogitsUpToTheGraphsContext) {
    constexpr int ctx = 6;
    const std::vector<std::int32_t> ids = {72, 101, 108, 33, 87, 64};
    const std::vector<std::vector<float>> want = reference(ids, ctx);
    keel_session* s = session(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->glm_ready, 1);
    EXPECT_EQ(s->glm.gpu.first, 0u);
    EXPECT_EQ(s->glm.gpu.last, normal_layers - 1);
    EXPECT_EQ(s->prefill_cap, static_cast<u32>(ctx));
    std::string error, trace;

    // A prompt of ctx tokens leaves no room; ctx - 1 is the longest.
    EXPECT_EQ(sync(s, {ids.begin(), ids.end()}, &error, &trace), 1);
    EXPECT_EQ(error, "prompt length 6 exceeds context 6 (one token of generation room is required)");
    EXPECT_EQ(s->valid, 0);

    // A fresh prompt runs as one batch, the head on its last row (batch
    // products of up to 16 rows keep the one-row products' F32 inputs, so
    // the logits stay within 1e-3).
    constexpr double bound = 1e-3;
    ASSERT_EQ(sync(s, {ids.begin(), ids.begin() + 3}, &error, &trace), 0) << error;
    EXPECT_EQ(count_of(trace, "branch="), 1u) << trace;
    EXPECT_NE(trace.find("branch=full_indexed pos=0 chunk=3 logits=1"), std::string::npos) << trace;
    EXPECT_EQ(s->valid, 1);
    EXPECT_LE(gap(s, want[2]), bound);

    // Its extension (to ctx - 1 tokens), below the resume threshold of 4,
    // resumes by decode steps.
    ASSERT_EQ(sync(s, {ids.begin(), ids.begin() + 5}, &error, &trace), 0) << error;
    EXPECT_EQ(count_of(trace, "branch=decode_resume"), 2u) << trace;
    EXPECT_NE(trace.find("branch=decode_resume pos=3 token_index=3"), std::string::npos) << trace;
    EXPECT_EQ(s->tokens.length, 5);
    EXPECT_LE(gap(s, want[4]), bound);
    const std::vector<float> held(s->logits, s->logits + n_vocab_);

    // The same prompt again evaluates nothing and keeps the logits.
    ASSERT_EQ(sync(s, {ids.begin(), ids.begin() + 5}, &error, &trace), 0) << error;
    EXPECT_EQ(trace.find("branch="), std::string::npos) << trace;
    EXPECT_TRUE(same(s, held));

    // A decode step, then the graph's context: the timeline is kept.
    char text[256] = {};
    ASSERT_EQ(keel_session_eval(s, ids[5], text, sizeof text), 0) << text;
    EXPECT_LE(gap(s, want[5]), bound);
    const std::vector<float> last(s->logits, s->logits + n_vocab_);
    EXPECT_EQ(keel_session_eval(s, ids[0], text, sizeof text), 1);
    EXPECT_STREQ(text, "GLM Metal context reached (6)");
    EXPECT_EQ(s->valid, 1);
    EXPECT_EQ(s->tokens.length, 6);
    EXPECT_TRUE(same(s, last));

    // A prompt shorter than the held tokens, though their prefix, starts again.
    ASSERT_EQ(sync(s, {ids.begin(), ids.begin() + 2}, &error, &trace), 0) << error;
    EXPECT_NE(trace.find("start=0 prompt=2"), std::string::npos) << trace;
    EXPECT_NE(trace.find("branch=full_indexed pos=0 chunk=2 logits=1"), std::string::npos) << trace;
    EXPECT_LE(gap(s, want[1]), bound);
}

// A prompt across top-k runs as two batches cut at top-k (16 + 4); its
// extension by 6 resumes in one batch, and with the resume threshold at
// "0" (never) an extension of 4 by decode steps; the
// logits within the bound of the token-by-token forward (the batches of
// up to 16 rows keep F32 inputs).
TEST_F(GlmSession, APromptAcrossTopKAndItsExtensionsTakeTheBatchBranches) {
    constexpr int ctx = 40;
    const std::vector<std::int32_t> ids = {72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 32, 71, 76,
                                           77, 32, 104, 101, 114, 101, 32, 97, 110, 100, 32, 116, 104, 101};
    const std::vector<std::vector<float>> want = reference(ids, ctx);
    keel_session* s = session(ctx);
    ASSERT_NE(s, nullptr);
    std::string error, trace;
    struct Case {
        int length;
        const char* resume_min;
        std::vector<std::string> branches;
    };
    const Case cases[] = {
        {20, nullptr, {"branch=full_indexed pos=0 chunk=16 logits=0", "branch=full_indexed pos=16 chunk=4 logits=1"}},
        {26, nullptr, {"resume_min=4 dense_gap=1 indexed_keep=1 indexed_batch=1", "branch=indexed_resume pos=20 chunk=6 logits=1"}},
        {30, "0", {"resume_min=4294967295", "branch=decode_resume pos=26", "branch=decode_resume pos=29"}},
    };
    for (const Case& c : cases) {
        if (c.resume_min != nullptr) ::setenv("KEEL_GLM_RESUME_PREFILL_MIN", c.resume_min, 1);
        ASSERT_EQ(sync(s, {ids.begin(), ids.begin() + c.length}, &error, &trace), 0) << error;
        ::unsetenv("KEEL_GLM_RESUME_PREFILL_MIN");
        std::size_t at = 0;
        for (const std::string& branch : c.branches) {
            at = trace.find(branch, at);
            EXPECT_NE(at, std::string::npos) << branch << " in\n" << trace;
        }
        EXPECT_EQ(s->tokens.length, c.length);
        EXPECT_EQ(s->valid, 1);
        EXPECT_LE(gap(s, want[static_cast<std::size_t>(c.length - 1)]), 2e-3) << c.length << " tokens";
    }
}

TEST_F(GlmSession, ASpanRunsTheLoadedSliceAndTheHeadOfItsLastHiddenRowGivesItsLogits) {
    constexpr int ctx = 8;
    const std::vector<std::int32_t> ids = {72, 101, 108};
    const std::vector<std::vector<float>> want = reference(ids, ctx);
    keel_session* s = session(ctx);
    ASSERT_NE(s, nullptr);
    const u32 n_embd = keel_active_variant.n_embd;
    const std::vector<u32> span(ids.begin(), ids.end());
    std::vector<float> hidden(3ull * n_embd), logits(n_vocab_), head(n_vocab_);
    char text[256] = {};

    ASSERT_EQ(keel_session_eval_layer_slice(s, span.data(), 3, 0, 0, normal_layers - 1, nullptr, hidden.data(), 1, logits.data(), text,
                                            sizeof text),
              0)
        << text;
    EXPECT_EQ(std::memcmp(logits.data(), want[2].data(), 4ull * n_vocab_), 0);
    EXPECT_EQ(s->valid, 1);
    EXPECT_EQ(s->tokens.length, 3);

    ASSERT_EQ(keel_session_eval_output_head_from_hc(s, hidden.data(), 3, head.data(), text, sizeof text), 0) << text;
    EXPECT_EQ(std::memcmp(head.data(), want[2].data(), 4ull * n_vocab_), 0);

    // A span naming another slice than the loaded one fails and drops the timeline.
    EXPECT_EQ(keel_session_eval_layer_slice(s, span.data(), 1, 3, 0, 3, nullptr, hidden.data(), 0, nullptr, text, sizeof text), 1);
    EXPECT_STREQ(text, "requested GLM layer slice 0:3 does not match loaded slice 0:7");
    EXPECT_EQ(s->valid, 0);
}

bool refuse_cur(const char* name) { return std::strcmp(name, "g->cur") == 0; }

// A refused create leaves `out` alone and holds nothing on the GPU.
TEST_F(GlmSession, CreateFailuresSayWhyAndHoldNothing) {
    const std::uint64_t before = keel_gpu_tensor_stats_read().live_bytes;
    const keel_weights bound = engine_->weights;
    struct Case {
        const char* what;
        int ctx;
        bool refuse_alloc, unbind_layers;
        const char* line;
    };
    const Case cases[] = {
        {"a context below 1", 0, false, false, ""},
        {"a failed allocation", 8, true, false, "keel: GLM Metal graph could not allocate g->cur"},
        {"no complete layer", 8, false, true, "keel: invalid GLM layer slice 8:8\n"},
    };
    for (const Case& c : cases) {
        if (c.refuse_alloc) keel_gpu_glm_graph_refuse_alloc_for_testing(refuse_cur);
        if (c.unbind_layers)
            for (u32 l = 0; l < normal_layers; ++l) engine_->weights.layers[l] = keel_layer_weights{};
        keel_session sentinel{};
        keel_session* out = &sentinel;  // the create must not overwrite it
        int result = 0;
        const std::string err = keel_test::stderrOf([&] { result = keel_session_create(&out, engine_.get(), c.ctx); });
        keel_gpu_glm_graph_refuse_alloc_for_testing(nullptr);
        engine_->weights = bound;
        EXPECT_EQ(result, 1) << c.what;
        EXPECT_EQ(out, &sentinel) << c.what;
        if (c.line[0] == '\0') {
            EXPECT_EQ(err, "") << c.what;
        } else {
            EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
        }
        EXPECT_EQ(keel_gpu_tensor_stats_read().live_bytes, before) << c.what;
    }
}

// A multi-tier engine takes the prompt in the token-exact mode; the prompt
// cut and layer 0's cache dump apply to it; free releases the graph.
TEST_F(GlmSession, AMultiTierEngineSyncsTokenByTokenWithThePromptCutAndFreeReleasesTheGraph) {
    constexpr int ctx = 8;
    const std::vector<std::int32_t> ids = {72, 101, 108};
    const std::vector<std::vector<float>> want = reference({ids.begin(), ids.begin() + 2}, ctx);
    const std::uint64_t before = keel_gpu_tensor_stats_read().live_bytes;
    engine_->placement.multi_tier = true;
    keel_session* s = session(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(keel_gpu_tensor_stats_read().live_bytes, before);
    const std::filesystem::path prefix = root_ / "kv";
    ::setenv("KEEL_GLM_PREFILL_TRUNC", "2", 1);
    ::setenv("KEEL_GLM_KV_DUMP", prefix.c_str(), 1);
    std::string error, trace;
    ASSERT_EQ(sync(s, ids, &error, &trace), 0) << error;
    ::unsetenv("KEEL_GLM_PREFILL_TRUNC");
    ::unsetenv("KEEL_GLM_KV_DUMP");
    reread_switches();
    EXPECT_EQ(trace.find("GLM sync"), std::string::npos) << trace;  // the main mode's trace
    EXPECT_EQ(s->tokens.length, 2);
    EXPECT_TRUE(same(s, want[1]));

    const keel_model_variant& v = keel_active_variant;
    const struct {
        const char* name;
        keel_gpu_tensor cache;
        u32 width;
    } dumps[] = {{"lora0", s->glm.gpu.layer_kv_lora_cache[0], v.kv_lora_rank}, {"rope0", s->glm.gpu.layer_k_rope_cache[0], v.n_rot}};
    for (const auto& d : dumps) {
        std::vector<std::uint16_t> rows(2ull * d.width);
        ASSERT_TRUE(keel_gpu_tensor_read(d.cache, 0, rows.data(), 2 * rows.size()));
        std::ifstream file(prefix.string() + "." + d.name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 2 * rows.size()) << d.name;
        EXPECT_EQ(std::memcmp(bytes.data(), rows.data(), bytes.size()), 0) << d.name;
    }

    sessions_.clear();
    keel_session_free(s);
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_bytes, before);
}

}  // namespace glm_session_test
