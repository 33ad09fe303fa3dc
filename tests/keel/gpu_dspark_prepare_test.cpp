// The DSpark draft preparation on lavapipe over the tiny DeepSeek-V4 file
// and a DSpark support model beside it (3 stages, block 4, Markov rank 32,
// target layers 1, 3 and 5): the diagnostic line of a preparation whose
// every phase runs, the confidence gate in front of the vocabulary product,
// a draft cut where a row's confidence falls, the target's own argmax as a
// fake proposal, seeding the draft-cache window from the prefill's last
// chunk (and failing when it does not fit), the scheduler's skips, and a
// capture gone stale, readiness refusals and the switches that must not
// change the draft; the stage computations of the three stages (and of a
// block of one) against a float64 reference (dspark_stages_reference.py);
// the DSpark step committing hand-set drafts as plain greedy decoding, a
// failed rollback, the statistics line at release, and 48 tokens through
// the public speculative entry equal to plain greedy decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"
#include "keel/gpu/keel_gpu_dspark_stages.h"
#include "keel/gpu/keel_gpu_dspark_step.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"
#include "ggml_reference.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_dspark_prepare_test {

using keel_test::stderrOf;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The value of `field` in a diagnostic line ("" when absent).
std::string field(const std::string& line, const std::string& name) {
    const std::regex pattern(" " + name + "=([^ \n]*)");
    std::smatch m;
    return std::regex_search(line, m, pattern) ? m[1].str() : "";
}

