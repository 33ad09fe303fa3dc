#pragma once
// Runs a test body in a forked child process (for state a process reads
// once, or a device started under other settings), with its standard error
// in a file; the body's result is the child's exit status. The wait is
// bounded to catch a hang, not slowness: 90 seconds unless the caller says
// otherwise, about four times the slowest such child measured on lavapipe
// with the machine loaded (23 s).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace keel_gpu_test {

struct Child {
    int status = -1;  // exit status, -1 when it did not exit (or was stopped)
    std::string err;
};

// Runs `body` in a child process with standard error in a file; its exit
// status is body's result. The wait is bounded at `seconds`.
inline Child run_child(const std::filesystem::path& folder, const std::function<int()>& body, int seconds = 90) {
    const std::filesystem::path err = folder / "child.err";
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(99);
        std::exit(body());
    }
    Child child;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not finish";
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) child.status = WEXITSTATUS(status);
    std::ifstream in(err);
    std::ostringstream text;
    text << in.rdbuf();
    child.err = text.str();
    return child;
}

}  // namespace keel_gpu_test
