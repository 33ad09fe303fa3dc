// Server time per streamed token through POST /v1/responses against POST
// /v1/chat/completions (the anchor) on the same engine, which hands out its
// tokens as fast as they are read: the per-token figure is the cost of the
// dialect's writer, framing and socket writes. Target: at most 1.1 times the
// chat figure.
//
//   bench_responses_stream_cost [tokens per reply, default 2000] [replies, default 9]
#include <cstdio>
#include <cstdlib>

#include "base/logger.h"
#include "stream_bench_support.h"

namespace {

using benchsupport::Clock;

// Microseconds per token of one streamed reply, from its first to its last token event.
double perTokenUs(std::uint16_t port, std::string_view path, std::string_view body, std::string_view marker,
                  std::uint32_t tokens) {
    auto arrivals = benchsupport::streamArrivals(port, path, body, marker);
    if (arrivals.size() != tokens) return -1;
    return std::chrono::duration<double, std::micro>(arrivals.back() - arrivals.front()).count() / double(tokens - 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t tokens = argc > 1 ? static_cast<std::uint32_t>(std::atol(argv[1])) : 2000;
    const int replies = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    base::logging::setLevel(base::logging::Level::error);
    benchsupport::LoopbackServer server(
        8, [tokens](http::Handlers& handlers) { benchsupport::installStreamRoutes(handlers, tokens); });
    if (server.port() == 0 || tokens < 2) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    constexpr std::string_view kChat = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
    constexpr std::string_view kResponses = R"({"model":"bench","stream":true,"input":"go"})";
    std::vector<double> chat, responses;
    for (int i = 0; i <= replies; ++i) {  // the first round warms up both paths
        double c = perTokenUs(server.port(), "/v1/chat/completions", kChat, "\"content\":\" ", tokens);
        double r = perTokenUs(server.port(), "/v1/responses", kResponses, "response.output_text.delta", tokens);
        if (c < 0 || r < 0) {
            std::fprintf(stderr, "incomplete reply\n");
            return 1;
        }
        if (i > 0) {
            chat.push_back(c);
            responses.push_back(r);
        }
    }
    const double c = benchsupport::median(chat), r = benchsupport::median(responses);
    std::printf("streamed reply of %u tokens, median of %d replies\n", tokens, replies);
    std::printf("  /v1/chat/completions  %8.3f us per token (anchor)\n", c);
    std::printf("  /v1/responses         %8.3f us per token\n", r);
    std::printf("  ratio responses / chat: %.3f (target <= 1.1)\n", r / c);
    return 0;
}