// The tiny file on the GPU backend with the DSpark runtime on, one session
// of 256 positions and prefill chunks of `chunk`, validation on.
class DsparkPrepare : public ::testing::Test {
protected:
    void open(const fixtures::KeelDsparkSpec& spec = {}, std::uint32_t chunk = 0) {
        keel_gpu_child::use_validated_home(home_.path());
        base_ = base::readSwitches(std::getenv);
        switches_.emplace(base_);
        const std::string support = (home_.path() / "dspark.gguf").string();
        const fixtures::KeelDsv4Geometry plain = echo_ ? fixtures::keelTinyDsv4EchoGeometry() : fixtures::keelTinyDsv4Geometry();
        const fixtures::KeelDsv4Geometry target =
            !narrow_ ? plain : echo_ ? fixtures::withNarrowAttention(plain) : fixtures::withNarrowAttentionOutput(plain);
        if (echo_)
            fixtures::writeKeelSupportDsparkEcho(support, target);
        else
            fixtures::writeKeelSupportDspark(support, target, spec, fixtures::KeelData::seeded);
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        keel_engine_options o{};
        const std::string& model = echo_ ? (narrow_ ? keel_test::narrowHeadsDsv4EchoFile() : keel_test::tinyDsv4EchoFile())
                                         : (narrow_ ? keel_test::narrowDsv4File() : keel_test::tinyDsv4File());
        o.model_path = model.c_str();
        o.support_path = support.c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        o.dspark = 1;
        o.prefill_chunk = chunk;
        const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
        ASSERT_EQ(engine_->support_kind, KEEL_SUPPORT_DSPARK) << err;
        stderrOf([&] { ASSERT_EQ(keel_session_create(&session_, engine_, 256), 0); });
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        switches_.reset();
        if (session_ != nullptr) keel_session_free(session_);
        if (engine_ != nullptr) keel_engine_close(engine_);
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    // The switches of the environment with `edit` applied.
    template <typename F>
    void withSwitches(F edit) {
        base::Switches s = base_;
        edit(s);
        switches_.reset();
        switches_.emplace(s);
    }
    // The prompt prefilled, then `token` decoded after it.
    void prefillAndDecode(const std::vector<std::int32_t>& prompt, std::int32_t token) {
        keel_tokens tokens{};
        for (std::int32_t t : prompt) keel_tokens_push(&tokens, t);
        char error[256] = {};
        stderrOf([&] { ASSERT_EQ(keel_session_sync(session_, &tokens, error, sizeof error), 0) << error; });
        keel_tokens_free(&tokens);
        ASSERT_EQ(keel_session_eval(session_, token, error, sizeof error), 0) << error;
    }
    u32 pos() const { return static_cast<u32>(session_->tokens.length) - 1; }
    std::int32_t last() const { return session_->tokens.items[session_->tokens.length - 1]; }
    // One preparation after the last decoded token; its standard error.
    std::string prepare() {
        return stderrOf([&] { keel_session_prepare_dspark_draft(session_, last(), pos()); });
    }
    std::vector<std::int32_t> draft() const {
        const keel_dspark_draft& d = session_->dspark;
        return {d.tokens, d.tokens + d.length};
    }

    bool echo_ = false;  // the echo file and its successor-drafting support model
    // The files with a narrow attention output, the echo file with 8 heads
    // too (the stage tests' float64 reference takes Flash's widths; at 8
    // heads the tiny file's greedy tokens come near a tie).
    bool narrow_ = false;
    fixtures::TempDir home_;
    base::Switches base_;
    std::optional<base::ScopedSwitches> switches_;
    keel_engine* engine_ = nullptr;
    keel_session* session_ = nullptr;
};

const std::vector<std::int32_t> kPrompt = {5, 6, 7, 8, 9};

TEST_F(DsparkPrepare, ProbeModeNamesEveryPhaseOkWhenThePrefillSeedsTheWindow) {
    open();
    prefillAndDecode(kPrompt, 11);
    withSwitches([](base::Switches& s) { s.keel_dspark_probe = "1"; });
    engine_->dspark_confidence = 1e-6f;
    const std::string line = prepare();
    ASSERT_NE(line.find("keel: DSpark proposer pending token=11 pos=5 "), std::string::npos) << line;
    EXPECT_EQ(field(line, "capture"), "current") << line;
    EXPECT_EQ(field(line, "batch_capture"), "current") << line;
    for (const char* phase : {"stage0", "draft_block", "stage_input", "draft_cache", "initial_cache", "cache_window", "noncausal_attn",
                              "stage_block", "stage_chain", "base_logits", "markov", "confidence"}) {
        EXPECT_EQ(field(line, phase), "ok") << phase << "\n" << line;
    }
    EXPECT_EQ(field(line, "fake_argmax"), "disabled");
    // The prefill's one chunk covers positions 0 .. 4, right before pos 5.
    EXPECT_EQ(field(line, "batch_start"), "0");
    EXPECT_EQ(field(line, "batch_tokens"), "5");
    EXPECT_EQ(field(line, "initial_cache_rows"), "5");
    EXPECT_EQ(field(line, "cache_token_start"), "0");
    EXPECT_EQ(field(line, "cache_len"), "5");
    EXPECT_EQ(field(line, "stage_chain_done"), "3/3");
    EXPECT_EQ(field(line, "cache_rows"), "10");  // N + B + 1
    EXPECT_EQ(field(line, "confidence_len"), "4");
    EXPECT_EQ(field(line, "proposal_len"), "4");
    const keel_dspark_draft& d = session_->dspark;
    ASSERT_EQ(d.length, 4u);
    EXPECT_TRUE(d.valid);
    EXPECT_TRUE(d.confidence0_valid);
    for (std::int32_t t : draft()) EXPECT_TRUE(t >= 0 && static_cast<u32>(t) < keel_active_variant.n_vocab) << t;
    EXPECT_EQ(field(line, "proposal0"), std::to_string(d.tokens[0]));
    const keel_gpu_dspark_window& w = session_->graph.dspark_cache;
    EXPECT_EQ(w.start, 0u);
    EXPECT_EQ(w.rows, 5u);
    EXPECT_EQ(w.head, 0u);
}

TEST_F(DsparkPrepare, TheDraftStopsAtTheFirstUnconfidentRow) {
    open();
    prefillAndDecode(kPrompt, 11);
    // Every row confident: four proposals and their four scores. Decoded
    // tokens follow until row 2 scores below rows 0 and 1, so that a
    // threshold fits between.
    engine_->dspark_confidence = 1e-6f;
    std::vector<std::int32_t> all;
    float lower = 0, upper = 0;
    char error[256] = {};
    for (std::int32_t next = 20; next < 40; ++next) {
        prepare();
        ASSERT_EQ(session_->dspark.length, 4u);
        ASSERT_EQ(session_->dspark.scored, 4u);
        const float* c = session_->dspark.scores;
        EXPECT_EQ(session_->dspark.confidence0, c[0]);
        lower = sigmoid(c[2]);
        upper = std::fmin(sigmoid(c[0]), sigmoid(c[1]));
        if (lower < upper) {
            all = draft();
            break;
        }
        ASSERT_EQ(keel_session_eval(session_, next, error, sizeof error), 0) << error;
    }
    ASSERT_FALSE(all.empty()) << "no position where row 2 scores below rows 0 and 1";
    engine_->dspark_confidence = (lower + upper) / 2;
    prepare();
    EXPECT_EQ(draft(), std::vector<std::int32_t>(all.begin(), all.begin() + 2));
    EXPECT_EQ(session_->dspark.scored, 3u);

    // The proposals do not depend on the confidence head: the unfused
    // path of probe mode cuts the same tokens at the same row.
    withSwitches([](base::Switches& s) { s.keel_dspark_probe = "yes"; });
    const std::string line = prepare();
    EXPECT_EQ(field(line, "confidence_prefix"), "2") << line;
    EXPECT_EQ(draft(), std::vector<std::int32_t>(all.begin(), all.begin() + 2));
}

class DsparkPrepareSure : public DsparkPrepare {
protected:
    void SetUp() override {
        fixtures::KeelDsparkSpec spec;
        spec.zeroConfidence = true;
        open(spec);
    }
};

TEST_F(DsparkPrepareSure, AnUnconfidentFirstRowCostsNoVocabularyProduct) {
    prefillAndDecode(kPrompt, 11);
    // Every score is 0, so σ = 0.5 < 0.9: no draft, the score recorded, and
    // the logits rows (marked beforehand) never written.
    const u32 V = keel_active_variant.n_vocab;
    const std::vector<float> marks(4ull * V, 7.0f);
    ASSERT_TRUE(keel_gpu_tensor_write(session_->graph.verify_logits, 0, marks.data(), 4 * marks.size()));
    ASSERT_EQ(engine_->dspark_confidence, 0.9f);
    prepare();
    const keel_dspark_draft& d = session_->dspark;
    EXPECT_EQ(d.length, 0u);
    EXPECT_FALSE(d.valid);
    EXPECT_TRUE(d.confidence0_valid);
    EXPECT_EQ(d.confidence0, 0.0f);
    EXPECT_EQ(keel_gpu_test::read_floats(session_->graph.verify_logits, 0, 4ull * V), marks);

    // σ = 0.5 meets a threshold of 0.5 on every row.
    engine_->dspark_confidence = 0.5f;
    prepare();
    EXPECT_EQ(d.length, 4u);
    EXPECT_NE(keel_gpu_test::read_floats(session_->graph.verify_logits, 0, 4ull * V), marks);

    // Without a real proposal the fake one is the target's own argmax.
    engine_->dspark_confidence = 0.9f;
    withSwitches([](base::Switches& s) { s.keel_dspark_fake_argmax_proposal = "1"; });
    prepare();
    EXPECT_EQ(draft(), std::vector<std::int32_t>{keel_logits_argmax(session_->logits, V)});
    EXPECT_TRUE(d.valid);
    withSwitches([](base::Switches& s) { s.keel_dspark_fake_argmax_proposal = "0"; });
    prepare();
    EXPECT_EQ(d.length, 0u);
}

class DsparkPrepareChunks : public DsparkPrepare {
protected:
    void SetUp() override { open({}, 8); }
};

TEST_F(DsparkPrepareChunks, TheLastChunkSeedsTheWindowOrFailsWhenLongerThanTheRing) {
    // Chunks 0 .. 7 and 8 .. 9, then the token at 10.
    prefillAndDecode({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15);
    withSwitches([](base::Switches& s) { s.keel_dspark_probe = "1"; });
    keel_gpu_dspark_window& w = session_->graph.dspark_cache;
    const u32 C = w.capacity;
    std::string line = prepare();
    EXPECT_EQ(field(line, "batch_start"), "8") << line;
    EXPECT_EQ(field(line, "initial_cache"), "ok") << line;
    EXPECT_EQ(w.start, 8u);
    EXPECT_EQ(w.rows, 2u);
    EXPECT_EQ(w.head, 8u % C);
    EXPECT_EQ(field(line, "stage_chain"), "ok") << line;
    EXPECT_EQ(field(line, "stage_raw_start"), std::to_string(8u % C));

    // A ring of one row cannot take the chunk's two: the window is emptied
    // and nothing is drafted.
    w = {1, 0, 0, 0};
    line = prepare();
    EXPECT_EQ(field(line, "initial_cache"), "failed") << line;
    EXPECT_EQ(field(line, "cache_window"), "seed-failed") << line;
    EXPECT_EQ(field(line, "stage_chain"), "cache-window-not-ready") << line;
    EXPECT_EQ(w.rows, 0u);
    EXPECT_EQ(w.start, 0u);
    EXPECT_EQ(session_->dspark.length, 0u);
    w.capacity = C;

    // A batch capture that ends elsewhere leaves seeding alone: the window
    // is cut back to end at pos, or emptied when it does not reach it.
    session_->graph.dspark.batch_row_count = 1;
    const struct {
        keel_gpu_dspark_window before;
        u32 start, rows;
    } windows[] = {{{C, 3, 3, 9}, 3, 7}, {{C, 3, 3, 6}, 0, 0}, {{C, 10, 10, 2}, 0, 0}};
    for (const auto& k : windows) {
        w = k.before;
        line = prepare();
        EXPECT_EQ(field(line, "initial_cache"), "unsupported-window") << line;
        EXPECT_EQ(field(line, "cache_window"), "ok") << line;
        EXPECT_EQ(w.start, k.start) << line;
        EXPECT_EQ(w.rows, k.rows) << line;
    }
}

TEST_F(DsparkPrepareChunks, SchedulerSkipsDraftNothingAndExtendAContiguousWindow) {
    prefillAndDecode({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15);
    keel_gpu_dspark_window& w = session_->graph.dspark_cache;
    withSwitches([](base::Switches& s) { s.keel_dspark_spec_log = true; });
    engine_->dspark_confidence = 1e-6f;
    prepare();  // seeds positions 8 and 9
    ASSERT_EQ(w.rows, 2u);
    ASSERT_EQ(session_->dspark.length, 4u);
    session_->dspark.skip_count = 2;
    char error[256] = {};
    for (u32 remaining : {1u, 0u}) {
        ASSERT_EQ(keel_session_eval(session_, 16 + static_cast<std::int32_t>(remaining), error, sizeof error), 0) << error;
        // The window ends right before the decoded position once: it takes
        // that row; the next position is then contiguous again.
        if (remaining == 1) w.rows = pos() - w.start;
        const u32 rows = w.rows;
        const std::string log = prepare();
        EXPECT_EQ(log, "keel: DSpark scheduler skip remaining=" + std::to_string(remaining) + "\n");
        EXPECT_EQ(session_->dspark.length, 0u);
        EXPECT_TRUE(session_->dspark.scheduler_skip);
        EXPECT_EQ(w.rows, rows + 1);
        EXPECT_EQ(w.start + w.rows, pos() + 1);
    }
    EXPECT_EQ(session_->dspark.scheduler_skips, 2u);
    ASSERT_EQ(keel_session_eval(session_, 20, error, sizeof error), 0) << error;
    prepare();
    EXPECT_FALSE(session_->dspark.scheduler_skip);
    EXPECT_EQ(session_->dspark.length, 4u);

    // With the scheduler off, or fake proposals on, a pending pause is not applied.
    session_->dspark.skip_count = 1;
    for (auto edit : {+[](base::Switches& s) { s.keel_dspark_scheduler = false; },
                      +[](base::Switches& s) { s.keel_dspark_fake_argmax_proposal = "1"; }}) {
        withSwitches(edit);
        EXPECT_EQ(prepare(), "");
        EXPECT_EQ(session_->dspark.length, 4u);
        EXPECT_EQ(session_->dspark.skip_count, 1u);
    }
}

TEST_F(DsparkPrepare, AStaleCheckpointAtVerifyStartLeavesTheNextPreparationCaptureInvalid) {
    open();
    prefillAndDecode(kPrompt, 11);
    keel_gpu_graph* g = &session_->graph;
    ASSERT_EQ(g->dspark.checkpoint, 6u);
    ASSERT_TRUE(keel_gpu_begin_commands());
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_verified_suffix_begin(g, 5, 4));
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_EQ(g->dspark.checkpoint, 0u);
    withSwitches([](base::Switches& s) { s.keel_dspark_probe = "1"; });
    const std::string line = prepare();
    EXPECT_EQ(field(line, "capture"), "invalid") << line;
    EXPECT_EQ(field(line, "batch_capture"), "invalid") << line;
    EXPECT_EQ(field(line, "stage0"), "capture-invalid") << line;
    EXPECT_EQ(field(line, "stage_chain"), "stage-input-not-ready") << line;
    EXPECT_EQ(field(line, "proposal_len"), "0") << line;
    EXPECT_EQ(session_->dspark.length, 0u);
}

TEST_F(DsparkPrepare, ADecodedTokenOutsideTheVocabularyBuildsNoBlock) {
    open();
    prefillAndDecode(kPrompt, 11);
    withSwitches([](base::Switches& s) { s.keel_dspark_probe = "1"; });
    const auto V = static_cast<std::int32_t>(keel_active_variant.n_vocab);
    for (std::int32_t token : {V, -1}) {
        const std::string line = stderrOf([&] { keel_session_prepare_dspark_draft(session_, token, pos()); });
        EXPECT_EQ(field(line, "stage0"), "ok") << line;
        EXPECT_EQ(field(line, "draft_block"), "unavailable") << line;
        EXPECT_EQ(field(line, "stage_input"), "draft-block-not-ready") << line;
        EXPECT_EQ(field(line, "stage_chain"), "stage-input-not-ready") << line;
        EXPECT_EQ(session_->dspark.length, 0u);
    }
}

TEST_F(DsparkPrepare, ReadinessRefusesWhatTheStagesCannotRun) {
    open();
    const keel_gpu_graph* g = &session_->graph;
    const dspark_weights& base = engine_->dspark;
    // Tensor records changed one field at a time.
    std::vector<keel_tensor> copies;
    copies.reserve(8);
    auto changed = [&](const keel_tensor* t, auto edit) {
        copies.push_back(*t);
        edit(copies.back());
        return &copies.back();
    };
    struct Case {
        const char* name;
        dspark_weights w;
        bool input, block0, block1, head, confidence, batch;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto edit, bool input, bool block0, bool block1, bool head, bool confidence, bool batch) {
        Case c{name, base, input, block0, block1, head, confidence, batch};
        edit(c.w);
        cases.push_back(c);
    };
    auto none = [](dspark_weights&) {};
    add("the support model as bound", none, true, true, true, true, true, true);
    add("stage 1's output projection in F16", [&](dspark_weights& w) {
        w.stages[1].layer.attn_output_a = changed(w.stages[1].layer.attn_output_a, [](keel_tensor& t) { t.type = 1; });
    }, true, true, false, true, true, true);
    add("stage 0 without sinks", [](dspark_weights& w) { w.stages[0].layer.attn_sinks = nullptr; }, true, false, true, true, true, true);
    add("a block of 5, not the capture's 4", [](dspark_weights& w) { w.block_size = 5; }, false, false, false, true, true, true);
    add("an F16 head norm", [&](dspark_weights& w) {
        w.stages[2].norm = changed(w.stages[2].norm, [](keel_tensor& t) { t.type = 1; });
    }, true, true, true, false, true, true);
    add("a Markov head of another rank", [](dspark_weights& w) { w.markov_rank = 16; }, true, true, true, true, false, true);
    add("a main projection of the wrong width", [&](dspark_weights& w) {
        w.stages[0].main_proj = changed(w.stages[0].main_proj, [](keel_tensor& t) { t.dims[0] /= 3; });
    }, true, true, true, true, true, false);
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_dspark_stage_input_ready(g, &c.w), c.input) << c.name;
        EXPECT_EQ(keel_gpu_dspark_stage_block_ready(g, &c.w, 0), c.block0) << c.name;
        EXPECT_EQ(keel_gpu_dspark_stage_block_ready(g, &c.w, 1), c.block1) << c.name;
        EXPECT_FALSE(keel_gpu_dspark_stage_block_ready(g, &c.w, 3)) << c.name;
        EXPECT_EQ(keel_gpu_dspark_final_head_ready(g, &engine_->weights, &c.w), c.head) << c.name;
        EXPECT_EQ(keel_gpu_dspark_confidence_probe_ready(&c.w), c.confidence) << c.name;
        EXPECT_EQ(keel_gpu_dspark_stage0_batch_ready(g, &c.w, 2), c.batch) << c.name;
    }
    EXPECT_FALSE(keel_gpu_dspark_stage0_batch_ready(g, &base, g->prefill_chunk + 1));
}

