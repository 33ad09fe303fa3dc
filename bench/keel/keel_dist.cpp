// The keel engine's distributed prefill over keel-dist-worker processes on
// loopback, one run: 4,096 tokens of Flash-width rows (16,384 floats) at 16
// bits in chunks of 256, through one and through two workers that pass the
// rows on at once, the coordinator's own layers a plain fill.
// - bytes per second on the wire of the pipelined prefill against one plain
//   loopback TCP stream carrying the same bytes, measured in turns with the
//   prefills (target: at least 60 %); the rate counts the coordinator's
//   sends, which every hop of the route carries in turn (the bytes of all
//   hops are shown beside it);
// - the pipelined prefill against sequential spans over the same route
//   (target: at least 1.5 times as fast).
// Each round's figures are printed (the stream measured on both sides of the
// prefills, each prefill twice in turns, the better of each taken), then the
// best of each over the rounds and the median of the rounds' ratios, for the
// stream swings with the load: the medians are the figures the targets hold.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/switches.h"
#include "dist_support.h"
#include "keel/keel_dist_run.h"
#include "../load_average.h"
#include "../median.h"

namespace {

using namespace keel_dist_test;

constexpr std::uint32_t kTokens = 4096;
constexpr std::uint32_t kChunk = 256;
constexpr std::uint32_t kBits = 16;
constexpr int kRuns = 7;

// One row of `value`, a 16-float block at a time so that it runs at memory speed.
void fillRow(float* row, std::uint64_t width, float value) {
    float block[16];
    std::fill_n(block, 16, value);
    std::uint64_t k = 0;
    for (; k + 16 <= width; k += 16) std::memcpy(row + k, block, sizeof block);
    std::fill_n(row + k, width - k, value);
}

// The coordinator's layers as a fill of the span's rows.
int fillSpan(keel_session* s, const std::uint32_t* tokens, std::uint32_t n, std::uint32_t pos, std::uint32_t,
             std::uint32_t, const float*, float* hidden_out, std::uint8_t, float*, char* error, std::size_t size) {
    if (keel_session_slice_check_timeline(s, tokens, n, pos, error, size) != 0) return 1;
    const std::uint64_t width = geometry().width();
    for (std::uint32_t t = 0; t < n; ++t) fillRow(hidden_out + t * width, width, 0.001f * tokens[t]);
    keel_session_slice_commit_timeline(s, tokens, n);
    return 0;
}

std::uint64_t wireBytes() {
    const std::uint64_t chunks = (kTokens + kChunk - 1) / kChunk;
    return std::uint64_t{kTokens} * geometry().width() * (kBits / 8) + 4ull * kTokens +
           chunks * (DIST_WORK_RECORD_BYTES + 12);
}

// Seconds to carry `bytes` over one loopback TCP stream in chunk-sized
// writes of one block, too large for a core's own cache as the prefill's
// frames are.
double loopbackSeconds(std::uint64_t bytes) {
    int port = 0;
    const int listener = loopbackListener(&port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int out = socket(AF_INET, SOCK_STREAM, 0);
    connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int in = accept(listener, nullptr, nullptr);
    dist_set_socket_low_latency(out);
    dist_set_socket_low_latency(in);
    std::thread reader([&] {
        std::vector<char> sink(1 << 20);
        for (std::uint64_t got = 0; got < bytes;) {
            const ssize_t n = recv(in, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
    });
    const std::vector<char> block(std::uint64_t{kChunk} * geometry().width() * (kBits / 8), 1);
    const double start = dist_now_sec();
    for (std::uint64_t sent = 0; sent < bytes; sent += block.size())
        dist_write_full(out, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent));
    reader.join();
    const double seconds = dist_now_sec() - start;
    close(out);
    close(in);
    close(listener);
    return seconds;
}

// Seconds of one fresh prefill of the prompt, pipelined or in sequential spans.
double prefillSeconds(Coordinator& c, ToySession& session, const keel_tokens* prompt, bool pipelined) {
    base::Switches s = base::switches();
    s.keel_dist_disable_prefill_pipeline = !pipelined;
    base::ScopedSwitches scoped(s);
    std::vector<float> logits(geometry().vocab);
    char error[256] = {};
    const double start = dist_now_sec();
    if (keel_dist_session_sync(c.get(), session.get(), nullptr, prompt, logits.data(), error, sizeof error) != 0) {
        std::fprintf(stderr, "prefill failed: %s\n", error);
        std::exit(1);
    }
    return dist_now_sec() - start;
}

struct Round {
    double loopback;
    double pipelined;
    double sequential;
};

double mib(double bytes) { return bytes / 1048576.0; }

void printRounds(const char* label, const std::vector<Round>& rounds) {
    const double bytes = static_cast<double>(wireBytes());
    std::vector<double> shares;
    std::vector<double> speedups;
    for (std::size_t k = 0; k < rounds.size(); ++k) {
        const Round& r = rounds[k];
        shares.push_back(r.loopback / r.pipelined);
        speedups.push_back(r.sequential / r.pipelined);
        std::printf("%s round %zu: stream %.1f MiB/s, pipelined %.1f MiB/s = %.0f %%, sequential %.3f s = %.2fx\n",
                    label, k + 1, mib(bytes / r.loopback), mib(bytes / r.pipelined), 100.0 * shares.back(),
                    r.sequential, speedups.back());
    }
    std::printf("%s: median of the rounds: %.0f %% of the stream (target >= 60 %%), pipelined %.2fx faster "
                "(target >= 1.5x)\n",
                label,
                100.0 * benchsupport::median(shares), benchsupport::median(speedups));
}

// The route's prefills and the plain stream in turns, kRuns rounds: a busy
// machine slows all three alike. The summary takes the best of each.
void route(const char* label, const std::vector<std::vector<std::string>>& slices) {
    ToyEngine engine(6);
    keel_dist_options o = coordinatorOptions(0, 1);
    o.activation_bits = kBits;
    Coordinator c(engine.get(), o);
    if (c.status() != 0) {
        std::fprintf(stderr, "coordinator: %s\n", c.error());
        std::exit(1);
    }
    c->slice.eval_span = fillSpan;
    c->slice.progress = nullptr;
    Workers workers;
    const std::vector<std::string> shape = {"--embd", std::to_string(geometry().embd), "--hc",
                                            std::to_string(geometry().hc), "--vocab", std::to_string(geometry().vocab),
                                            "--ctx", "8192", "--answer-at-once"};
    for (const auto& slice : slices) {
        std::vector<std::string> args(slice.begin() + 1, slice.end());
        args.insert(args.end(), shape.begin(), shape.end());
        workers.start(c.port(), slice[0], args);
    }
    if (!c.waitWorkers(slices.size())) {
        std::fprintf(stderr, "workers did not register\n");
        std::exit(1);
    }
    ToySession session(engine.get(), 8192, kChunk);
    keel_tokens prompt = tokensOf(promptOf(kTokens, 1));
    // One prefill of each kind first, uncounted: the coordinator's rows and
    // frames, kept from prompt to prompt, and the workers' buffers are made.
    prefillSeconds(c, session, &prompt, true);
    prefillSeconds(c, session, &prompt, false);
    std::vector<Round> rounds;
    for (int run = 0; run < kRuns; ++run) {
        // The stream on both sides of the prefills, and the prefills twice
        // in turns: each the better of its two.
        Round r{};
        r.loopback = loopbackSeconds(wireBytes());
        r.pipelined = prefillSeconds(c, session, &prompt, true);
        r.sequential = prefillSeconds(c, session, &prompt, false);
        r.pipelined = std::min(r.pipelined, prefillSeconds(c, session, &prompt, true));
        r.sequential = std::min(r.sequential, prefillSeconds(c, session, &prompt, false));
        r.loopback = std::min(r.loopback, loopbackSeconds(wireBytes()));
        rounds.push_back(r);
    }
    keel_tokens_free(&prompt);
    printRounds(label, rounds);
    double loopback = 1e30;
    double pipelined = 1e30;
    double sequential = 1e30;
    for (const Round& r : rounds) {
        loopback = std::min(loopback, r.loopback);
        pipelined = std::min(pipelined, r.pipelined);
        sequential = std::min(sequential, r.sequential);
    }
    const double loopback_rate = wireBytes() / loopback;
    const double rate = wireBytes() / pipelined;
    std::printf("%s (load average %.1f): one loopback TCP stream %.1f MiB/s (%.1f MiB in %.3f s)\n", label,
                benchsupport::loadAverage(), mib(loopback_rate), mib(wireBytes()), loopback);
    std::printf("%s, best rounds: pipelined %.3f s, %.1f MiB/s on the wire = %.0f %% of the loopback stream; "
                "%.1f MiB/s over its %zu hop%s\n",
                label, pipelined, mib(rate), 100.0 * rate / loopback_rate, mib(rate * slices.size()), slices.size(),
                slices.size() == 1 ? "" : "s");
    std::printf("%s, best rounds: sequential spans %.3f s; pipelined %.2fx faster\n", label, sequential,
                sequential / pipelined);
}

}  // namespace

int main() {
    geometry().embd = 4096;
    geometry().hc = 4;
    geometry().vocab = 1024;
    route("one worker", {{"2:5", "--output"}});
    route("two workers", {{"2:3", "--hidden"}, {"4:5", "--output"}});
    return 0;
}
