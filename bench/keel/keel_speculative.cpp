// keel's MTP speculative decoding at 4 drafts against plain greedy decoding
// on the same GPU device, over the echo bench files of `vantor-fixture
// keel-dsv4-echo-bench` and `keel-support-mtp-echo-bench` (Flash's widths on
// 4 layers, a 15,872-token vocabulary so the embedding fits lavapipe's
// 128 MiB storage buffers; every draft is the target's own greedy pick),
// written into a temporary folder at start and removed at the end.
// Each round decodes the same number of tokens after the same 16-token
// prompt both ways, the two sides taking turns at going first; the round
// prints the machine's load average and busy cores before it. The summary
// gives the medians and spreads of the committed tokens a speculative step,
// the tokens per second of both and their per-round ratio (target on a
// discrete GPU: 2x or more). Both sides must give the same tokens.
// A token count that is a multiple of 5 leaves no short step at the end, so
// the echo files' steps show 5 committed tokens each.
// Usage: bench_keel_speculative [tokens a run (10)] [rounds (3)]
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../load_average.h"
#include "dsv4_bench_files.h"
#include "fixtures/keel_models.h"
#include "gpu/gpu_device.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_session.h"

namespace {

constexpr std::size_t kPrompt = 16;
constexpr int kDrafts = 4;
constexpr int kOutCap = kDrafts + 1;
constexpr int kCpuThreads = 8;

using keelbench::seconds_since;
using keelbench::Spread;
using keelbench::spread_of;

struct Run {
    std::vector<std::int32_t> tokens;
    int steps = 0;
    double seconds = 0.0;
};

bool sync_prompt(keel_session* s) {
    std::vector<std::int32_t> ids = keel_bench::promptOf(kPrompt);
    const keel_tokens prompt{ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
    char err[256] = {};
    if (keel_session_sync(s, &prompt, err, sizeof err) == 0) return true;
    std::fprintf(stderr, "bench_keel_speculative: prompt: %s\n", err);
    return false;
}

// `n` greedy tokens after the prompt, one decode each with no draft prepared.
bool plain(keel_session* s, int n, Run* run) {
    if (!sync_prompt(s)) return false;
    char err[256] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const std::int32_t t = keel_session_argmax(s);
        if (keel_session_eval_prepared(s, t, false, err, sizeof err) != 0) {
            std::fprintf(stderr, "bench_keel_speculative: plain decode: %s\n", err);
            return false;
        }
        run->tokens.push_back(t);
        ++run->steps;
    }
    run->seconds = seconds_since(start);
    return true;
}

// Speculative steps after the prompt until `n` tokens are out.
bool speculative(keel_session* s, int n, Run* run) {
    if (!sync_prompt(s)) return false;
    std::int32_t out[kOutCap];
    char err[256] = {};
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(run->tokens.size()) < n) {
        const int left = n - static_cast<int>(run->tokens.size());
        const int rc = keel_session_eval_speculative_argmax(s, keel_session_argmax(s), left, -1, out, kOutCap, err, sizeof err);
        if (rc < 1) {
            std::fprintf(stderr, "bench_keel_speculative: speculative step returned %d: %s\n", rc, err);
            return false;
        }
        run->tokens.insert(run->tokens.end(), out, out + rc);
        ++run->steps;
    }
    run->seconds = seconds_since(start);
    return true;
}

struct Figures {
    std::vector<double> per_step, plain_rate, spec_rate, ratio;
};

// One round of both sides, `spec_first` choosing the order.
bool run_round(keel_session* s, int n, bool spec_first, Figures* f) {
    Run p, q;
    const bool ok = spec_first ? speculative(s, n, &q) && plain(s, n, &p) : plain(s, n, &p) && speculative(s, n, &q);
    if (!ok) return false;
    if (p.tokens != q.tokens) {
        std::fprintf(stderr, "bench_keel_speculative: the speculative tokens differ from plain decoding's\n");
        return false;
    }
    f->per_step.push_back(static_cast<double>(q.tokens.size()) / q.steps);
    f->plain_rate.push_back(n / p.seconds);
    f->spec_rate.push_back(n / q.seconds);
    f->ratio.push_back(p.seconds / q.seconds);
    return true;
}

