// The stop-string search of a reply as it grows token by token: the cost per
// token at 1k and at 16k tokens must stay flat (a search of the whole text
// per token would grow sixteen-fold). The anchor, measured in the same run,
// is exactly that whole-text search.
//
//   bench_stop_search [repeats, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/reply_text.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kStops = {"</answer>", "\n\nUser:", "###"};

// Token i of the reply: a few ordinary words, none completing a stop string.
std::string tokenBytes(std::size_t i) {
    static const char* const words[] = {" the", " model", " writes", " text", "#", "\n", " User", ":x"};
    return words[i % 8];
}

// Nanoseconds per token to stream `tokens` tokens through the search.
template <class Search>
double nsPerToken(std::size_t tokens, int repeats, Search search) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        const std::size_t found = search(tokens);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (found != 0) {
            std::fprintf(stderr, "a stop string matched where none should\n");
            std::exit(1);
        }
        best = std::min(best, ns / static_cast<double>(tokens));
    }
    return best;
}

// Through api::ReplyText: returns the number of stop matches (0).
std::size_t replyText(std::size_t tokens) {
    api::ReplyText reply(kStops);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < tokens; ++i) {
        reply.push(tokenBytes(i));
        if (reply.stopped()) ++matches;
    }
    return matches + (reply.whole().empty() ? 1 : 0);
}

// The anchor: every stop string searched over the whole text after each token.
std::size_t wholeText(std::size_t tokens) {
    std::string text;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < tokens; ++i) {
        text += tokenBytes(i);
        for (const std::string& stop : kStops)
            if (text.find(stop) != std::string::npos) ++matches;
    }
    return matches;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double small = nsPerToken(1'000, repeats, replyText);
    const double large = nsPerToken(16'000, repeats, replyText);
    const double anchorSmall = nsPerToken(1'000, repeats, wholeText);
    const double anchorLarge = nsPerToken(16'000, repeats, wholeText);
    std::printf("stop-string search, ns per token (%zu stop strings, best of %d)\n", kStops.size(), repeats);
    std::printf("%-22s %10s %10s %8s\n", "", "1k tokens", "16k tokens", "growth");
    std::printf("%-22s %10.1f %10.1f %7.2fx\n", "reply text", small, large, large / small);
    std::printf("%-22s %10.1f %10.1f %7.2fx\n", "anchor: whole text", anchorSmall, anchorLarge, anchorLarge / anchorSmall);
    std::printf("flat is 1x; a search that grows with the reply shows about 16x\n");
    return 0;
}
