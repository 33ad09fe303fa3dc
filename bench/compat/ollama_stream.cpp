// Streamed tokens per second of POST /api/chat (the Ollama bridge: the
// OpenAI handler's events converted into NDJSON lines) against POST
// /v1/chat/completions (the anchor) on the same engine, in the same run.
// By default the engine hands out tokens as fast as they are read, so the
// figure is what the conversion costs; with a pace (one token every <pace>
// microseconds, as an inference thread would) it is what a client sees.
// The ratio is Ollama's rate over OpenAI's.
//
//   bench_ollama_stream [tokens per reply, default 2000] [replies per path, default 10] [pace µs, default 0]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/chat_completions.h"
#include "api/chat_engine.h"
#include "base/logger.h"
#include "compat/ollama_handlers.h"
#include "http/server.h"
#include "../loopback_server.h"
#include "../paced_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// One streamed request; the number of `marker` occurrences it carried.
std::size_t streamOnce(std::uint16_t port, std::string_view path, std::string_view marker) {
    static const std::string body =
        R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
    const int fd = benchsupport::postLoopback(port, path, body);
    if (fd < 0) return 0;
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t count = 0;
    for (std::size_t at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at + 1)) ++count;
    return count;
}

struct Path {
    const char* name;
    std::string_view path;
    std::string_view marker;
    double seconds = 0;
    std::size_t tokens = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t tokens = argc > 1 ? static_cast<std::uint32_t>(std::atol(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::chrono::microseconds pace(argc > 3 ? std::atol(argv[3]) : 0);
    base::logging::setLevel(base::logging::Level::error);
    benchsupport::LoopbackServer server(1, [tokens, pace](http::Handlers& handlers) {
        api::installChatHandlers(handlers, [tokens, pace](http::RequestContext&) {
            return std::unique_ptr<api::ChatEngine>(new benchsupport::PacedEngine({pace, tokens}));
        });
        compat::installOllamaHandlers(handlers, "bench");
    });
    if (server.port() == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // The reply's first token loses its leading space, so the markers end at the word.
    Path openai{"/v1/chat/completions", "/v1/chat/completions", "word\"},\"finish_reason\":null"};
    Path ollama{"/api/chat", "/api/chat", "word\"},\"done\":false"};
    // Alternating replies, so that both paths see the same machine load.
    for (int round = -1; round < rounds; ++round) {
        for (Path* p : {&openai, &ollama}) {
            const auto start = Clock::now();
            const std::size_t got = streamOnce(server.port(), p->path, p->marker);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (got != tokens) {
                std::fprintf(stderr, "%s: %zu of %u tokens\n", p->name, got, tokens);
                return 1;
            }
            if (round < 0) continue;  // warm-up
            p->seconds += seconds;
            p->tokens += got;
        }
    }
    const double openaiRate = static_cast<double>(openai.tokens) / openai.seconds;
    const double ollamaRate = static_cast<double>(ollama.tokens) / ollama.seconds;
    std::printf("streamed chat, %u tokens per reply, one every %lld us, %d replies per path\n", tokens,
                static_cast<long long>(pace.count()), rounds);
    std::printf("  %-22s %12.0f tokens/s (anchor)\n", openai.name, openaiRate);
    std::printf("  %-22s %12.0f tokens/s\n", ollama.name, ollamaRate);
    std::printf("  ratio /api/chat over /v1/chat/completions: %.3f (target >= 0.95)\n", ollamaRate / openaiRate);
    return 0;
}
