// Decode speed served over HTTP against the same engine in process, in the
// same run: a llama-shaped model folder with random 4-bit weights served by
// `vantor` on the array runtime, and the same shape as a Q4_0 GGUF served by
// `vantor` through llama.cpp. Each streamed completion (temperature 0) of
// kServedTokens tokens follows a prompt of about kContext tokens; its rate is
// the tokens after the first over the time from the first to the last. The
// anchors, measured in the same rounds: the native decode of the generator's
// forward and llama.cpp at its best set-up through the shim; every figure of
// a round, served ones too, is the best of kDecodeRuns runs. Each round
// prints the load average it began with. Target: served >= 0.95 of each anchor.
//
//   bench_served_decode            the 1.3 B shape, 3 rounds
//   bench_served_decode small 5    the 0.37 B shape, 5 rounds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "peer_engines.h"
#include "../load_average.h"
#include "../loopback_socket.h"

namespace {

using namespace bench;

constexpr int kServedTokens = 64;

// `vantor --serve` on one model, from start until the object goes.
class Server {
public:
    Server(const std::filesystem::path& model, const fixtures::TempDir& dir) : port_(benchsupport::freeLoopbackPort()) {
        const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
        pid_ = fixtures::startProcess(VANTOR_BINARY_DIR "/src/entry/vantor",
                                      {"--model", model.string(), "--serve", "--host", "127.0.0.1", "--port",
                                       std::to_string(port_), "--log-file", "off"},
                                      env, dir / ("out-" + std::to_string(port_)), dir / ("err-" + std::to_string(port_)));
        const auto deadline = clock_type::now() + std::chrono::minutes(5);
        while (clock_type::now() < deadline) {
            if (const int fd = benchsupport::connectLoopback(port_); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "the server on %s did not start\n", model.c_str());
        std::exit(1);
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // The best rate of kDecodeRuns completions, as the anchors keep the best of as many runs.
    double bestDecodeRate(const std::string& prompt) const {
        double best = 0;
        for (int run = 0; run < kDecodeRuns; ++run) best = std::max(best, decodeRate(prompt));
        return best;
    }

private:
    // Tokens per second of one streamed completion after its first token.
    double decodeRate(const std::string& prompt) const {
        const nlohmann::json body = {
            {"prompt", prompt}, {"max_tokens", kServedTokens + 1}, {"temperature", 0}, {"stream", true}};
        const int fd = benchsupport::postCompletion(port_, body.dump());
        // One server-sent event per generated token (the last, with the
        // finish reason, carries no text).
        std::vector<clock_type::time_point> tokens;
        std::string pending;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            const auto now = clock_type::now();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                if (line.rfind("data: {", 0) == 0 && line.find("\"text\":\"\"") == std::string::npos) tokens.push_back(now);
            }
        }
        ::close(fd);
        if (tokens.size() < 2) {
            std::fprintf(stderr, "the completion streamed %zu tokens\n", tokens.size());
            std::exit(1);
        }
        return static_cast<double>(tokens.size() - 1) /
               std::chrono::duration<double>(tokens.back() - tokens.front()).count();
    }

    std::uint16_t port_;
    pid_t pid_ = -1;
};

// About kContext tokens of the byte-level vocabulary (letters and spaces).
std::string promptText() {
    std::string text;
    std::mt19937 gen(5);
    while (text.size() < static_cast<std::size_t>(kContext)) text += (gen() % 6 == 0) ? ' ' : static_cast<char>('a' + gen() % 26);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool small = argc > 1 && std::string(argv[1]) == "small";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Shape s = small ? Shape{"0.37B", 1024, 24, 2816, 16, 16} : Shape{"1.3B", 2048, 24, 5632, 16, 8};
    fixtures::TempDir dir;
    writeLlamaFolder(s, dir / "native");
    writeGguf(s, dir / "model.gguf");
    Native native(s);
    Llama llama(s, 0);
    const Server native_server(dir / "native", dir);
    const Server llama_server(dir / "model.gguf", dir);
    const std::string prompt = promptText();

    Series in_process, served, llama_best, llama_served, native_ratio, llama_ratio;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage();
        const double ours = native.decode();
        const double ours_served = native_server.bestDecodeRate(prompt);
        double theirs = 0;
        for (std::size_t u = 0; u < std::size(kSetUps); ++u)
            if (kSetUps[u].for_decode) theirs = std::max(theirs, llama.decode(u));
        const double theirs_served = llama_server.bestDecodeRate(prompt);
        in_process.add(ours);
        served.add(ours_served);
        llama_best.add(theirs);
        llama_served.add(theirs_served);
        native_ratio.add(ours_served / ours);
        llama_ratio.add(theirs_served / theirs);
        std::fprintf(stderr, "round %d of %d (load average %.1f at its start): native %.1f served %.1f, llama.cpp %.1f served %.1f\n",
                     r + 1, rounds, load, ours, ours_served, theirs, theirs_served);
    }
    std::printf("%s, %d rounds, median [min-max], tokens per second at context about %d:\n", s.name, rounds, kContext);
    std::printf("  native: in process %s, served over HTTP %s: served / in process %s (target >= 0.95)\n",
                in_process.text().c_str(), served.text().c_str(), native_ratio.text("%.2f").c_str());
    std::printf("  llama.cpp: best set-up in process %s, served over HTTP %s: served / best %s (target >= 0.95)\n",
                llama_best.text().c_str(), llama_served.text().c_str(), llama_ratio.text("%.2f").c_str());
    return 0;
}
