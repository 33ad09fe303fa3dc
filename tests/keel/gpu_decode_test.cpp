// The GPU decode of whole tokens on lavapipe: the split layer the switch
// picks, the power pacing, a token's command-buffer structure, a decode
// that makes nothing on the GPU after its first token, the failures a step
// reports and recovers from, and keel.h's GPU session against keel's CPU
// session over a 300-token prompt and 16 greedy steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"
#include "gpu_child_session.h"

namespace gpu_decode_test {

using keel_test::stderrOf;
using namespace keel_gpu_child;

// The GPU engine at `power` on the Q4_K copy of the top-k 64 file with a
// narrow attention: a token's batches, what a decode makes, the pacing and
// a failed step's recovery do not rest on Flash's attention widths (the
// end-to-end test against keel's CPU keeps the file the CPU path takes).
void in_decode_child(const std::function<void(keel_engine*)>& body, std::int32_t power = 100) {
    in_gpu_child(body, power, 0, keel_test::narrowDsv4K64Q4kFile());
}

TEST(GpuDecodeSplit, TheSwitchPicksTheFlushLayerWhenItIsANumberUpToTheLayerCount) {
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant.n_layer = 43;
    struct Case {
        const char* text;
        std::uint32_t layers;
    };
    const Case cases[] = {{nullptr, 4}, {"", 4}, {"0", 0}, {"abc", 4}, {"7x", 7}, {"43", 43}, {"44", 4}, {"99", 4}, {"-1", 4}};
    for (const Case& c : cases) {
        base::Switches s = base::switches();
        s.keel_metal_graph_token_split_layers = c.text ? std::optional<std::string>(c.text) : std::nullopt;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(keel_gpu_graph_token_split_after_layers(), c.layers) << (c.text ? c.text : "unset");
    }
    keel_active_variant = saved;
}

std::vector<double> g_sleeps;
void record_sleep(const timespec* t) { g_sleeps.push_back(static_cast<double>(t->tv_sec) + 1e-9 * static_cast<double>(t->tv_nsec)); }

TEST(GpuDecodePower, PacingSleepsTheLimitsShareOfTheSmoothedStep) {
    keel_gpu_set_power_sleep_for_testing(record_sleep);
    struct Case {
        std::int32_t percent;
        std::vector<double> steps, sleeps;
    };
    const Case cases[] = {
        {50, {0.02, 0.02, 0.02}, {0.02, 0.02, 0.02}},
        {50, {0.02, 0.04}, {0.02, 0.0225}},       // 7/8 of the average and 1/8 of the sample
        {25, {0.01, 0.0, -1.0}, {0.03, 0.03, 0.03}},  // a sample of 0 or below keeps the average
        {50, {NAN, 0.02}, {0.02}},                 // nothing to sleep before a valid sample
        {0, {0.02}, {}},
        {100, {0.02}, {}},
    };
    for (const Case& c : cases) {
        keel_gpu_graph g{};
        g.power_percent = c.percent;
        g_sleeps.clear();
        for (double step : c.steps) keel_gpu_graph_power_note_decode_token(&g, step);
        ASSERT_EQ(g_sleeps.size(), c.sleeps.size()) << c.percent;
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_NEAR(g_sleeps[i], c.sleeps[i], 1e-9) << c.percent << " " << i;
    }
    keel_gpu_set_power_sleep_for_testing(nullptr);
}

std::vector<std::int32_t> prompt_of(std::size_t n) { return keel_test::promptOf(n, 7); }

// Encodes one token at `pos` into a fresh batch; the command buffers the
// token took and the dispatches in its last one.
struct Encoded {
    std::uint64_t buffers, last_dispatches;
};
Encoded encode_token(keel_session* s, std::uint32_t pos, bool want_logits) {
    const keel_engine* e = s->engine;
    EXPECT_TRUE(keel_gpu_begin_commands());
    const std::uint64_t first = keel_gpu_recording_serial();
    EXPECT_TRUE(keel_gpu_graph_encode_token(&s->graph, {e->model.base, e->model.size}, &e->weights, 65, pos, want_logits, true));
    int must_commit = 0;
    const Encoded out{keel_gpu_recording_serial() - first + 1, keel_gpu_command_buffer(&must_commit)->dispatch_count()};
    EXPECT_TRUE(keel_gpu_end_commands());
    return out;
}

TEST(GpuDecode, ATokenIsOneBatchFlushedOnceAfterTheSplitLayerAndNullLogitsEncodeNoHead) {
    in_decode_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(eval_all(s, prompt_of(1)));
        struct Case {
            const char* split;
            bool logits;
            std::uint64_t buffers;
        };
        // Split after layer 6 of 6: the second buffer holds only the head.
        const Case cases[] = {{"0", true, 1}, {"abc", true, 2}, {"3x", true, 2}, {"6", true, 2}, {"6", false, 2}};
        std::uint64_t after_4 = 0, after_3 = 0;
        for (const Case& c : cases) {
            base::Switches sw = base::switches();
            sw.keel_metal_graph_token_split_layers = c.split;
            base::ScopedSwitches scoped(sw);
            const Encoded got = encode_token(s, 1, c.logits);
            EXPECT_EQ(got.buffers, c.buffers) << c.split;
            if (std::string(c.split) == "abc") after_4 = got.last_dispatches;
            if (std::string(c.split) == "3x") after_3 = got.last_dispatches;
            if (std::string(c.split) == "6") {
                EXPECT_EQ(got.last_dispatches > 0, c.logits) << "head encoded: " << c.logits;
            }
        }
        // Layers 4 to 6 after a flush at 3, layers 5 and 6 after one at 4.
        EXPECT_GT(after_3, after_4);
        EXPECT_EQ(keel_gpu_pending_count(), 0u);
        keel_session_free(s);
    });
}

