// Layer slices of DeepSeek-V4 GPU sessions on lavapipe: the model split in
// two halves held by two sessions gives the whole model's bits for a prompt
// and decode steps, the head over hidden rows reads the last of them, a
// whole-model span gives the chunked prefill driver's and the sync's bits,
// an oversized span and failed waits leave the
// timeline as the rules say, and a coordinator holding the first half with
// a keel worker process on the second gives a plain session's logits within
// the 16-bit codec's rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "dist_support.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_for.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_dist_run.h"
#include "keel/keel_engine.h"
#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/shared_spirv_cache.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_layer_slice_test {

using keel_test::stderrOf;
using Ids = std::vector<std::uint32_t>;
using Floats = std::vector<float>;

constexpr int kCtx = 256;
constexpr std::uint32_t kChunk = 64;

// The file of every session here, the coordinator's and the worker's: the
// Q4_K copy of the top-k 64 file with a narrow attention (the slices' bits
// and the rows handed between them do not rest on Flash's attention widths).
const std::string& slice_file() { return keel_test::narrowDsv4K64Q4kFile(); }

// The GPU engine on slice_file() with prefill chunks of kChunk, in a child
// process with validation on.
void in_gpu_child(const std::function<void(keel_engine*)>& body) { keel_gpu_child::in_gpu_child(body, 100, kChunk, slice_file()); }

keel_session* gpu_session(keel_engine* engine) { return keel_gpu_child::gpu_session(engine, kCtx); }

Ids prompt_of(std::size_t n, std::uint32_t seed = 7) {
    Ids ids;
    for (std::int32_t t : keel_test::promptOf(n, seed)) ids.push_back(static_cast<std::uint32_t>(t));
    return ids;
}

std::uint32_t last_layer() { return keel_active_variant.n_layer - 1; }
std::uint64_t width() { return keel_engine_hidden_f32_values(); }
Floats vocab_floats() { return Floats(keel_active_variant.n_vocab, -1.0f); }

// A span of `ids` at `pos` through first..last; "" or the error text.
std::string span(keel_session* s, const Ids& ids, std::uint32_t pos, std::uint32_t first, std::uint32_t last,
                 const Floats* in, Floats* out, Floats* logits) {
    if (out != nullptr) out->assign(ids.size() * width(), 0.0f);
    char error[256] = {};
    const int rc = keel_session_eval_layer_slice(s, ids.data(), static_cast<std::uint32_t>(ids.size()), pos, first, last,
                                                 in != nullptr ? in->data() : nullptr, out != nullptr ? out->data() : nullptr,
                                                 logits != nullptr ? 1 : 0, logits != nullptr ? logits->data() : nullptr, error,
                                                 sizeof error);
    return rc == 0 ? "" : error;
}

TEST(GpuLayerSlice, TwoHalvesGiveTheWholeModelsBitsAndTheHeadOfThreeRowsIsTheThirds) {
    in_gpu_child([](keel_engine* engine) {
        keel_session* whole = gpu_session(engine);
        keel_session* front = gpu_session(engine);
        keel_session* back = gpu_session(engine);
        ASSERT_TRUE(whole != nullptr && front != nullptr && back != nullptr);
        const Ids prompt = prompt_of(12);  // past the window of 8; ratio-4 rows close at 3, 7 and 11
        const std::uint32_t mid = 2;

        Floats want = vocab_floats(), got = vocab_floats(), rows, out;
        ASSERT_EQ(span(whole, prompt, 0, 0, last_layer(), nullptr, nullptr, &want), "");
        ASSERT_EQ(span(front, prompt, 0, 0, mid, nullptr, &rows, nullptr), "");
        ASSERT_EQ(span(back, prompt, 0, mid + 1, last_layer(), &rows, &out, &got), "");
        EXPECT_EQ(got, want);
        for (keel_session* s : {whole, front, back}) {
            EXPECT_EQ(s->tokens.length, 12);
            EXPECT_EQ(s->valid, 1);
        }

        // The head over the last three rows leaving the model reads the third.
        Floats head = vocab_floats(), first_row = vocab_floats();
        char error[256] = {};
        const float* last_three = out.data() + 9 * width();
        ASSERT_EQ(keel_session_eval_output_head_from_hc(back, last_three, 3, head.data(), error, sizeof error), 0) << error;
        EXPECT_EQ(head, want);
        ASSERT_EQ(keel_session_eval_output_head_from_hc(back, last_three, 1, first_row.data(), error, sizeof error), 0) << error;
        EXPECT_NE(first_row, want);
        EXPECT_EQ(back->tokens.length, 12);

        // Two decode steps: the whole model's token against the halves' rows,
        // the second with each half's batch flushed after its first layer.
        for (std::uint32_t pos = 12; pos < 14; ++pos) {
            base::Switches sw = base::switches();
            if (pos == 13) sw.keel_metal_graph_token_split_layers = "1";
            base::ScopedSwitches scoped(sw);
            const Ids token = {static_cast<std::uint32_t>(keel_logits_argmax(want.data(), keel_active_variant.n_vocab))};
            ASSERT_EQ(span(whole, token, pos, 0, last_layer(), nullptr, nullptr, &want), "");
            ASSERT_EQ(span(front, token, pos, 0, mid, nullptr, &rows, nullptr), "");
            ASSERT_EQ(span(back, token, pos, mid + 1, last_layer(), &rows, nullptr, &got), "");
            EXPECT_EQ(got, want) << pos;
        }
        EXPECT_EQ(back->tokens.length, 14);
        for (keel_session* s : {whole, front, back}) keel_session_free(s);
    });
}

