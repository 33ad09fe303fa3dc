// Streamed tokens per second of the Ollama routes (the bridge: the OpenAI
// handler's token chunks turned into NDJSON lines) against the OpenAI route
// each one runs on, on the same engine, in the same run:
//   POST /api/chat               against POST /v1/chat/completions
//   POST /api/generate           against POST /v1/chat/completions (a chat prompt)
//   POST /api/generate raw=true  against POST /v1/completions
// Every reply is timed the same way, from sending the request to the end of
// the answer, and holds the same number of tokens (checked). By default the
// engine hands out tokens as fast as they are read, so the figure is what
// the conversion costs; with a pace (one token every <pace> microseconds, as
// an inference thread would) it is what a client sees. Each round runs every
// route once, anchor and Ollama route in turns (their order swapped every
// round) after the load average is read; the ratios are medians of the
// per-round ratios with their spread. Replies are long by default (tens of
// milliseconds each) so that a busy machine's preemptions weigh less.
//
//   bench_ollama_stream [tokens per reply, default 20000] [rounds, default 10] [pace µs, default 0]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_completions.h"
#include "api/chat_engine.h"
#include "api/text_handlers.h"
#include "base/logger.h"
#include "compat/ollama_handlers.h"
#include "http/server.h"
#include "../loopback_server.h"
#include "../paced_engine.h"
#include "../load_average.h"
#include "../median.h"

namespace {

using Clock = std::chrono::steady_clock;

// The completions route tokenizes its prompt; any ids do for the paced engine.
class FixedTokenizer : public api::TextTokenizer {
public:
    base::Result<std::vector<std::uint32_t>> tokenize(std::string_view) override {
        return std::vector<std::uint32_t>{1, 2, 3};
    }
    base::Result<std::string> detokenize(std::span<const std::uint32_t>) override { return std::string(); }
};

// One route and the text each of its token events holds (the reply's first
// token loses its leading space, so the markers start at the word).
struct Route {
    std::string_view path;
    std::string_view body;
    std::string_view marker;
};

constexpr std::string_view kChatBody = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
constexpr std::string_view kPromptBody = R"({"model":"bench","stream":true,"prompt":"go"})";
constexpr std::string_view kRawBody = R"({"model":"bench","stream":true,"prompt":"go","raw":true})";

const Route kOpenAiChat{"/v1/chat/completions", kChatBody, "word\"},\"finish_reason\":null"};
const Route kOpenAiCompletions{"/v1/completions", kPromptBody, "word\",\"logprobs\":null"};
const Route kOllamaChat{"/api/chat", kChatBody, "word\"},\"done\":false"};
const Route kOllamaGenerate{"/api/generate", kPromptBody, "word\",\"done\":false"};
const Route kOllamaRaw{"/api/generate", kRawBody, "word\",\"done\":false"};

// Seconds of one streamed request; negative when it did not carry `tokens` markers.
double streamOnce(std::uint16_t port, const Route& route, std::uint32_t tokens) {
    const auto start = Clock::now();
    const int fd = benchsupport::postLoopback(port, route.path, route.body);
    if (fd < 0) return -1;
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t count = 0;
    for (std::size_t at = reply.find(route.marker); at != std::string::npos; at = reply.find(route.marker, at + 1))
        ++count;
    if (count != tokens) {
        std::fprintf(stderr, "%.*s: %zu of %u tokens\n", static_cast<int>(route.path.size()), route.path.data(), count,
                     tokens);
        return -1;
    }
    return seconds;
}

struct Pair {
    const char* name;
    const Route& anchor;
    const Route& ollama;
    std::vector<double> anchorRates, ollamaRates, ratios;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t tokens = argc > 1 ? static_cast<std::uint32_t>(std::atol(argv[1])) : 20000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::chrono::microseconds pace(argc > 3 ? std::atol(argv[3]) : 0);
    base::logging::setLevel(base::logging::Level::error);
    benchsupport::LoopbackServer server(1, [tokens, pace](http::Handlers& handlers) {
        auto engineFor = [tokens, pace](http::RequestContext&) {
            return std::unique_ptr<api::ChatEngine>(new benchsupport::PacedEngine({pace, tokens}));
        };
        api::installChatHandlers(handlers, engineFor);
        api::installTextHandlers(handlers, engineFor, [](http::RequestContext&) {
            return std::unique_ptr<api::TextTokenizer>(new FixedTokenizer);
        });
        compat::installOllamaHandlers(handlers, "bench");
    });
    if (server.port() == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    Pair pairs[] = {{"/api/chat over /v1/chat/completions", kOpenAiChat, kOllamaChat, {}, {}, {}},
                    {"/api/generate over /v1/chat/completions", kOpenAiChat, kOllamaGenerate, {}, {}, {}},
                    {"/api/generate raw over /v1/completions", kOpenAiCompletions, kOllamaRaw, {}, {}, {}}};
    std::vector<double> loads;
    for (int round = -1; round < rounds; ++round) {
        if (round >= 0) loads.push_back(benchsupport::loadAverage());
        for (Pair& p : pairs) {
            // Swapping the order every round keeps a drift of the load off one side.
            const bool anchorFirst = round % 2 == 0;
            const double first = streamOnce(server.port(), anchorFirst ? p.anchor : p.ollama, tokens);
            const double second = streamOnce(server.port(), anchorFirst ? p.ollama : p.anchor, tokens);
            if (first < 0 || second < 0) return 1;
            if (round < 0) continue;  // warm-up
            const double anchorSeconds = anchorFirst ? first : second;
            const double ollamaSeconds = anchorFirst ? second : first;
            p.anchorRates.push_back(tokens / anchorSeconds);
            p.ollamaRates.push_back(tokens / ollamaSeconds);
            p.ratios.push_back(anchorSeconds / ollamaSeconds);
        }
    }
    std::printf("streamed replies of %u tokens, one every %lld us, %d rounds; load average %.1f..%.1f%s\n", tokens,
                static_cast<long long>(pace.count()), rounds, *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()),
                benchsupport::median(loads) > 4 ? " (taken while the machine was busy)" : "");
    for (const Pair& p : pairs) {
        std::printf("  %-40s anchor %9.0f tok/s, Ollama %9.0f tok/s, ratio %.3f [%.3f-%.3f] (target >= 0.95)\n",
                    p.name, benchsupport::median(p.anchorRates), benchsupport::median(p.ollamaRates), benchsupport::median(p.ratios),
                    *std::min_element(p.ratios.begin(), p.ratios.end()),
                    *std::max_element(p.ratios.begin(), p.ratios.end()));
    }
    return 0;
}