// The first GPU session hands its prefill workspace to the engine's holder;
// a later one of no larger chunk aliases it, a larger one is refused, and
// the holder keeps the workspace after its sessions are gone.
TEST(GpuDecode, SessionsShareTheEnginesPrefillWorkspace) {
    in_decode_child([](keel_engine* engine) {
        const std::uint64_t live = keel_gpu_tensor_stats_read().live_bytes;
        keel_session* first = gpu_session(engine, 64);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(engine->prefill_holder, nullptr);
        EXPECT_TRUE(engine->prefill_holder->owns_prefill_workspace);
        EXPECT_FALSE(first->graph.owns_prefill_workspace);
        keel_session* second = gpu_session(engine, 64);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->graph.workspace.batch_hc_cur, engine->prefill_holder->workspace.batch_hc_cur);
        EXPECT_NE(second->graph.hc_cur, first->graph.hc_cur);
        keel_session* larger = nullptr;
        const std::string lines = stderrOf([&] { EXPECT_EQ(keel_session_create(&larger, engine, 128), 1); });
        EXPECT_NE(lines.find("keel: shared prefill workspace is incompatible (capacity 64/128, embedding tier 0/0)\n"), std::string::npos)
            << lines;
        EXPECT_EQ(larger, nullptr);
        keel_session_free(second);
        keel_session_free(first);
        EXPECT_EQ(keel_gpu_tensor_stats_read().live_bytes, live + keel_gpu_graph_prefill_workspace_bytes(engine->prefill_holder));
    });
}

// Lavapipe allocates host memory for every command it records and runs, so
// the host side of this is not visible through it; the GPU side is: no
// tensor, model view or transient buffer is made after the first token.
TEST(GpuDecode, AfterTheFirstTokenEightMoreMakeNothingOnTheGpu) {
    in_decode_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        const keel_gpu_model model{engine->model.base, engine->model.size};
        const std::vector<std::int32_t> tokens = prompt_of(9);  // ratio-4 rows close at 3 and 7
        ASSERT_TRUE(keel_gpu_graph_eval_token(&s->graph, model, &engine->weights, tokens[0], 0, s->logits));
        const keel_gpu_tensor_stats before = keel_gpu_tensor_stats_read();
        const keel_gpu_model_view_stats views = keel_gpu_model_view_stats_read();
        for (std::uint32_t pos = 1; pos < 9; ++pos) {
            ASSERT_TRUE(keel_gpu_graph_eval_token(&s->graph, model, &engine->weights, tokens[pos], pos, s->logits));
            EXPECT_EQ(keel_gpu_transient_count(), 0u) << pos;
        }
        const keel_gpu_tensor_stats after = keel_gpu_tensor_stats_read();
        EXPECT_EQ(after.live_count, before.live_count);
        EXPECT_EQ(after.live_bytes, before.live_bytes);
        EXPECT_EQ(after.peak_bytes, before.peak_bytes);
        EXPECT_EQ(keel_gpu_model_view_stats_read().views, views.views);
        EXPECT_EQ(keel_gpu_model_view_stats_read().exact_entries, views.exact_entries);
        keel_session_free(s);
    });
}

