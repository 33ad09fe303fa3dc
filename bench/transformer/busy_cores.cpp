// Both engines with other work on the machine: decode and prefill rates of
// the native forward and of llama.cpp (through the shim, as a server started
// with no option sets it up) on a quiet machine and with a spinner holding
// three cores, which the bench starts and stops itself. Each round measures
// every engine quiet and busy, the order alternated from round to round, and
// the load average and busy cores are printed before each measurement; the
// figures are medians of the rounds with their range, and the busy / quiet
// ratio is taken within each round.
//
//   bench_busy_cores                    the 0.37 B shape, 5 rounds
//   bench_busy_cores large 7            the 1.3 B shape, 7 rounds
//   bench_busy_cores small 5 4 0        llama.cpp on 4 threads polling at level 0
//                                       (default: the shim's thread count and polling)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer_engines.h"
#include "../load_average.h"

namespace {

using namespace bench;

constexpr int kSpinnerCores = 3;
constexpr int kPrefill = 512;

// A child process spinning on the last processors this process may run on,
// a thread on each, until stopped: other work on the machine, as a build
// beside a server would be (a process of its own, so none of its time counts
// as the bench's).
class Spinner {
public:
    void start() {
        child_ = fork();
        if (child_ == 0) spin();
    }
    void stop() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    [[noreturn]] static void spin() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<std::thread> threads;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<int>(threads.size()) < kSpinnerCores; --cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            threads.emplace_back([] {
                volatile std::uint64_t x = 0;
                for (;;) x = x + 1;
            });
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(threads.back().native_handle(), sizeof one, &one);
        }
        threads.front().join();
        std::_Exit(0);
    }

    pid_t child_ = -1;
};

// Processors busy over a quarter of a second, counted in whole processors.
double busyCores() {
    const benchsupport::CoreTimes from = benchsupport::CoreTimes::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const benchsupport::CoreTimes to = benchsupport::CoreTimes::now();
    const double share = to.total > from.total ? (to.busy - from.busy) / (to.total - from.total) : 0;
    return share * std::thread::hardware_concurrency();
}

struct Rates {
    Series decode, prefill;
};

struct EngineFigures {
    std::string name;
    std::function<double()> decode;
    std::function<double()> prefill;
    Rates quiet, busy, ratio;
};

void measure(EngineFigures& e, bool busy, Spinner& spinner, int round) {
    if (busy) spinner.start();
    std::printf("  round %d, %s %s: load average %.1f, %.1f cores busy;", round + 1, e.name.c_str(),
                busy ? "busy" : "quiet", benchsupport::loadAverage(), busyCores());
    std::fflush(stdout);
    Rates& r = busy ? e.busy : e.quiet;
    r.decode.add(e.decode());
    r.prefill.add(e.prefill());
    std::printf(" decode %.1f, prefill %.0f tok/s\n", r.decode.v.back(), r.prefill.v.back());
    std::fflush(stdout);
    if (busy) spinner.stop();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "small";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    const Shape shape = which == "large" ? Shape{"1.3B", 2048, 24, 5632, 16, 8} : Shape{"0.37B", 1024, 24, 2816, 16, 16};

    vantor_llama_context_options defaults = vantor_llama_default_context_options();
    if (argc > 4) defaults.poll = std::atoi(argv[4]);
    vantor_llama_set_context_options(&defaults);
    const SetUp as_served[] = {{"as served", true, -1, 0, true}};
    Native native(shape);
    Llama llama(shape, threads, as_served);

    std::vector<EngineFigures> engines;
    engines.push_back({"native", [&] { return native.decode(); }, [&] { return native.prefill(kPrefill); }, {}, {}, {}});
    engines.push_back({"llama.cpp", [&] { return llama.decode(0); }, [&] { return llama.prefill(0, kPrefill); }, {}, {}, {}});

    Spinner spinner;
    std::printf("%s, %d rounds, spinner on %d cores, llama.cpp on %d threads polling at level %d\n", shape.name,
                rounds, kSpinnerCores, llama.threads(0).decode, defaults.poll);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < engines.size(); ++i) {
            EngineFigures& e = engines[(i + r) % engines.size()];
            const bool busy_first = r % 2 == 1;
            measure(e, busy_first, spinner, r);
            measure(e, !busy_first, spinner, r);
            e.ratio.decode.add(e.busy.decode.v.back() / e.quiet.decode.v.back());
            e.ratio.prefill.add(e.busy.prefill.v.back() / e.quiet.prefill.v.back());
        }
    }
    std::printf("%s (%d rounds, median [min-max]; tokens per second; busy: %d cores spinning)\n", shape.name, rounds,
                kSpinnerCores);
    for (const EngineFigures& e : engines) {
        std::printf("  %-9s decode at context %d: quiet %s, busy %s; busy / quiet %s\n", e.name.c_str(), kContext,
                    e.quiet.decode.text().c_str(), e.busy.decode.text().c_str(), e.ratio.decode.text("%.2f").c_str());
        std::printf("  %-9s prefill %d:          quiet %s, busy %s; busy / quiet %s\n", e.name.c_str(), kPrefill,
                    e.quiet.prefill.text("%.0f").c_str(), e.busy.prefill.text("%.0f").c_str(),
                    e.ratio.prefill.text("%.2f").c_str());
    }
    std::printf("  target: busy / quiet >= 0.70 for each engine and figure\n");
    return 0;
}