TEST(GpuLayerSlice, ASpanPastTheCapKeepsTheTimelineAndAFailedWaitClearsValidKeepingTheHeldCount) {
    in_gpu_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        const Ids prompt = prompt_of(8);
        Floats first = vocab_floats(), logits = vocab_floats(), rows;
        ASSERT_EQ(span(s, prompt, 0, 0, last_layer(), nullptr, nullptr, &first), "");
        EXPECT_EQ(span(s, prompt_of(65, 3), 8, 0, last_layer(), nullptr, nullptr, &logits),
                  "layer-slice chunk 65 exceeds prefill cap 64");
        EXPECT_EQ(s->tokens.length, 8);
        EXPECT_EQ(s->valid, 1);

        // The head over hidden rows fails alone: the timeline stays.
        char error[256] = {};
        const Floats row(width(), 0.25f);
        keel_gpu_fail_next_wait_for_testing();
        stderrOf([&] { EXPECT_EQ(keel_session_eval_output_head_from_hc(s, row.data(), 1, logits.data(), error, sizeof error), 1); });
        EXPECT_STREQ(error, "metal output-head hidden-state evaluation failed");
        EXPECT_EQ(s->valid, 1);
        EXPECT_EQ(s->tokens.length, 8);
        EXPECT_EQ(keel_gpu_commands_active(), 0);

        // A lost device at the wait of each kind of span at position 8.
        struct Case {
            std::size_t tokens;
            std::uint32_t last;
            const char* message;
        };
        const Case cases[] = {{4, last_layer(), "metal layer-slice full evaluation failed"},
                              {4, 2, "metal layer-slice failed"},
                              {1, 2, "metal layer-slice decode failed"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            if (s->valid == 0) {
                // Replayed from a reset, the prompt gives its fault-free bits.
                ASSERT_EQ(keel_session_layer_slice_reset(s, error, sizeof error), 0) << error;
                ASSERT_EQ(span(s, prompt, 0, 0, last_layer(), nullptr, nullptr, &logits), "");
                EXPECT_EQ(logits, first);
            }
            const bool whole = c.last == last_layer();
            keel_gpu_fail_next_wait_for_testing();
            std::string message;
            const std::string lines = stderrOf([&] {
                message = span(s, prompt_of(c.tokens, 5), 8, 0, c.last, nullptr, whole ? nullptr : &rows, whole ? &logits : nullptr);
            });
            EXPECT_EQ(message, c.message) << lines;
            EXPECT_EQ(s->valid, 0);
            EXPECT_EQ(s->tokens.length, 8);
            EXPECT_EQ(keel_gpu_commands_active(), 0);
            EXPECT_EQ(keel_gpu_pending_count(), 0u);
            EXPECT_EQ(span(s, prompt_of(1, 5), 8, 0, 2, nullptr, &rows, nullptr), "layer-slice session needs reset before pos 8");
        }
        keel_session_free(s);
    });
}

