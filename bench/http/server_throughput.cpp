// Requests per second and p99 latency of GET /health and GET /v1/models on a
// headless server over the real scheduler and registry (two tiny models on
// disk), against a trivial thread-per-connection responder in the same run.
// Also a soak: the thread count and resident size before and after.
//
//   bench_server_throughput [seconds per run, default 10] [connections, default 64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "bench_server.h"
#include "fixtures/model_folder.h"
#include "fixtures/temp_dir.h"
#include "http/server.h"
#include "http/status.h"
#include "base/logger.h"

namespace {

// The anchor: reads a head, answers a fixed 200 with Connection: close, one thread per connection.
class EchoServer {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 128);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::thread([c] {
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                static const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                    "{\"status\":\"ok\"}";
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }).detach();
        }
    }
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct WrkFigures {
    double requestsPerSecond = 0;
    double p99Ms = 0;
    long errors = 0;
};

double toMs(double value, const std::string& unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    return value;
}

WrkFigures runWrk(std::uint16_t port, const std::string& path, int seconds, int connections) {
    std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                      "s --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    WrkFigures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99Ms = toMs(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) f.errors += std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
        f.errors += std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);  // reads at close are expected
    return f;
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

void writeTinyModel(const std::filesystem::path& folder) {
    fixtures::ModelFolderSpec desc;
    desc.config = {{"model_type", "qwen3"}, {"vocab_size", 300}, {"hidden_size", 32}, {"num_hidden_layers", 2},
                   {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"max_position_embeddings", 4096}};
    desc.weights.addF32("model.embed_tokens.weight", {4, 2}, std::vector<float>(8, 0.5f));
    fixtures::writeModelFolder(folder, desc);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    base::logging::setLevel(base::logging::Level::warn);

    fixtures::TempDir root;
    writeTinyModel(root / "org" / "tiny-a");
    writeTinyModel(root / "tiny-b");
    bench::BenchServer server(root.path());
    const std::uint16_t port = server.port();
    if (port == 0) return 1;
    EchoServer echo;

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t threadsBefore = threadCount();
    std::uint64_t rssBefore = status::getProcessResidentBytes().value_or(0);

    WrkFigures anchor = runWrk(echo.port(), "/health", seconds, connections);
    WrkFigures health = runWrk(port, "/health", seconds, connections);
    WrkFigures models = runWrk(port, "/v1/models", seconds, connections);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t threadsAfter = threadCount();
    std::uint64_t rssAfter = status::getProcessResidentBytes().value_or(0);

    std::printf("connections=%d seconds=%d per run\n", connections, seconds);
    std::printf("anchor  echo /health : %10.0f req/s  p99 %7.2f ms  errors %ld\n", anchor.requestsPerSecond, anchor.p99Ms,
                anchor.errors);
    std::printf("vantor  /health      : %10.0f req/s  p99 %7.2f ms  errors %ld  ratio %.2f\n", health.requestsPerSecond,
                health.p99Ms, health.errors, health.requestsPerSecond / std::max(anchor.requestsPerSecond, 1.0));
    std::printf("vantor  /v1/models   : %10.0f req/s  p99 %7.2f ms  errors %ld  ratio %.2f\n", models.requestsPerSecond,
                models.p99Ms, models.errors, models.requestsPerSecond / std::max(anchor.requestsPerSecond, 1.0));
    std::printf("soak: threads %zu -> %zu, resident %.1f MiB -> %.1f MiB\n", threadsBefore, threadsAfter,
                rssBefore / 1048576.0, rssAfter / 1048576.0);
    return 0;
}