// Power 50 through the engine's option: every step hands its smoothed time
// to the pacing's sleep (the whole of it at 50 %).
TEST(GpuDecode, PowerFiftyHandsTheSmoothedStepTimeToTheSleep) {
    in_decode_child(
        [](keel_engine* engine) {
            keel_session* s = gpu_session(engine);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->graph.power_percent, 50);
            keel_gpu_set_power_sleep_for_testing(record_sleep);
            g_sleeps.clear();
            ASSERT_TRUE(eval_all(s, prompt_of(3)));
            ASSERT_EQ(g_sleeps.size(), 3u);
            EXPECT_GT(g_sleeps.back(), 0.0);
            EXPECT_NEAR(g_sleeps.back(), s->graph.power_step_avg, 1e-9);
            keel_gpu_set_power_sleep_for_testing(nullptr);
            keel_session_free(s);
        },
        50);
}

TEST(GpuDecode, AFailedStepSaysSoSynchronisesAndTheReplayedPromptGivesTheFaultFreeLogits) {
    in_decode_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        const std::vector<std::int32_t> prompt = prompt_of(4);
        char err[256] = {};
        // The prompt by a sync of its first half (one prefill pass) and one
        // that extends it (two decode steps), fault-free.
        keel_tokens half{}, whole{};
        for (std::size_t i = 0; i < prompt.size(); ++i) {
            if (i < prompt.size() / 2) keel_tokens_push(&half, prompt[i]);
            keel_tokens_push(&whole, prompt[i]);
        }
        ASSERT_EQ(keel_session_sync(s, &half, err, sizeof err), 0) << err;
        ASSERT_EQ(keel_session_sync(s, &whole, err, sizeof err), 0) << err;
        const std::vector<float> want = logits_of(s);

        // A lost device at the wait of the third token.
        keel_session_invalidate(s);
        ASSERT_TRUE(eval_all(s, {prompt.begin(), prompt.begin() + 2}));
        keel_gpu_fail_next_wait_for_testing();
        const std::string lines = stderrOf([&] { EXPECT_EQ(keel_session_eval(s, prompt[2], err, sizeof err), 1); });
        EXPECT_STREQ(err, "metal decode failed");
        EXPECT_NE(lines.find("keel: Metal "), std::string::npos) << lines;
        EXPECT_EQ(s->valid, 0);
        EXPECT_EQ(keel_gpu_commands_active(), 0);
        EXPECT_EQ(keel_gpu_pending_count(), 0u);
        // The same syncs again: the first starts from position 0 (the failed
        // step left no checkpoint).
        ASSERT_EQ(keel_session_sync(s, &half, err, sizeof err), 0) << err;
        ASSERT_EQ(keel_session_sync(s, &whole, err, sizeof err), 0) << err;
        EXPECT_EQ(s->tokens.length, 4);
        EXPECT_EQ(logits_of(s), want);
        keel_tokens_free(&half);
        keel_tokens_free(&whole);

        // A head over a vocabulary matrix of a type it does not read.
        keel_tensor q2k = *engine->weights.output;
        q2k.type = 10;
        const keel_tensor* output = engine->weights.output;
        engine->weights.output = &q2k;
        std::memset(err, 0, sizeof err);
        EXPECT_EQ(keel_session_eval(s, 66, err, sizeof err), 1);
        EXPECT_STREQ(err, "metal decode failed");
        EXPECT_EQ(s->valid, 0);
        EXPECT_EQ(keel_gpu_commands_active(), 0);
        engine->weights.output = output;
        keel_session_free(s);
    });
}