TEST(GpuLayerSlice, AWholeModelSpanGivesTheChunkedDriversAndTheSyncsBits) {
    in_gpu_child([](keel_engine* engine) {
        keel_session* by_span = gpu_session(engine);
        keel_session* by_driver = gpu_session(engine);
        keel_session* by_sync = gpu_session(engine);
        ASSERT_TRUE(by_span != nullptr && by_driver != nullptr && by_sync != nullptr);
        const Ids prompt = prompt_of(12);
        Floats logits = vocab_floats();
        ASSERT_EQ(span(by_span, prompt, 0, 0, last_layer(), nullptr, nullptr, &logits), "");
        keel_tokens tokens = keel_dist_test::tokensOf(prompt);
        Floats driven = vocab_floats();
        ASSERT_TRUE(keel_gpu_graph_prefill_chunked_range(&by_driver->graph, {engine->model.base, engine->model.size}, &engine->weights,
                                                         &tokens, 0, 12, driven.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr));
        EXPECT_EQ(logits, driven);
        char error[256] = {};
        ASSERT_EQ(keel_session_sync(by_sync, &tokens, error, sizeof error), 0) << error;
        EXPECT_EQ(logits, Floats(by_sync->logits, by_sync->logits + keel_active_variant.n_vocab));
        keel_tokens_free(&tokens);
        for (keel_session* s : {by_span, by_driver, by_sync}) keel_session_free(s);
    });
}

// A coordinator of layers 0..2 on the engine, its rows sent as 16-bit
// floats in chunks of `chunk` tokens (0: the session's cap), and a keel
// worker process holding layers 3..5 and the output head, registered.
struct KeelRoute {
    KeelRoute(keel_engine* engine, std::uint32_t chunk, std::vector<std::string> extra = {}) {
        keel_dist_options options = keel_dist_test::coordinatorOptions(keel_dist_test::freePort(), 2);
        options.activation_bits = 16;
        options.prefill_chunk = chunk;
        char text[256] = {};
        if (keel_dist_session_create(&c, engine, &options, kCtx, text, sizeof text) != 0) {
            error = text;
            return;
        }
        keel_gpu_test::share_spirv_cache(workers.home());
        std::vector<std::string> args = {"--output", "--keel", slice_file(), "--ctx", std::to_string(kCtx),
                                         "--prefill-chunk", std::to_string(kChunk)};
        args.insert(args.end(), extra.begin(), extra.end());
        worker = workers.start(options.listen_port, "3:5", args);
        ready = fixtures::waitFor(
            [&] {
                std::lock_guard<std::mutex> hold(c->lock);
                return c->workers != nullptr;
            },
            std::chrono::milliseconds(60000));
        if (!ready) error = workers.err(worker);
    }
    ~KeelRoute() { keel_dist_session_free(c); }
    KeelRoute(const KeelRoute&) = delete;
    KeelRoute& operator=(const KeelRoute&) = delete;
    // The results the worker sent, a line each.
    std::string results() const { return workers.out(worker); }

    keel_dist_test::Workers workers;
    keel_dist_session* c = nullptr;
    std::size_t worker = 0;
    bool ready = false;
    std::string error;
};

// Rows crossing the network as 16-bit floats (half a unit in the last place
// is 2^-11 of a value): the coordinator's logits stay within this of the
// plain session's (measured 6.3e-5 over the prompt and 8 steps).
constexpr float kCodecBound = 2e-3f;