// The stage profile's boundaries and the final output copy change when the
// GPU waits and where the head reads, not the draft or its logits.
TEST_F(DsparkPrepare, ProfileAndOutputCopySwitchesKeepTheDraftsBits) {
    open();
    prefillAndDecode(kPrompt, 11);
    engine_->dspark_confidence = 1e-6f;
    const u32 V = keel_active_variant.n_vocab;
    prepare();
    const std::vector<std::int32_t> want = draft();
    const std::vector<float> logits = keel_gpu_test::read_floats(session_->graph.verify_logits, 0, 4ull * V);
    ASSERT_EQ(want.size(), 4u);
    const std::regex profile_line("keel: DSpark stage profile stage=(\\d+) pos=5 rows=5 ([a-z_]+)=[0-9.]+ ms\n");
    const struct {
        const char* name;
        bool profile;
        std::optional<std::string> stage;
        bool copy;
        std::vector<u32> profiled;
    } cases[] = {
        {"every stage profiled", true, std::nullopt, false, {0, 1, 2}},
        {"stage 1 profiled", true, "1", false, {1}},
        {"a stage number with a tail", true, "1x", false, {}},
        {"the final output copied", false, std::nullopt, true, {}},
        {"both", true, "2", true, {2}},
    };
    // The setup's own profile: one line of its four intervals.
    withSwitches([](base::Switches& s) { s.keel_dspark_prop_profile = true; });
    const std::string setup = prepare();
    EXPECT_TRUE(std::regex_match(setup, std::regex("keel: DSpark prop-setup phases: writes=[0-9.]+ms begin=[0-9.]+ms encode=[0-9.]+ms "
                                                   "end/wait=[0-9.]+ms\n")))
        << setup;
    EXPECT_EQ(draft(), want);
    for (const auto& c : cases) {
        withSwitches([&](base::Switches& s) {
            s.keel_dspark_stage_profile = c.profile;
            s.keel_dspark_stage_profile_stage = c.stage;
            s.keel_dspark_disable_final_output_alias = c.copy;
        });
        const std::string log = prepare();
        EXPECT_EQ(draft(), want) << c.name;
        EXPECT_EQ(keel_gpu_test::read_floats(session_->graph.verify_logits, 0, 4ull * V), logits) << c.name;
        std::vector<u32> stages;
        std::vector<std::string> phases;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), profile_line); it != std::sregex_iterator(); ++it) {
            const u32 stage = static_cast<u32>(std::stoul((*it)[1].str()));
            if (stages.empty() || stages.back() != stage) stages.push_back(stage);
            if (!c.profiled.empty() && stage == c.profiled.back()) phases.push_back((*it)[2].str());
        }
        EXPECT_EQ(stages, c.profiled) << c.name << "\n" << log;
        if (c.profiled.empty()) continue;
        const char* last = c.profiled.back() == 2 ? "copy_output" : "next_input";
        EXPECT_EQ(phases, (std::vector<std::string>{"attn_hc_pre", "attn_norm", "q_path", "kv_path", "attention", "attn_output_hc", "ffn",
                                                    last}))
            << c.name;
    }
}