// A prompt by keel_session_eval from an empty session, then greedy steps by
// keel_session_argmax over `follow`'s tokens when given (else its own): the
// logits after every position and the greedy picks.
struct Decoded {
    std::vector<std::vector<float>> logits;
    std::vector<std::int32_t> picks;
};
Decoded decode_through_keel_h(keel_engine* engine, const std::vector<std::int32_t>& prompt, std::size_t steps,
                              const std::vector<std::int32_t>* follow) {
    Decoded out;
    keel_session* s = nullptr;
    EXPECT_EQ(keel_session_create(&s, engine, 512), 0);
    if (s == nullptr) return out;
    char err[256] = {};
    const auto eval = [&](std::int32_t token) {
        const bool ok = keel_session_eval(s, token, err, sizeof err) == 0;
        EXPECT_TRUE(ok) << err;
        out.logits.push_back(logits_of(s));
        return ok;
    };
    bool ok = true;
    for (std::size_t i = 0; ok && i < prompt.size(); ++i) ok = eval(prompt[i]);
    for (std::size_t step = 0; ok && step < steps; ++step) {
        out.picks.push_back(keel_session_argmax(s));
        ok = eval(follow != nullptr ? (*follow)[step] : out.picks.back());
    }
    keel_session_free(s);
    return out;
}

float top_gap(const std::vector<float>& logits) {
    std::vector<float> v = logits;
    std::partial_sort(v.begin(), v.begin() + 2, v.end(), std::greater<float>());
    return v[0] - v[1];
}

// The GPU's logits against keel's CPU decode of the same file. Both round
// to FP8 and 8 bits in their own places (the CPU rounds every product's
// input to Q8_0, the GPU's head multiplies in F32), so the two stay within
// this of each other; a greedy step counts only where the CPU's top two lie
// further apart. Measured at most 0.025 on lavapipe over these positions.
constexpr float kDecodeBound = 0.05f;

TEST(GpuDecodeEndToEnd, KeelsGpuSessionFollowsItsCpuSessionOverAPromptAndSixteenGreedySteps) {
    constexpr std::size_t kSteps = 16;
    const std::vector<std::int32_t> prompt = prompt_of(8);
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(
        home.path(),
        [&] {
            keel_gpu_child::use_validated_home(home.path());
            base::ScopedSwitches scoped(base::readSwitches(std::getenv));
            keel_engine* cpu_engine = open_engine(KEEL_BACKEND_CPU);
            if (cpu_engine == nullptr) return 2;
            const Decoded cpu = decode_through_keel_h(cpu_engine, prompt, kSteps, nullptr);
            keel_engine_close(cpu_engine);
            if (cpu.picks.size() != kSteps) return 3;
            // The prompt is one whose greedy steps tell tokens apart.
            std::size_t counted = 0;
            for (std::size_t step = 0; step < kSteps; ++step) counted += top_gap(cpu.logits[prompt.size() - 1 + step]) > kDecodeBound;
            EXPECT_GE(counted, 12u);

            keel_engine* gpu_engine = open_engine(KEEL_BACKEND_METAL);
            if (gpu_engine == nullptr) return 2;
            std::vector<std::int32_t> follow = cpu.picks;
            const Decoded gpu = decode_through_keel_h(gpu_engine, prompt, kSteps, &follow);
            keel_engine_close(gpu_engine);
            EXPECT_EQ(gpu.logits.size(), cpu.logits.size());
            float worst = 0.0f;
            for (std::size_t pos = 0; pos < std::min(gpu.logits.size(), cpu.logits.size()); ++pos) {
                for (std::size_t k = 0; k < cpu.logits[pos].size(); ++k)
                    worst = std::fmax(worst, std::fabs(gpu.logits[pos][k] - cpu.logits[pos][k]));
            }
            EXPECT_LE(worst, kDecodeBound);
            for (std::size_t step = 0; step < gpu.picks.size(); ++step) {
                if (top_gap(cpu.logits[prompt.size() - 1 + step]) > kDecodeBound) {
                    EXPECT_EQ(gpu.picks[step], cpu.picks[step]) << step;
                }
            }
            return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
        },
        kChildSeconds);
    EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace gpu_decode_test
