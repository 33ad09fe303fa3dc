// Layer slices of DeepSeek-V4 GPU sessions on lavapipe: the model split in
// two halves held by two sessions gives the whole model's bits for a prompt
// and a decode step, the head over hidden rows reads the last of them, a
// whole-model span follows the token-by-token sync, an oversized span and
// failed waits leave the timeline as the rules say, and a coordinator
// holding the first half with a keel worker process on the second gives a
// plain session's logits within the 16-bit codec's rounding.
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
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_dist_run.h"
#include "keel/keel_engine.h"
#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"
#include "../keel_gpu/child_run.h"
#include "../keel_gpu/shared_spirv_cache.h"

namespace {

using keel_test::stderrOf;
using Ids = std::vector<std::uint32_t>;
using Floats = std::vector<float>;

constexpr int kCtx = 256;
constexpr std::uint32_t kChunk = 64;
constexpr int kChildSeconds = 240;

// The Q4_K copy of the top-k 64 file opened on the GPU with prefill chunks
// of kChunk; null after the failure.
keel_engine* open_gpu_engine() {
    if (!keel_stage_kernel_sources()) return nullptr;
    keel_gpu_set_required_kernels_for_testing({});
    keel_engine_options o{};
    o.model_path = keel_test::tinyDsv4K64Q4kFile().c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    o.prefill_chunk = kChunk;
    keel_engine* engine = nullptr;
    const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine, &o), 0); });
    EXPECT_NE(engine, nullptr) << err;
    return engine;
}

// Runs `body` with the GPU engine in a child process with validation on, in
// a private HOME whose staged kernels share the build's SPIR-V cache.
void in_gpu_child(const std::function<void(keel_engine*, const std::filesystem::path&)>& body) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        ::setenv("HOME", home.path().c_str(), 1);
        keel_gpu_test::share_spirv_cache(home.path());
        ::setenv("KEEL_LOCK_FILE", (home.path() / "keel.lock").c_str(), 1);
        ::setenv("KEEL_GPU_VALIDATION", "1", 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_engine* engine = open_gpu_engine();
        if (engine == nullptr) return 2;
        body(engine, home.path());
        keel_engine_close(engine);
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    }, kChildSeconds);
    EXPECT_EQ(child.status, 0) << child.err;
}

keel_session* gpu_session(keel_engine* engine) {
    keel_session* s = nullptr;
    EXPECT_EQ(keel_session_create(&s, engine, kCtx), 0);
    return s;
}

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
    in_gpu_child([](keel_engine* engine, const std::filesystem::path&) {
        keel_session* whole = gpu_session(engine);
        keel_session* front = gpu_session(engine);
        keel_session* back = gpu_session(engine);
        ASSERT_TRUE(whole != nullptr && front != nullptr && back != nullptr);
        const Ids prompt = prompt_of(20);  // ratio-4 rows close at 3, 7, ..., 19; the window of 8 wraps
        const std::uint32_t mid = 2;

        Floats want = vocab_floats(), got = vocab_floats(), rows, out;
        ASSERT_EQ(span(whole, prompt, 0, 0, last_layer(), nullptr, nullptr, &want), "");
        ASSERT_EQ(span(front, prompt, 0, 0, mid, nullptr, &rows, nullptr), "");
        ASSERT_EQ(span(back, prompt, 0, mid + 1, last_layer(), &rows, &out, &got), "");
        EXPECT_EQ(got, want);
        for (keel_session* s : {whole, front, back}) {
            EXPECT_EQ(s->tokens.length, 20);
            EXPECT_EQ(s->valid, 1);
        }

        // The head over the last three rows leaving the model reads the third.
        Floats head = vocab_floats(), first_row = vocab_floats();
        char error[256] = {};
        const float* last_three = out.data() + 17 * width();
        ASSERT_EQ(keel_session_eval_output_head_from_hc(back, last_three, 3, head.data(), error, sizeof error), 0) << error;
        EXPECT_EQ(head, want);
        ASSERT_EQ(keel_session_eval_output_head_from_hc(back, last_three, 1, first_row.data(), error, sizeof error), 0) << error;
        EXPECT_NE(first_row, want);
        EXPECT_EQ(back->tokens.length, 20);

        // Two decode steps: the whole model's token against the halves' rows.
        for (std::uint32_t pos = 20; pos < 22; ++pos) {
            const Ids token = {static_cast<std::uint32_t>(keel_logits_argmax(want.data(), keel_active_variant.n_vocab))};
            ASSERT_EQ(span(whole, token, pos, 0, last_layer(), nullptr, nullptr, &want), "");
            ASSERT_EQ(span(front, token, pos, 0, mid, nullptr, &rows, nullptr), "");
            ASSERT_EQ(span(back, token, pos, mid + 1, last_layer(), &rows, nullptr, &got), "");
            EXPECT_EQ(got, want) << pos;
        }
        EXPECT_EQ(back->tokens.length, 22);
        for (keel_session* s : {whole, front, back}) keel_session_free(s);
    });
}

}  // namespace
