#pragma once
// End-to-end support for the npm client tests: runs a script of
// tests/clients with node against a server and reads back what the client
// library returned, and starts the real server binary on the tiny GGUF.
//
//   TEST(Something, Case) {
//       VANTOR_SKIP_WITHOUT_CLIENTS();
//       clientstest::VantorServer server;              // or apitest::ChatServer
//       auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
//       ASSERT_TRUE(run.ok()) << run.err;
//       ... run.json ...
//   }
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "../entry/process_support.h"

namespace clientstest {

inline const std::filesystem::path kClientsDir = VANTOR_SOURCE_DIR "/tests/clients";
inline const char* const kServerBinary = VANTOR_BINARY_DIR "/src/entry/vantor";

// Both client packages are installed (scripts/setup.sh runs npm ci in tests/clients).
inline bool clientsInstalled() {
    return std::filesystem::exists(kClientsDir / "node_modules" / "openai" / "package.json") &&
           std::filesystem::exists(kClientsDir / "node_modules" / "@anthropic-ai" / "sdk" / "package.json");
}

#define VANTOR_SKIP_WITHOUT_CLIENTS()                                                                 \
    do {                                                                                              \
        if (!clientstest::clientsInstalled())                                                         \
            GTEST_SKIP() << "npm clients not installed: run scripts/setup.sh (npm ci in tests/clients)"; \
    } while (0)

struct ClientRun {
    int status = -1;   // exit status; -1 when killed or not started
    std::string out;   // standard output
    std::string err;   // standard error
    nlohmann::json json;  // standard output parsed (null when it is not JSON)

    bool ok() const { return status == 0 && !json.is_null(); }
};

// Runs `node tests/clients/<script> <args...>` and waits at most `limit`;
// a script still running then is killed. The limit only guards against a
// hang: on a machine busy with other builds a run can take many seconds.
inline ClientRun runClient(const std::string& script, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ClientRun run;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    const std::string scriptPath = (kClientsDir / script).string();
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(scriptPath.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::chdir(kClientsDir.c_str());
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int waitStatus = 0;
    ::waitpid(pid, &waitStatus, 0);
    if (killed) run.err += "\n[killed after " + std::to_string(limit.count()) + " ms]";
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    run.json = nlohmann::json::parse(run.out, nullptr, false);
    if (run.json.is_discarded()) run.json = nullptr;
    return run;
}

// The server binary serving the tiny llama GGUF (through llama.cpp) on a free
// loopback port; stopped with SIGTERM when destroyed. Its standard error goes
// to a file that log() reads.
class VantorServer {
public:
    explicit VantorServer(const fixtures::TinyLlamaSpec& desc = {}, std::vector<std::string> extraArgs = {}) {
        fixtures::writeTinyLlamaGguf(dir_ / "tiny.gguf", desc);
        startWithRetries(dir_ / "tiny.gguf", extraArgs);
    }
    // The binary serving a model the caller wrote (a GGUF file or a model folder).
    explicit VantorServer(const std::filesystem::path& model, std::vector<std::string> extraArgs = {}) {
        startWithRetries(model, extraArgs);
    }
    // `vantor serve` over the models root under $HOME, every model loaded on demand.
    struct ModelsRoot {};
    explicit VantorServer(ModelsRoot, std::vector<std::string> extraArgs = {}) { startWithRetries({}, extraArgs); }
    ~VantorServer() { stop(); }
    VantorServer(const VantorServer&) = delete;
    VantorServer& operator=(const VantorServer&) = delete;

    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fixtures::readFile(dir_ / "err"); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

private:
    void startWithRetries(const std::filesystem::path& model, const std::vector<std::string>& extraArgs) {
        for (int attempt = 0; attempt < 3 && !listening_; ++attempt) start(model, extraArgs);
    }

    void start(const std::filesystem::path& model, const std::vector<std::string>& extraArgs) {
        port_ = entry_test::freePortNumber();
        std::vector<std::string> args{kServerBinary, "--model", model.string(), "--serve"};
        if (model.empty()) args = {kServerBinary, "serve"};
        args.insert(args.end(), {"--port", std::to_string(port_), "--host", "127.0.0.1", "--log-file", "off"});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errPath = (dir_ / "err").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execv(kServerBinary, argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited (for example the port was taken)
                pid_ = -1;
                return;
            }
            if (entry_test::listensOn(pid_, port_)) {
                listening_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }

    fixtures::TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// The content of a streamed chat reply's deltas, in order.
inline std::string streamedContent(nlohmann::json chunks) {
    std::string text;
    for (nlohmann::json& c : chunks)
        if (c["choices"].is_array() && !c["choices"].empty() && c["choices"][0]["delta"]["content"].is_string())
            text += c["choices"][0]["delta"]["content"].get<std::string>();
    return text;
}

}  // namespace clientstest