void print_spread(const char* what, const Spread& s, const char* unit) {
    std::printf("  %-36s %9.3f %s (%.3f .. %.3f)\n", what, s.median, unit, s.low, s.high);
}

int bench(const std::filesystem::path& home, int tokens, int rounds) {
    const std::filesystem::path target = home / "echo-bench.gguf", support = home / "echo-bench-mtp.gguf";
    const auto written = std::chrono::steady_clock::now();
    fixtures::writeKeelDsv4(target, fixtures::keelBenchDsv4EchoGeometry(), fixtures::KeelData::seeded, true);
    fixtures::writeKeelSupportMtpEcho(support, fixtures::keelBenchDsv4EchoGeometry());
    std::printf("echo bench files written in %.1f s\n", seconds_since(written));
    std::fflush(stdout);

    keel_engine_options o{};
    o.model_path = target.c_str();
    o.support_path = support.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = kCpuThreads;
    o.mtp_draft_tokens = kDrafts;
    o.mtp_min_margin = -1.0f;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0) return 1;
    keel_session* s = nullptr;
    if (keel_session_create(&s, engine, static_cast<int>(kPrompt) + tokens + 2 * kOutCap) != 0) return 1;
    const std::string device = keel_gpu_device()->name;

    // An untimed round first: the pipelines compile on first use.
    Figures warm, f;
    if (!run_round(s, kOutCap, false, &warm)) return 1;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage(), busy = benchsupport::busyCores();
        if (!run_round(s, tokens, r % 2 == 1, &f)) return 1;
        std::printf("round %d (%s first): load average %.1f, busy cores %.1f; plain %.3f tokens/s, speculative %.3f tokens/s, "
                    "%.2f tokens a step\n",
                    r + 1, r % 2 == 1 ? "speculative" : "plain", load, busy, f.plain_rate.back(), f.spec_rate.back(), f.per_step.back());
        std::fflush(stdout);
    }
    std::printf("%d tokens after a %zu-token prompt on %s, MTP at %d drafts: medians of %d rounds (lowest .. highest)\n", tokens, kPrompt,
                device.c_str(), kDrafts, rounds);
    print_spread("committed tokens a speculative step", spread_of(f.per_step), "");
    print_spread("plain decoding", spread_of(f.plain_rate), "tokens/s");
    print_spread("speculative decoding", spread_of(f.spec_rate), "tokens/s");
    print_spread("speculative against plain", spread_of(f.ratio), "x (target >= 2 on a discrete GPU)");
    keel_session_free(s);
    keel_engine_close(engine);
    return 0;
}

// Argument i as a count of 1 or more, `fallback` when absent, 0 when it is not one.
int count_arg(int argc, char** argv, int i, int fallback) {
    if (argc <= i) return fallback;
    char* end = nullptr;
    const long v = std::strtol(argv[i], &end, 10);
    return *end == '\0' && v > 0 && v < 100000 ? static_cast<int>(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int tokens = count_arg(argc, argv, 1, 10), rounds = count_arg(argc, argv, 2, 3);
    if (argc > 3 || tokens == 0 || rounds == 0) {
        std::fprintf(stderr, "usage: bench_keel_speculative [tokens a run (10)] [rounds (3)]\n");
        return 2;
    }
    char home[] = "/tmp/keel-speculative-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("KEEL_LOCK_FILE", (std::string(home) + "/keel.lock").c_str(), 1);
    int status = 1;
    if (keel_stage_kernel_sources()) {
        keel_gpu_set_required_kernels_for_testing({});
        status = bench(home, tokens, rounds);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return status;
}
