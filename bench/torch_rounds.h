#pragma once
// The media benches against python3-torch: bench/torch_rounds.py runs one of
// the tests' float32 torch references as a child process on the files the
// bench wrote, one run per request, and alternateWithTorch times the bench's
// own run and torch's round by round, so that both see the same load of a
// shared machine. Each round prints the load average and the busy cores
// before it; the summary prints the medians of both and the median and
// spread of the per-round ratios (torch seconds over ours).
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fastest.h"
#include "load_average.h"
#include "median.h"

namespace benchsupport {

class TorchRounds {
public:
    // Starts `bench/torch_rounds.py <figure> <args…>` and waits until it is
    // set up; exits the bench when it cannot start or set up.
    TorchRounds(const std::string& figure, const std::vector<std::string>& args) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) fail("no pipes");
        const std::string script = std::string(VANTOR_TEST_DATA_DIR) + "/../../bench/torch_rounds.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, figure};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ < 0) fail("fork failed");
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        to_ = fdopen(toChild[1], "w");
        from_ = fdopen(fromChild[0], "r");
        if (readLine() != "ready") fail("the torch side did not set up");
    }

    TorchRounds(const TorchRounds&) = delete;
    TorchRounds& operator=(const TorchRounds&) = delete;

    ~TorchRounds() {
        std::fclose(to_);
        std::fclose(from_);
        waitpid(pid_, nullptr, 0);
    }

    // The seconds of one torch run.
    double round() {
        std::fputs("run\n", to_);
        std::fflush(to_);
        const std::string line = readLine();
        if (line.empty()) fail("the torch side stopped");
        return std::atof(line.c_str());
    }

private:
    std::string readLine() {
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
        return line;
    }

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "torch baseline: %s\n", what);
        std::exit(1);
    }

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

struct AlternatedFigure {
    double ours = 0, torch = 0;                // median seconds
    double ratio = 0, ratioLow = 0, ratioHigh = 0;  // torch / ours: median, lowest, highest
};

// `rounds` alternated rounds of `ours` and torch's run after one untimed run
// of each, labelled `name`.
inline AlternatedFigure alternateWithTorch(const char* name, int rounds, const std::function<void()>& ours,
                                           TorchRounds& torch) {
    ours();
    torch.round();
    std::vector<double> oursSeconds, torchSeconds, ratios;
    for (int r = 0; r < rounds; ++r) {
        const double load = loadAverage(), busy = busyCores();
        const double mine = fastest(1, ours, WarmUp::no);
        const double theirs = torch.round();
        oursSeconds.push_back(mine);
        torchSeconds.push_back(theirs);
        ratios.push_back(theirs / mine);
        std::printf("  %s round %d (load %.1f, %.1f cores busy before): ours %.3f s, torch %.3f s, ratio %.2f\n",
                    name, r + 1, load, busy, mine, theirs, theirs / mine);
        std::fflush(stdout);
    }
    const AlternatedFigure f{median(oursSeconds), median(torchSeconds), median(ratios),
                             *std::min_element(ratios.begin(), ratios.end()),
                             *std::max_element(ratios.begin(), ratios.end())};
    std::printf("%s: ours %.3f s, torch float32 %.3f s (medians of %d rounds); torch / ours %.2f [%.2f-%.2f]; "
                "load average now %.1f\n",
                name, f.ours, f.torch, rounds, f.ratio, f.ratioLow, f.ratioHigh, loadAverage());
    return f;
}

}  // namespace benchsupport
