// The MTP speculative step of a GPU session on lavapipe, against plain
// greedy decoding on the same device: the tiny Q4_K file (its head follows
// the input token, its layers stir it) and its echo form (zero block
// outputs: each token's successor is the next id), with the MTP file that
// drafts that successor, or the seeded MTP file that mostly misses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_mtp_test {

using keel_test::stderrOf;
using u32 = std::uint32_t;

constexpr int kChildSeconds = 300;
constexpr int kCtx = 96;
constexpr int kTokens = 48;
constexpr int kOutCap = 17;

enum class Support { echo, seeded };

using Gpu = keel_gpu_child::SupportGpu;

// A target file and the geometry it was written at (its MTP files take it).
struct Target {
    const std::string& file;
    fixtures::KeelDsv4Geometry geometry;
};

// The Q4_K file and the echo file with a narrow attention (8 heads, a
// 128-row output): the tests are about drafting and verifying, not about
// those widths.
Target stirred() { return {keel_test::narrowDsv4K64Q4kFile(), fixtures::withNarrowAttention(fixtures::keelTinyDsv4K64Geometry(true))}; }
Target echo() { return {keel_test::narrowHeadsDsv4EchoFile(), fixtures::withNarrowAttention(fixtures::keelTinyDsv4EchoGeometry())}; }

// Runs `body` in a child with validation on, over a session of `target`
// opened with an MTP support file beside it (4 drafts, margin 3);
// `raw_cap` (or null) sets the ring override.
void in_mtp_child(const Target& target, Support support, const std::function<void(Gpu&)>& body, const char* raw_cap = nullptr) {
    keel_engine_options o{};
    o.model_path = target.file.c_str();
    o.mtp_draft_tokens = 4;
    o.mtp_min_margin = 3.0f;
    const auto write_support = [support, &target](const std::string& path) {
        if (support == Support::echo) {
            fixtures::writeKeelSupportMtpEcho(path, target.geometry);
        } else {
            fixtures::writeKeelSupportMtp(path, target.geometry, fixtures::KeelData::seeded);
        }
    };
    const auto four_drafts = [](const keel_engine* engine) { return keel_engine_mtp_draft_tokens(engine) == 4; };
    keel_gpu_child::in_support_child(o, write_support, four_drafts, kCtx, kChildSeconds, raw_cap, body);
}

const std::vector<std::int32_t> kPrompt = {40, 41, 7, 90, 13};

void sync_prompt(keel_session* s) {
    const keel_tokens prompt{const_cast<std::int32_t*>(kPrompt.data()), static_cast<std::int32_t>(kPrompt.size()),
                             static_cast<std::int32_t>(kPrompt.size())};
    char err[256] = {};
    ASSERT_EQ(keel_session_sync(s, &prompt, err, sizeof err), 0) << err;
}

std::vector<float> logits_of(const keel_session* s) { return {s->logits, s->logits + keel_active_variant.n_vocab}; }

// The largest difference the batch layers leave in a row of logits beside
// the decode layers' (the verifier's bound), as a share of the row's scale.
constexpr double kBatchBound = 1e-2;

double scale_of(const std::vector<float>& v) {
    double m = 0.0;
    for (float x : v) m = std::fmax(m, std::fabs(static_cast<double>(x)));
    return m;
}

double top_two_gap(const std::vector<float>& v) {
    std::vector<float> sorted(v);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
    return static_cast<double>(sorted[0]) - sorted[1];
}

// Plain greedy decoding from the prompt: the tokens and the logits after each.
struct Greedy {
    std::vector<std::int32_t> tokens;
    std::vector<std::vector<float>> logits;  // logits[i]: after tokens[i]
};

Greedy plain_greedy(keel_session* s, int n) {
    sync_prompt(s);
    Greedy r;
    char err[256] = {};
    for (int i = 0; i < n; ++i) {
        const std::int32_t t = keel_session_argmax(s);
        r.tokens.push_back(t);
        EXPECT_EQ(keel_session_eval(s, t, err, sizeof err), 0) << err;
        r.logits.push_back(logits_of(s));
    }
    return r;
}