TEST_F(DsparkPrepare, WithTheRuntimeOffOnlyTheDraftIsCleared) {
    open();
    prefillAndDecode(kPrompt, 11);
    engine_->dspark_confidence = 1e-6f;
    prepare();
    ASSERT_EQ(session_->dspark.length, 4u);
    const keel_gpu_dspark_window before = session_->graph.dspark_cache;
    engine_->dspark_enabled = false;
    EXPECT_EQ(prepare(), "");
    EXPECT_EQ(session_->dspark.length, 0u);
    EXPECT_FALSE(session_->dspark.valid);
    EXPECT_EQ(session_->graph.dspark_cache.rows, before.rows);
    engine_->dspark_enabled = true;
}


// The stage computations against the float64 reference: every value the
// GPU leaves for the next phase (the seed, the stage caches' rows of the
// past positions and of the block, the head rows and their logits) within
// this share of the reference's root mean square, as a root mean square of
// the differences. The bound covers the products' rounding and the FP8 and
// half-precision rounding steps landing on the other side of a boundary for
// a few values.
constexpr double kStageBound = 0.02;

std::vector<std::int64_t> shapeOf(const keel_tensor* t) {
    std::vector<std::int64_t> shape;
    for (u32 d = t->n_dims; d-- > 0;) shape.push_back(static_cast<std::int64_t>(t->dims[d]));
    return shape;
}

