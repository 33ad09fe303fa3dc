// Server time per streamed token through POST /v1/responses against POST
// /v1/chat/completions (the anchor) on the same engine, which hands out its
// tokens as fast as they are read: the per-token figure is the cost of the
// dialect's writer, framing and socket writes. Target: at most 1.1 times the
// chat figure.
//
//   bench_responses_stream_cost [tokens per reply, default 2000] [replies, default 9]
#include <fmt/format.h>

#include "stream_bench_support.h"

namespace {

double perTokenUs(std::uint16_t port, std::string_view path, std::string_view body, std::string_view marker,
                  std::uint32_t tokens) {
    return benchsupport::perTokenUs(benchsupport::streamArrivals(port, path, body, marker), tokens);
}

}  // namespace

int main(int argc, char** argv) {
    auto bench = benchsupport::startStreamBench(argc, argv);
    if (!bench) return 1;
    const std::uint32_t tokens = bench->tokens;
    const int replies = bench->replies;
    const std::uint16_t port = bench->server.port();
    constexpr std::string_view kChat = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
    constexpr std::string_view kResponses = R"({"model":"bench","stream":true,"input":"go"})";
    auto medians = benchsupport::medianPerToken(
        replies, [&] { return perTokenUs(port, "/v1/chat/completions", kChat, "\"content\":\" ", tokens); },
        [&] { return perTokenUs(port, "/v1/responses", kResponses, "response.output_text.delta", tokens); });
    const std::string title = fmt::format("streamed reply of {} tokens, median of {} replies", tokens, replies);
    return benchsupport::printPerToken(medians, title.c_str(), "/v1/chat/completions", "/v1/responses",
                                       "responses / chat", 1.1);
}
