// The stop-text search of a streamed Responses reply: time per token over
// the last 1k tokens of a 16k-token reply with four stop texts (none of which
// occurs) against the first 1k tokens of the same reply (the anchor). The
// search looks only at the text each token adds, so the ratio stays near 1
// (target <= 1.2); a search of the whole text per token would grow with it.
//
//   bench_responses_stop_search [replies, default 5]
#include <cstdio>
#include <cstdlib>

#include "base/logger.h"
#include "stream_bench_support.h"

int main(int argc, char** argv) {
    constexpr std::uint32_t kTokens = 16'384;
    constexpr std::uint32_t kWindow = 1'024;
    const int replies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    base::logging::setLevel(base::logging::Level::error);
    benchsupport::LoopbackServer server(
        8, [](http::Handlers& handlers) { benchsupport::installStreamRoutes(handlers, kTokens); });
    if (server.port() == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    constexpr std::string_view kBody =
        R"({"model":"bench","stream":true,"input":"go","stop":["</answer>","\n\nUser:","###","STOP HERE"]})";
    auto windowUs = [](const std::vector<benchsupport::Clock::time_point>& a, std::size_t from) {
        return std::chrono::duration<double, std::micro>(a[from + kWindow] - a[from]).count() / kWindow;
    };
    std::vector<double> first, last;
    for (int i = 0; i <= replies; ++i) {  // the first reply warms up
        auto arrivals = benchsupport::streamArrivals(server.port(), "/v1/responses", kBody, "response.output_text.delta");
        if (arrivals.size() != kTokens) {
            std::fprintf(stderr, "incomplete reply: %zu of %u token events\n", arrivals.size(), kTokens);
            return 1;
        }
        if (i == 0) continue;
        first.push_back(windowUs(arrivals, 0));
        last.push_back(windowUs(arrivals, kTokens - kWindow - 1));
    }
    const double a = benchsupport::median(first), b = benchsupport::median(last);
    std::printf("streamed Responses reply of %u tokens with four stop texts, median of %d replies\n", kTokens, replies);
    std::printf("  first 1k tokens  %8.3f us per token (anchor)\n", a);
    std::printf("  last 1k tokens   %8.3f us per token\n", b);
    std::printf("  ratio last / first: %.3f (target <= 1.2)\n", b / a);
    return 0;
}