// Root mean square of got - want over that of want.
double relativeError(const std::vector<float>& got, const std::vector<double>& want) {
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        diff += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
    }
    return norm > 0 ? std::sqrt(diff / norm) : INFINITY;
}

class DsparkStages : public DsparkPrepare {
protected:
    void SetUp() override { open({}, 8); }
    void add(fixtures::SafetensorsWriter& w, const keel_model* model, const std::string& name, const keel_tensor* t) {
        ASSERT_NE(t, nullptr) << name;
        w.addF32(name, shapeOf(t), keel_test::ggmlToFloat(t->type, model->base + t->offset, static_cast<std::int64_t>(t->n_elements)));
    }
    // The values of the last preparation, after the token at pos(), with a
    // window of `rows` rows from `start`, against the reference's.
    void expectFollowsReference(u32 start, u32 rows) {
        const keel_model_variant& v = keel_active_variant;
        const keel_gpu_graph& g = session_->graph;
        const dspark_weights& dw = engine_->dspark;
        const u32 E = v.n_embd, D = v.head_dim, B = dw.block_size, T = dw.target_layer_count, S = dw.stage_count, V = v.n_vocab;
        const u32 pos = this->pos(), C = g.dspark_cache.capacity;
        ASSERT_EQ(g.dspark_cache.start, start);
        ASSERT_EQ(g.dspark_cache.rows, rows);
        fixtures::SafetensorsWriter w;
        w.addF32("params", {15},
                 {v.rms_eps, v.hc_eps, static_cast<float>(v.n_sinkhorn_iter), static_cast<float>(v.n_expert_used), v.expert_weight_scale,
                  v.swiglu_clamp, v.rope_freq_base, static_cast<float>(v.n_rot), static_cast<float>(v.n_head),
                  static_cast<float>(v.n_out_group), static_cast<float>(pos), static_cast<float>(start), static_cast<float>(rows),
                  static_cast<float>(B), static_cast<float>(S)});
        w.addF32("current_rows", {T, E}, keel_gpu_test::read_floats(g.dspark.current_rows, 0, u64{T} * E));
        std::vector<float> batch;
        for (u32 t = 0; rows != 0 && t < T; ++t) {
            const std::vector<float> slot = keel_gpu_test::read_floats(g.dspark.batch_rows, u64{t} * g.dspark.row_capacity * E, u64{rows} * E);
            batch.insert(batch.end(), slot.begin(), slot.end());
        }
        if (rows != 0) w.addF32("batch_rows", {T, rows, E}, batch);
        std::vector<std::int32_t> tokens(B, static_cast<std::int32_t>(dw.noise_token_id));
        tokens[0] = last();
        std::vector<float> embedded;
        const keel_tensor* table = engine_->weights.token_embd;
        for (std::int32_t id : tokens) {
            const std::vector<float> row = keel_test::ggmlToFloat(table->type, engine_->model.base + table->offset + u64{static_cast<u32>(id)} * E * 2, E);
            embedded.insert(embedded.end(), row.begin(), row.end());
        }
        ASSERT_EQ(table->type, 1u);  // F16 rows of E values
        w.addI32("draft_tokens", {B}, tokens);
        w.addF32("draft_embedded", {B, E}, embedded);
        const keel_model* support = &engine_->support;
        add(w, support, "main_proj", dw.stages[0].main_proj);
        add(w, support, "main_norm", dw.stages[0].main_norm);
        const dspark_stage_weights& last = dw.stages[S - 1];
        for (const auto& [name, t] : {std::pair<const char*, const keel_tensor*>{"hc_head_fn", last.hc_head_fn},
                                      {"hc_head_scale", last.hc_head_scale}, {"hc_head_base", last.hc_head_base}, {"norm", last.norm}})
            add(w, support, name, t);
        add(w, &engine_->model, "output", engine_->weights.output);
        for (u32 s = 0; s < S; ++s) {
            const keel_layer_weights& l = dw.stages[s].layer;
            const std::string p = "S" + std::to_string(s) + ".";
            const std::pair<const char*, const keel_tensor*> tensors[] = {
                {"hc_attn_fn", l.hc_attn_fn},       {"hc_attn_scale", l.hc_attn_scale}, {"hc_attn_base", l.hc_attn_base},
                {"attn_norm", l.attn_norm},         {"attn_q_a", l.attn_q_a},           {"attn_q_a_norm", l.attn_q_a_norm},
                {"attn_q_b", l.attn_q_b},           {"attn_kv", l.attn_kv},             {"attn_kv_a_norm", l.attn_kv_a_norm},
                {"attn_sinks", l.attn_sinks},       {"attn_output_a", l.attn_output_a}, {"attn_output_b", l.attn_output_b},
                {"hc_ffn_fn", l.hc_ffn_fn},         {"hc_ffn_scale", l.hc_ffn_scale},   {"hc_ffn_base", l.hc_ffn_base},
                {"ffn_norm", l.ffn_norm},           {"gate_inp", l.ffn_gate_inp},       {"probs_b", l.exp_probs_b},
                {"gate_exps", l.ffn_gate_exps},     {"up_exps", l.ffn_up_exps},         {"down_exps", l.ffn_down_exps},
                {"gate_sh", l.ffn_gate_shexp},      {"up_sh", l.ffn_up_shexp},          {"down_sh", l.ffn_down_shexp},
            };
            for (const auto& [name, t] : tensors)
                if (t != nullptr) add(w, support, p + name, t);
            if (const keel_tensor* hash = l.ffn_gate_tid2eid; hash != nullptr) {
                const auto* ids = reinterpret_cast<const std::int32_t*>(support->base + hash->offset);
                w.addI32(p + "tid2eid", shapeOf(hash), {ids, ids + hash->n_elements});
            }
        }
        const std::filesystem::path in = home_.path() / "stages_in.safetensors", out = home_.path() / "stages_out.f64";
        w.write(in);
        const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/keel/dspark_stages_reference.py " +
                                    in.string() + " " + out.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream file(out, std::ios::binary);
        auto next = [&](u64 n) {
            std::vector<double> values(n);
            file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(n * 8));
            return values;
        };
        // The ring rows of positions first .. first + n - 1 of stage s.
        auto ring = [&](u32 s, u32 first, u32 n) {
            std::vector<float> values;
            for (u32 p = first; p < first + n; ++p) {
                const std::vector<float> row = keel_gpu_test::read_floats(g.dspark.stage_caches[s], u64{p % C} * D, D);
                values.insert(values.end(), row.begin(), row.end());
            }
            return values;
        };
        struct Compared {
            std::string what;
            std::vector<float> got;
            std::vector<double> want;
        };
        std::vector<Compared> compared;
        compared.push_back({"seed", keel_gpu_test::read_floats(g.dspark.seed_row, 0, E), next(E)});
        for (u32 s = 0; rows != 0 && s < S; ++s)
            compared.push_back({"past rows of stage " + std::to_string(s), ring(s, start, rows), next(u64{rows} * D)});
        for (u32 s = 0; s < S; ++s)
            compared.push_back({"block rows of stage " + std::to_string(s), ring(s, pos, B + 1), next(u64{B + 1} * D)});
        compared.push_back({"head rows", keel_gpu_test::read_floats(g.workspace.batch_ffn_norm, 0, u64{B} * E), next(u64{B} * E)});
        compared.push_back({"logits", keel_gpu_test::read_floats(g.verify_logits, 0, u64{B} * V), next(u64{B} * V)});
        ASSERT_TRUE(file.good()) << "the reference wrote too little";
        for (const Compared& c : compared) {
            const double error = relativeError(c.got, c.want);
            EXPECT_LE(error, kStageBound) << c.what;
            std::printf("%s: relative error %.2e\n", c.what.c_str(), error);
        }
    }
};