TEST(GpuLayerSliceDist, ACoordinatorOnTheFirstHalfWithAKeelWorkerOnTheSecondFollowsAPlainSession) {
    in_gpu_child([](keel_engine* engine) {
        constexpr std::size_t kSteps = 8;
        const Ids prompt = prompt_of(64);
        char error[256] = {};

        // The plain session: the prompt in whole-model spans of kHalf, as its
        // layer-major prefill runs it in chunks of that size, then greedy
        // decode steps.
        constexpr std::uint32_t kHalf = 32;
        std::vector<Floats> want;
        Ids picks;
        {
            keel_session* plain = gpu_session(engine);
            ASSERT_NE(plain, nullptr);
            Floats logits = vocab_floats();
            ASSERT_EQ(span(plain, Ids(prompt.begin(), prompt.begin() + kHalf), 0, 0, last_layer(), nullptr, nullptr, &logits), "");
            ASSERT_EQ(span(plain, Ids(prompt.begin() + kHalf, prompt.end()), kHalf, 0, last_layer(), nullptr, nullptr, &logits), "");
            want.push_back(logits);
            for (std::size_t step = 0; step < kSteps; ++step) {
                picks.push_back(static_cast<std::uint32_t>(keel_session_argmax(plain)));
                ASSERT_EQ(keel_session_eval(plain, static_cast<std::int32_t>(picks.back()), error, sizeof error), 0) << error;
                want.emplace_back(plain->logits, plain->logits + keel_active_variant.n_vocab);
            }
            keel_session_free(plain);
        }

        KeelRoute route(engine, kHalf);  // two chunks, pipelined
        ASSERT_TRUE(route.ready) << route.error;
        keel_dist_session* c = route.c;
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        keel_tokens tokens = keel_dist_test::tokensOf(prompt);
        Floats logits = vocab_floats();
        ASSERT_EQ(keel_dist_session_sync(c, s, nullptr, &tokens, logits.data(), error, sizeof error), 0) << error;
        float worst = keel_gpu_test::max_abs_diff(logits, want[0]);
        for (std::size_t step = 0; step < kSteps; ++step) {
            keel_tokens checkpoint{};
            keel_tokens_copy(&checkpoint, &s->tokens);
            ASSERT_EQ(keel_dist_session_eval(c, s, &checkpoint, static_cast<std::int32_t>(picks[step]), logits.data(), error,
                                             sizeof error),
                      0)
                << error;
            keel_tokens_free(&checkpoint);
            worst = std::fmax(worst, keel_gpu_test::max_abs_diff(logits, want[step + 1]));
        }
        EXPECT_LE(worst, kCodecBound);
        EXPECT_GT(worst, 0.0f);  // the rows went through the 16-bit codec
        EXPECT_EQ(s->tokens.length, static_cast<std::int32_t>(prompt.size() + kSteps));
        // The worker acknowledged the first chunk and answered the second and
        // every step with logits.
        std::string expected = "result 1 0\n";
        for (std::size_t request = 2; request <= kSteps + 2; ++request) expected += "result " + std::to_string(request) + " 2\n";
        EXPECT_EQ(route.results(), expected);
        keel_tokens_free(&tokens);
        keel_session_free(s);
    });
}

TEST(GpuLayerSliceDist, AKeelWorkerThatLostItsPlaceRefusesTheStepAndTheTranscriptReplaysThroughIt) {
    in_gpu_child([](keel_engine* engine) {
        const Ids prompt = prompt_of(8), steps = prompt_of(2, 9);
        Ids transcript = prompt;
        transcript.insert(transcript.end(), steps.begin(), steps.end());
        // The replay runs the whole transcript as one span from position 0.
        Floats want = vocab_floats();
        {
            keel_session* plain = gpu_session(engine);
            ASSERT_NE(plain, nullptr);
            ASSERT_EQ(span(plain, transcript, 0, 0, last_layer(), nullptr, nullptr, &want), "");
            keel_session_free(plain);
        }
        // The worker's session forgets its timeline after the first step.
        KeelRoute route(engine, 0, {"--forget-after", "2"});
        ASSERT_TRUE(route.ready) << route.error;
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        keel_tokens tokens = keel_dist_test::tokensOf(prompt);
        Floats logits = vocab_floats();
        char error[256] = {};
        ASSERT_EQ(keel_dist_session_sync(route.c, s, nullptr, &tokens, logits.data(), error, sizeof error), 0) << error;
        for (std::uint32_t token : steps) {
            keel_tokens checkpoint{};
            keel_tokens_copy(&checkpoint, &s->tokens);
            ASSERT_EQ(keel_dist_session_eval(route.c, s, &checkpoint, static_cast<std::int32_t>(token), logits.data(), error,
                                             sizeof error),
                      0)
                << error;
            keel_tokens_free(&checkpoint);
        }
        EXPECT_LE(keel_gpu_test::max_abs_diff(logits, want), kCodecBound);
        EXPECT_EQ(s->tokens.length, 10);
        // The second step was refused and the replay reset the worker's session.
        EXPECT_EQ(route.results(), "result 1 2\nresult 2 2\nresult 3 error\nresult 4 2\n");
        keel_tokens_free(&tokens);
        keel_session_free(s);
    });
}

}  // namespace gpu_layer_slice_test