// Every greedy choice, the prompt's included, clears the batch layers'
// bound, so the batched verifier must pick the same tokens.
void expect_gaps_clear_the_bound(keel_session* s, const Greedy& ref) {
    sync_prompt(s);
    std::vector<std::vector<float>> rows{logits_of(s)};
    rows.insert(rows.end(), ref.logits.begin(), ref.logits.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_GT(top_two_gap(rows[i]), 2 * kBatchBound * scale_of(rows[i])) << "step " << i;
}

struct SpecRun {
    std::vector<std::int32_t> tokens;
    std::vector<int> results;
};

// Speculative steps from the prompt until n tokens are out.
SpecRun speculative(keel_session* s, int n) {
    sync_prompt(s);
    SpecRun r;
    std::int32_t out[kOutCap];
    char err[256] = {};
    while (static_cast<int>(r.tokens.size()) < n) {
        const int left = n - static_cast<int>(r.tokens.size());
        const int rc = keel_session_eval_speculative_argmax(s, keel_session_argmax(s), left, -1, out, kOutCap, err, sizeof err);
        r.results.push_back(rc);
        if (rc < 1) {
            ADD_FAILURE() << "rc " << rc << " " << err;
            break;
        }
        r.tokens.insert(r.tokens.end(), out, out + rc);
    }
    return r;
}

struct Mode {
    const char* name;
    int tokens;  // the default's run is the long one; lavapipe is slow
    void (*set)(base::Switches&);
};

const Mode kModes[] = {
    {"default", kTokens, [](base::Switches&) {}},
    {"strict", 12, [](base::Switches& s) { s.keel_mtp_strict = true; }},
    {"strict batch verify", 12, [](base::Switches& s) { s.keel_mtp_strict = s.keel_mtp_batch_verify = true; }},
    {"exact replay", 12, [](base::Switches& s) { s.keel_mtp_exact_replay = true; }},
    {"force snapshot", 12, [](base::Switches& s) { s.keel_mtp_force_snapshot = true; }},
};

// In every mode the speculative steps give plain greedy decoding's tokens;
// the session holds them, and its logits describe the last.
void expect_greedy_in_every_mode(Gpu& gpu, const Greedy& ref, const std::function<void(const Mode&, const SpecRun&)>& more) {
    for (const Mode& mode : kModes) {
        base::Switches sw = base::switches();
        mode.set(sw);
        base::ScopedSwitches scoped(sw);
        const SpecRun run = speculative(gpu.session, mode.tokens);
        ASSERT_EQ(run.tokens.size(), static_cast<std::size_t>(mode.tokens)) << mode.name;
        EXPECT_EQ(run.tokens, std::vector<std::int32_t>(ref.tokens.begin(), ref.tokens.begin() + mode.tokens)) << mode.name;
        const keel_tokens* held = keel_session_tokens(gpu.session);
        EXPECT_EQ(held->length, static_cast<std::int32_t>(kPrompt.size()) + mode.tokens) << mode.name;
        EXPECT_EQ(keel_session_argmax(gpu.session), keel_logits_argmax(ref.logits[mode.tokens - 1].data(), keel_active_variant.n_vocab))
            << mode.name;
        more(mode, run);
    }
}

// The Q4_K file drafted by the successor MTP file: drafts agree for a while
// and then part ways, so every mode rejects drafts at every depth.
TEST(GpuMtp, FortyEightTokensAreGreedyDecodingsOnTheStirredFile) {
    in_mtp_child(stirred(), Support::echo, [](Gpu& gpu) {
        const Greedy ref = plain_greedy(gpu.session, kTokens);
        expect_gaps_clear_the_bound(gpu.session, ref);
        expect_greedy_in_every_mode(gpu, ref, [](const Mode& mode, const SpecRun& run) {
            if (mode.tokens < kTokens) return;
            const bool partial = std::any_of(run.results.begin(), run.results.end(), [](int rc) { return rc > 1 && rc < 5; });
            EXPECT_TRUE(partial) << testing::PrintToString(run.results);
        });
    });
}

// On the echo file every draft is kept: each step gives 5 tokens until the
// budget's tail, and the logits after a step are plain decoding's after
// its last draft within the batch bound.
TEST(GpuMtp, FortyEightTokensAreGreedyDecodingsOnTheEchoFile) {
    in_mtp_child(echo(), Support::echo, [](Gpu& gpu) {
        const Greedy ref = plain_greedy(gpu.session, kTokens);
        for (int i = 0; i < kTokens; ++i) ASSERT_EQ(ref.tokens[i], ref.tokens[0] + i) << i;
        expect_greedy_in_every_mode(gpu, ref, [&](const Mode& mode, const SpecRun& run) {
            int left = mode.tokens;
            for (std::size_t k = 0; k < run.results.size(); left -= run.results[k], ++k) {
                if (left >= 5) EXPECT_EQ(run.results[k], 5) << mode.name << " step " << k;
            }
        });
        sync_prompt(gpu.session);
        std::int32_t out[kOutCap];
        char err[256] = {};
        ASSERT_EQ(keel_session_eval_speculative_argmax(gpu.session, keel_session_argmax(gpu.session), kTokens, -1, out, kOutCap, err,
                                                       sizeof err),
                  5);
        const std::vector<float> after = logits_of(gpu.session);
        const std::vector<float>& want = ref.logits[4];
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::fmax(worst, std::fabs(static_cast<double>(after[i]) - want[i]));
        EXPECT_LT(worst, kBatchBound * scale_of(want));
        EXPECT_EQ(keel_session_argmax(gpu.session), ref.tokens[5]);
    });
}

struct Step {
    int rc;
    std::vector<std::int32_t> out;
    std::string err, log;
};

// One speculative step with the switches `set` changes.
Step step(keel_session* s, std::int32_t token, int max_tokens, std::int32_t eos, int out_cap, void (*set)(base::Switches&)) {
    base::Switches sw = base::switches();
    sw.keel_mtp_timing = sw.keel_mtp_spec_log = true;
    set(sw);
    base::ScopedSwitches scoped(sw);
    Step r;
    std::int32_t out[kOutCap] = {};
    char err[256] = {};
    r.log = stderrOf([&] { r.rc = keel_session_eval_speculative_argmax(s, token, max_tokens, eos, out, out_cap, err, sizeof err); });
    r.out.assign(out, out + std::max(r.rc, 0));
    r.err = err;
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The step's limits on the echo file, from the prompt: a budget of one
// token, the end token, room for one entry or no context left commit the
// token alone without drafting; two drafts below the margin commit the
// first alone without a verification (a margin that is no number keeps
// the engine's 3.0, a margin of 0 verifies both); a draft equal to the
// end token ends drafting.
TEST(GpuMtp, LimitsMarginAndEndTokenShapeAStepOnTheEchoFile) {
    in_mtp_child(echo(), Support::echo, [](Gpu& gpu) {
        keel_session* s = gpu.session;
        sync_prompt(s);
        const std::int32_t t = keel_session_argmax(s);
        struct Case {
            const char* name;
            int max_tokens;
            std::int32_t eos;
            int out_cap;
            void (*set)(base::Switches&);
            std::vector<std::int32_t> out;
            const char* line;  // in the step's log, or null for none
        };
        const auto none = [](base::Switches&) {};
        const Case cases[] = {
            {"budget of one", 1, -1, kOutCap, none, {t}, nullptr},
            {"end token", 4, t, kOutCap, none, {t}, nullptr},
            {"one entry", 4, -1, 1, none, {t}, nullptr},
            {"margin 1000", 3, -1, kOutCap, [](base::Switches& w) { w.keel_mtp_min_margin = "1000"; }, {t, t + 1},
             "keel: mtp timing margin-skip drafted=2 committed=1 margin="},
            {"margin x", 3, -1, kOutCap, [](base::Switches& w) { w.keel_mtp_min_margin = "x"; }, {t, t + 1}, "threshold=3.000 "},
            {"margin 0", 3, -1, kOutCap, [](base::Switches& w) { w.keel_mtp_min_margin = "0"; }, {t, t + 1, t + 2},
             "keel: mtp timing micro drafted=2 committed=2"},
            {"end draft", 17, t + 2, kOutCap, [](base::Switches& w) { w.keel_mtp_min_margin = "0"; }, {t, t + 1, t + 2},
             "keel: mtp timing micro drafted=2 committed=2"},
        };
        for (const Case& c : cases) {
            sync_prompt(s);
            const u32 ring = gpu.g()->spec_raw_rows;
            const Step r = step(s, t, c.max_tokens, c.eos, c.out_cap, c.set);
            EXPECT_EQ(r.out, c.out) << c.name << " " << r.err << r.log;
            EXPECT_EQ(keel_session_tokens(s)->length, static_cast<std::int32_t>(kPrompt.size() + c.out.size())) << c.name;
            if (c.line != nullptr) EXPECT_TRUE(has(r.log, c.line)) << c.name << " " << r.log;
            if (c.out.size() == 1) EXPECT_EQ(gpu.g()->spec_raw_rows, ring) << c.name;  // no draft step ran
            if (c.out.size() == 2) EXPECT_FALSE(has(r.log, "micro") || has(r.log, "decode2")) << c.name << " " << r.log;
        }
        std::vector<std::int32_t> ids(kCtx - 2);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(10 + i);
        const keel_tokens full{ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
        char err[256] = {};
        ASSERT_EQ(keel_session_sync(s, &full, err, sizeof err), 0) << err;
        const Step last = step(s, keel_session_argmax(s), kTokens, -1, kOutCap, none);
        EXPECT_EQ(last.rc, 1) << last.log;  // the last free position takes the token alone
        EXPECT_EQ(keel_session_tokens(s)->length, kCtx - 1);
    });
}

// The seeded MTP file drafts what the target does not pick: every step
// with room to draft ends at the first draft, and the tokens stay greedy.
TEST(GpuMtp, AWrongFirstDraftCommitsTheTokenAlone) {
    in_mtp_child(stirred(), Support::seeded, [](Gpu& gpu) {
        constexpr int n = 6;
        const Greedy ref = plain_greedy(gpu.session, n);
        sync_prompt(gpu.session);
        std::vector<std::int32_t> got;
        int misses = 0, lone = 0;
        while (static_cast<int>(got.size()) < n) {
            const int left = n - static_cast<int>(got.size());
            const Step r = step(gpu.session, keel_session_argmax(gpu.session), left, -1, kOutCap, [](base::Switches&) {});
            ASSERT_GE(r.rc, 1) << r.err;
            misses += has(r.log, "keel: mtp spec miss first draft=") ? 1 : 0;
            lone += r.rc == 1 && left >= 2 ? 1 : 0;
            got.insert(got.end(), r.out.begin(), r.out.end());
        }
        EXPECT_EQ(got, ref.tokens);
        EXPECT_GT(misses, 0);
        EXPECT_EQ(misses, lone);
    });
}

// With the ring at the window a verification holds one row, so every
// batched verification fails: after a snapshot the step falls back to the
// target's one-by-one decodes and keeps plain decoding's tokens; without
// one (two drafts, the first's state captured instead) the step fails
// with the timeline dropped, and the next sync serves again.
TEST(GpuMtp, AFailedVerificationFallsBackAfterASnapshotAndFailsWithoutOne) {
    in_mtp_child(echo(), Support::echo, [](Gpu& gpu) {
        keel_session* s = gpu.session;
        ASSERT_EQ(gpu.g()->raw_cap, gpu.g()->raw_window);
        const Greedy ref = plain_greedy(s, 6);
        sync_prompt(s);
        const Step fallback = step(s, keel_session_argmax(s), kTokens, -1, kOutCap, [](base::Switches&) {});
        EXPECT_EQ(fallback.out, std::vector<std::int32_t>(ref.tokens.begin(), ref.tokens.begin() + 5)) << fallback.err << fallback.log;
        EXPECT_TRUE(has(fallback.log, "keel: mtp spec micro verifier failed, falling back to sequential")) << fallback.log;
        EXPECT_TRUE(has(fallback.log, "keel: mtp spec seq accept drafted=4 accepted=5")) << fallback.log;
        EXPECT_EQ(keel_session_argmax(s), ref.tokens[5]);
        EXPECT_EQ(s->valid, 1);

        sync_prompt(s);
        const Step failed = step(s, keel_session_argmax(s), 3, -1, kOutCap, [](base::Switches& w) { w.keel_mtp_min_margin = "0"; });
        EXPECT_EQ(failed.rc, -1) << failed.log;
        EXPECT_EQ(failed.err, "MTP verifier failed");
        EXPECT_EQ(s->valid, 0);
        EXPECT_EQ(keel_session_tokens(s)->length, static_cast<std::int32_t>(kPrompt.size() + 1));

        sync_prompt(s);
        const Step served = step(s, keel_session_argmax(s), 1, -1, kOutCap, [](base::Switches&) {});
        EXPECT_EQ(served.out, std::vector<std::int32_t>{ref.tokens[0]}) << served.err;
        EXPECT_EQ(keel_session_argmax(s), ref.tokens[1]);
    }, "8");
}

}  // namespace gpu_mtp_test
