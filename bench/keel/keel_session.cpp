// keel sessions on the CPU backend of the tiny DeepSeek-V4 file (6 layers of
// width 256, Flash's head and indexer widths), one run each:
// - a sync that extends a held 2,000-token prompt by 8 tokens against a
//   fresh sync of all 2,008 (target: at most 2 % of its time);
// - 64 decode steps through keel_session_eval against the CPU forward alone
//   on a cache and scratch of its own at the same positions, taking turns
//   step by step (target: at least 0.98 times its speed).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fixtures/keel_models.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"

namespace {

constexpr int kContext = 4096;
constexpr int kHeld = 2000;
constexpr int kExtension = 8;
constexpr int kSteps = 64;

keel_tokens promptOf(int n) {
    keel_tokens t{};
    std::uint32_t x = 7;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        keel_tokens_push(&t, static_cast<std::int32_t>(32 + (x >> 16) % 90));
    }
    return t;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double timedSync(keel_session* s, const keel_tokens* prompt) {
    char error[256] = {};
    const double start = now();
    const int rc = keel_session_sync(s, prompt, error, sizeof error);
    const double seconds = now() - start;
    if (rc != 0) {
        std::fprintf(stderr, "sync failed: %s\n", error);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("KEEL_LOCK_FILE", (dir / "keel.lock").c_str(), 1);
    const fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
    const std::filesystem::path file = dir / "tiny.gguf";
    fixtures::writeKeelDsv4(file, g, fixtures::KeelData::seeded, true);
    keel_engine_options options{};
    options.model_path = file.c_str();
    options.backend = KEEL_BACKEND_CPU;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &options) != 0) return 1;
    keel_session* s = nullptr;
    if (keel_session_create(&s, engine, kContext) != 0) return 1;

    keel_tokens held = promptOf(kHeld);
    keel_tokens whole = promptOf(kHeld + kExtension);
    double fresh = 0.0, extend = 0.0;
    {
        fixtures::OutputCapture quiet(2);  // the prefill's per-layer progress
        keel_session_invalidate(s);
        fresh = timedSync(s, &whole);
        keel_session_invalidate(s);
        timedSync(s, &held);
        extend = timedSync(s, &whole);
    }
    std::printf("sync: extending %d held tokens by %d: %.2f ms; a fresh sync of %d: %.1f ms; ratio %.4f (target <= 0.02)\n",
                kHeld, kExtension, extend * 1e3, kHeld + kExtension, fresh * 1e3, extend / fresh);

    // The forward alone, on its own cache brought to the same timeline token by token.
    kv_cache cache{};
    cpu_decode_scratch scratch{};
    kv_cache_init(&cache, kContext, 0);
    cpu_decode_scratch_init(&scratch, kContext);
    std::vector<float> logits(keel_engine_vocab_size(engine) + 1);
    for (int i = 0; i < whole.length; ++i)
        forward_token_raw_swa_cpu_decode_scratch(nullptr, engine, &engine->weights, &cache, whole.items[i], i,
                                                 engine->dir_steering, &scratch, 0.0f, 0.0f);
    double through_eval = 0.0, forward_alone = 0.0;
    char error[256] = {};
    for (int step = 0; step < kSteps; ++step) {
        const std::int32_t token = keel_session_argmax(s);
        const int pos = whole.length + step;
        double start = now();
        if (keel_session_eval(s, token, error, sizeof error) != 0) return 1;
        through_eval += now() - start;
        start = now();
        forward_token_raw_swa_cpu_decode_scratch(logits.data(), engine, &engine->weights, &cache, token, pos,
                                                 engine->dir_steering, &scratch, 0.0f, 0.0f);
        forward_alone += now() - start;
    }
    std::printf("decode: %d steps through keel_session_eval %.3f ms/step; the CPU forward alone %.3f ms/step; "
                "speed ratio %.3f (target >= 0.98)\n",
                kSteps, through_eval * 1e3 / kSteps, forward_alone * 1e3 / kSteps, forward_alone / through_eval);
    cpu_decode_scratch_free(&scratch);
    kv_cache_free(&cache);
    keel_tokens_free(&held);
    keel_tokens_free(&whole);
    keel_session_free(s);
    keel_engine_close(engine);
    return 0;
}