TEST_F(DsparkStages, TheSeedCachesBlockPassHeadAndLogitsFollowTheReference) {
    // Chunks 0 .. 7 and 8 .. 9: the window takes positions 8 and 9, the
    // block follows the token at 10.
    prefillAndDecode({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15);
    engine_->dspark_confidence = 1e-6f;
    prepare();
    ASSERT_EQ(session_->dspark.length, 4u);
    expectFollowsReference(8, 2);
    // A plain decode since: the window is emptied and the block attends
    // only to its own rows.
    char error[256] = {};
    ASSERT_EQ(keel_session_eval(session_, 16, error, sizeof error), 0) << error;
    prepare();
    ASSERT_EQ(session_->dspark.length, 4u);
    expectFollowsReference(0, 0);
}


// A block of one token: the stage input is the seed and the anchor, and
// the anchor's one query sees the window and both rows.
class DsparkStagesBlock1 : public DsparkStages {
protected:
    void SetUp() override {
        fixtures::KeelDsparkSpec spec;
        spec.blockSize = 1;
        open(spec, 8);
    }
};

TEST_F(DsparkStagesBlock1, OneDraftTokenFollowsTheReference) {
    prefillAndDecode({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15);
    engine_->dspark_confidence = 1e-6f;
    prepare();
    ASSERT_EQ(session_->dspark.length, 1u);
    expectFollowsReference(8, 2);
}

// The DSpark step over drafts set by hand from plain greedy decoding: a
// whole draft kept, a draft cut at its first wrong token and replayed, a
// first token the target does not choose, an end token inside the draft,
// and no room left in the context. The step is about drafts and their
// verification, not the attention's widths: the files are narrow.
class DsparkStep : public DsparkPrepare {
protected:
    void SetUp() override {
        narrow_ = true;
        open();
        withSwitches([](base::Switches& s) { s.keel_dspark_spec_log = true; });
    }
    // Plain greedy decoding of `count` tokens after the prompt and 11, then
    // the same prompt again with 11 committed.
    void greedyDecode(int count) {
        prefillAndDecode(kPrompt, 11);
        greedy_.push_back(11);
        char error[256] = {};
        for (int i = 0; i < count; ++i) {
            const std::int32_t next = keel_logits_argmax(session_->logits, keel_active_variant.n_vocab);
            margins_.push_back(topGap(session_->logits));
            greedy_.push_back(next);
            ASSERT_EQ(keel_session_eval(session_, next, error, sizeof error), 0) << error;
        }
        // The same prompt again, and its first token committed.
        prefillAndDecode(kPrompt, 11);
    }
    // The gap between the best and second-best logit.
    static float topGap(const float* logits) {
        const u32 V = keel_active_variant.n_vocab;
        float best = -INFINITY, second = -INFINITY;
        for (u32 i = 0; i < V; ++i) {
            if (logits[i] > best) {
                second = best;
                best = logits[i];
            } else if (logits[i] > second) {
                second = logits[i];
            }
        }
        return best - second;
    }
    void setDraft(const std::vector<std::int32_t>& tokens) {
        keel_dspark_draft& d = session_->dspark;
        for (std::size_t i = 0; i < tokens.size(); ++i) d.tokens[i] = tokens[i];
        d.length = static_cast<u32>(tokens.size());
        d.valid = 1;
    }
    // One step; its result, with its log in *log.
    std::int32_t step(std::string* log, std::int32_t max_tokens = 16, std::int32_t eos = -1) {
        out_.assign(17, -7);
        out_[0] = last();
        char error[256] = {};
        std::int32_t n = 0;
        *log = stderrOf([&] { n = keel_session_eval_dspark_speculative_argmax(session_, max_tokens, eos, out_.data(), 17, error, sizeof error); });
        EXPECT_NE(n, -1) << error;
        return n;
    }
    std::vector<std::int32_t> held() const { return {session_->tokens.items, session_->tokens.items + session_->tokens.length}; }
    // The prompt and greedy tokens 0 .. count - 1.
    std::vector<std::int32_t> greedyTimeline(std::size_t count) const {
        std::vector<std::int32_t> t = kPrompt;
        t.insert(t.end(), greedy_.begin(), greedy_.begin() + static_cast<std::ptrdiff_t>(count));
        return t;
    }
    static constexpr int kSpeculated = 48;
    // From the prompt, kSpeculated + 1 tokens through the speculative entry
    // (statistics on), the first of them 11; each step's result in *steps.
    std::vector<std::int32_t> speculate(std::string* log, std::vector<std::int32_t>* steps) {
        withSwitches([](base::Switches& s) {
            s.keel_dspark_spec_log = true;
            s.keel_dspark_stats = "1";
        });
        keel_tokens tokens{};
        for (std::int32_t t : kPrompt) keel_tokens_push(&tokens, t);
        char error[256] = {};
        stderrOf([&] { EXPECT_EQ(keel_session_sync(session_, &tokens, error, sizeof error), 0) << error; });
        keel_tokens_free(&tokens);
        std::vector<std::int32_t> produced = {11};
        *log += stderrOf([&] { EXPECT_EQ(keel_session_eval(session_, 11, error, sizeof error), 0) << error; });
        std::int32_t out[17];
        while (static_cast<int>(produced.size()) < kSpeculated + 1) {
            const std::int32_t token = keel_logits_argmax(session_->logits, keel_active_variant.n_vocab);
            const int left = kSpeculated + 1 - static_cast<int>(produced.size());
            std::int32_t n = 0;
            *log += stderrOf([&] { n = keel_session_eval_speculative_argmax(session_, token, left, -1, out, 17, error, sizeof error); });
            steps->push_back(n);
            if (n < 1) {
                ADD_FAILURE() << error << "\n" << *log;
                break;
            }
            produced.insert(produced.end(), out, out + n);
        }
        produced.resize(std::min<std::size_t>(produced.size(), kSpeculated + 1));
        return produced;
    }
    std::vector<std::int32_t> greedy_;
    std::vector<float> margins_;  // margins_[i]: the top-two gap where greedy_[i + 1] was chosen
    std::vector<std::int32_t> out_;
};

TEST_F(DsparkStep, WholeAndCutDraftsCommitPlainGreedyTokens) {
    greedyDecode(8);
    const auto& g = greedy_;
    // Batched verification may differ from plain decoding in the last bits:
    // the tokens are compared where the plain choice was clear.
    for (std::size_t i = 0; i < 8; ++i) ASSERT_GT(margins_[i], 1e-3f) << "greedy token " << i + 1 << " is nearly a tie";
    std::string log;
    setDraft({g[1], g[2], g[3], g[4]});
    EXPECT_EQ(step(&log), 5) << log;
    EXPECT_NE(log.find("keel: DSpark spec accept drafted=4 accepted=5\n"), std::string::npos) << log;
    EXPECT_EQ(std::vector<std::int32_t>(out_.begin(), out_.begin() + 5), std::vector<std::int32_t>(g.begin(), g.begin() + 5));
    EXPECT_EQ(held(), greedyTimeline(5));
    EXPECT_EQ(keel_logits_argmax(session_->logits, keel_active_variant.n_vocab), g[5]);
    EXPECT_TRUE(session_->valid);
    EXPECT_FALSE(session_->dspark.valid);

    // From the state the verifier left, a draft whose fourth token the
    // target rejects: the first three are replayed.
    const std::int32_t wrong = (g[8] + 1) % static_cast<std::int32_t>(keel_active_variant.n_vocab);
    setDraft({g[5], g[6], g[7], wrong});
    EXPECT_EQ(step(&log), 4) << log;
    EXPECT_NE(log.find("keel: DSpark spec partial drafted=4 verified=3 accepted=4\n"), std::string::npos) << log;
    EXPECT_EQ(std::vector<std::int32_t>(out_.begin() + 1, out_.begin() + 4), std::vector<std::int32_t>(g.begin() + 5, g.begin() + 8));
    EXPECT_EQ(held(), greedyTimeline(8));
    EXPECT_EQ(keel_logits_argmax(session_->logits, keel_active_variant.n_vocab), g[8]);
    EXPECT_EQ(session_->graph.dspark.checkpoint, static_cast<u32>(held().size()));
}

TEST_F(DsparkStep, DraftsThatNeverReachTheTarget) {
    greedyDecode(2);
    const auto& g = greedy_;
    const std::vector<std::int32_t> before = held();
    const std::int32_t wrong = (g[1] + 1) % static_cast<std::int32_t>(keel_active_variant.n_vocab);
    const struct {
        const char* name;
        std::vector<std::int32_t> draft;
        std::int32_t max_tokens;
        const char* line;
    } cases[] = {
        {"a first token the target does not choose", {wrong, g[2]}, 16, "miss first draft="},
        {"no draft", {}, 16, "skip no-draft"},
        {"a draft token outside the vocabulary", {g[1], -3}, 16, "skip invalid-draft index=1 token=-3"},
        {"one token allowed", {g[1], g[2]}, 1, "skip no-room"},
    };
    for (const auto& c : cases) {
        std::string log;
        setDraft(c.draft);
        EXPECT_EQ(step(&log, c.max_tokens), 1) << c.name;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(held(), before) << c.name;
        EXPECT_FALSE(session_->dspark.valid) << c.name;
    }
    // The context's last position: no room either.
    const u32 ctx = session_->ctx;
    session_->ctx = static_cast<u32>(before.size()) + 1;
    std::string log;
    setDraft({g[1], g[2]});
    EXPECT_EQ(step(&log), 1);
    EXPECT_NE(log.find("skip no-room"), std::string::npos) << log;
    session_->ctx = ctx;
}

TEST_F(DsparkStep, AnEndTokenInsideTheDraftEndsTheOutput) {
    greedyDecode(4);
    const auto& g = greedy_;
    for (std::size_t i = 0; i < 4; ++i) ASSERT_GT(margins_[i], 1e-3f) << "greedy token " << i + 1 << " is nearly a tie";
    std::string log;
    // Verified whole: all three tokens are held, the output stops at the end token.
    setDraft({g[1], g[2], g[3]});
    EXPECT_EQ(step(&log, 16, g[2]), 3) << log;
    EXPECT_NE(log.find("accept drafted=3 accepted=3"), std::string::npos) << log;
    EXPECT_EQ(std::vector<std::int32_t>(out_.begin() + 1, out_.begin() + 4), (std::vector<std::int32_t>{g[1], g[2], -7}));
    EXPECT_EQ(held(), greedyTimeline(4));
    // Cut after the end token: the replay stops there.
    prefillAndDecode(kPrompt, 11);
    const std::int32_t wrong = (g[4] + 1) % static_cast<std::int32_t>(keel_active_variant.n_vocab);
    setDraft({g[1], g[2], g[3], wrong});
    EXPECT_EQ(step(&log, 16, g[2]), 3) << log;
    EXPECT_NE(log.find("partial drafted=4 verified=3 accepted=3"), std::string::npos) << log;
    EXPECT_EQ(held(), greedyTimeline(3));
}

TEST_F(DsparkStep, AFailedRollbackEndsTheStepWithTheTimelineDropped) {
    greedyDecode(4);
    const auto& g = greedy_;
    const std::int32_t wrong = (g[4] + 1) % static_cast<std::int32_t>(keel_active_variant.n_vocab);
    setDraft({g[1], g[2], g[3], wrong});
    keel_spec_frontier_fail_next_restore_for_testing();
    out_.assign(17, -7);
    char error[256] = {};
    std::int32_t n = 0;
    stderrOf([&] { n = keel_session_eval_dspark_speculative_argmax(session_, 16, -1, out_.data(), 17, error, sizeof error); });
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(error, "DSpark verifier rollback failed");
    EXPECT_FALSE(session_->valid);
    EXPECT_FALSE(session_->dspark.valid);
    EXPECT_EQ(held(), greedyTimeline(1));
}

// The release line under KEEL_DSPARK_STATS: "00" is on, "0" off.
TEST_F(DsparkStep, TheStatisticsLineAtReleaseCountsEachOutcome) {
    greedyDecode(4);
    const auto& g = greedy_;
    for (std::size_t i = 0; i < 4; ++i) ASSERT_GT(margins_[i], 1e-3f) << "greedy token " << i + 1 << " is nearly a tie";
    const struct {
        const char* value;
        bool printed;
    } cases[] = {{"00", true}, {"0", false}};
    for (const auto& c : cases) {
        withSwitches([&](base::Switches& s) { s.keel_dspark_stats = c.value; });
        session_->dspark_stats = {};
        prefillAndDecode(kPrompt, 11);
        prepare();
        std::string log;
        setDraft({g[1], g[2], g[3]});
        ASSERT_EQ(step(&log), 4) << log;
        setDraft({(g[4] + 1) % static_cast<std::int32_t>(keel_active_variant.n_vocab)});
        ASSERT_EQ(step(&log), 1) << log;
        setDraft({});
        ASSERT_EQ(step(&log), 1) << log;
        const std::string released = stderrOf([&] { keel_session_free(session_); });
        session_ = nullptr;
        const std::size_t at = released.find("keel: DSpark stats ");
        ASSERT_EQ(at != std::string::npos, c.printed) << c.value << "\n" << released;
        if (c.printed) {
            const std::string line = released.substr(at, released.find('\n', at) - at);
            const struct {
                const char* name;
                const char* value;
            } fields[] = {{"cycles", "3"},         {"first_tokens", "3"}, {"proposed", "4"},        {"accepted_draft", "3"},
                          {"accept_rate", "75.00%"}, {"avg_accept", "1.000"}, {"full", "1"},         {"partial", "0"},
                          {"miss_first", "1"},     {"no_draft", "1"},     {"errors", "0"},          {"draft_len_hist", "1:1,3:1"},
                          {"accepted_len_hist", "0:2,3:1"}};
            for (const auto& f : fields) EXPECT_EQ(field(line, f.name), f.value) << f.name << "\n" << line;
            EXPECT_NE(field(line, "propose"), "0.000") << line;
            EXPECT_NE(field(line, "verify"), "0.000") << line;
            EXPECT_NE(field(line, "target"), "0.000") << line;
        }
        stderrOf([&] { ASSERT_EQ(keel_session_create(&session_, engine_, 256), 0); });
    }
}

// 48 tokens through the public speculative entry: the decode of each step's
// token prepares the draft, the step verifies it, the last steps are tail
// skips; the tokens are plain greedy decoding's.
TEST_F(DsparkStep, FortyEightTokensThroughTheSpeculativeEntryArePlainGreedyDecoding) {
    greedyDecode(kSpeculated);
    for (int i = 0; i < kSpeculated; ++i) ASSERT_GT(margins_[i], 1e-3f) << "greedy token " << i + 1 << " is nearly a tie";
    std::string log;
    std::vector<std::int32_t> steps;
    EXPECT_EQ(speculate(&log, &steps), greedy_);
    EXPECT_NE(log.find("keel: DSpark spec enter"), std::string::npos) << log;
    EXPECT_NE(log.find("keel: DSpark scheduler tail skip max=9 min=10"), std::string::npos) << log;
    EXPECT_GT(session_->dspark_stats.tail_skips, 0u);
    EXPECT_GT(session_->dspark_stats.cycles, 0u);
}

class DsparkEchoStep : public DsparkStep {
protected:
    void SetUp() override {
        echo_ = true;
        DsparkStep::SetUp();
    }
};

// On the echo file every draft is kept: each step before the tail commits
// the token and its four drafts.
TEST_F(DsparkEchoStep, FortyEightTokensKeepEveryDraftAndArePlainGreedyDecoding) {
    greedyDecode(kSpeculated);
    std::string log;
    std::vector<std::int32_t> steps;
    EXPECT_EQ(speculate(&log, &steps), greedy_);
    // A step either had no draft (a scheduler pause or a tail skip) or kept
    // all four drafts.
    for (std::int32_t n : steps) EXPECT_TRUE(n == 1 || n == 5) << n << "\n" << log;
    const keel_dspark_stats& st = session_->dspark_stats;
    EXPECT_EQ(st.partial + st.miss_first + st.verifier_unavailable + st.errors, 0u) << log;
    EXPECT_EQ(st.accepted_draft, st.proposed) << log;
    EXPECT_EQ(st.accepted_draft, 4 * st.full) << log;
    EXPECT_GE(st.full, 5u) << log;
}

}  // namespace gpu_dspark_prepare_test
