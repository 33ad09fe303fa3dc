// Worker pool: the cost of one small parallel job (a few microseconds of
// arithmetic cut into chunks, as a decode step's kernels are) per call, with
// the pool limited to fewer threads than cores and on every core. The anchor
// is the same arithmetic run inline on the calling thread, in the same run.
// Beside it, a job of empty chunks: what handing out a job costs alone.
#include <cstdio>
#include <thread>
#include <vector>

#include "thread_pool.h"
#include "timing.h"

namespace {

constexpr int kCalls = 2000;
constexpr std::int64_t kValues = 1 << 14;

// Seconds per call of job() (best of five runs of kCalls calls), after a
// warm-up that leaves every worker awake and spinning.
template <class Job>
double secondsPerCall(const Job& job) {
    for (int i = 0; i < kCalls; ++i) job();
    return bench::best_seconds(5, [&] {
               for (int i = 0; i < kCalls; ++i) job();
           }) /
           kCalls;
}

// A job whose chunks do nothing: the pool's own cost of handing out a job
// and seeing it done.
double emptyPerCall(std::int64_t chunks) {
    return secondsPerCall([&] { mx::detail::parallel_for(chunks, 1, [](std::int64_t, std::int64_t) {}); });
}

// One job over `values`, cut into `chunks` pieces.
double perCall(std::vector<float>& values, std::int64_t chunks) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    return secondsPerCall([&] {
        mx::detail::parallel_for(chunks, 1, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = n * b / chunks; i < n * e / chunks; ++i) values[i] = values[i] * 0.5f + 1.0f;
        });
    });
}

}  // namespace

int main() {
    std::vector<float> values(kValues, 1.0f);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    mx::detail::set_thread_count(1);
    const double inline_time = perCall(values, 1);
    std::printf("one small job per call (%lld values); anchor: inline on the caller %.2f us\n",
                static_cast<long long>(kValues), inline_time * 1e6);
    for (int threads : {2, 4, 8, cores}) {
        if (threads > cores) continue;
        mx::detail::set_thread_count(threads);
        const double t = perCall(values, threads);
        const double empty = emptyPerCall(threads);
        std::printf("  %2d threads: %8.2f us per call, ratio to inline %.2f; an empty job %.2f us\n", threads, t * 1e6,
                    t / inline_time, empty * 1e6);
    }
    mx::detail::set_thread_count(0);
    return values[0] > 0 ? 0 : 1;
}
