// Streaming gates over a reply fed token by token, as a streaming handler
// calls them: the tool gate, the think gate and the closer-suffix test after
// every token, splitting off the reasoning block when the think gate says so.
//
// Figure: total time for a 32k-token reply (reasoning, a mention of a tool
// call, code, then the answer). Anchors, measured in the same run: the same
// reply cut to 8k tokens (a ratio near 1 after scaling by 4 means no
// quadratic work), and the tool gate called without its per-reply state on
// every token (the whole text searched each time).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "reply/streaming_gates.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A reply of `count` tokens of about four bytes each.
std::vector<std::string> replyTokens(std::size_t count) {
    std::mt19937 rng(32768);
    const std::vector<std::string> words = {" the", " a", " to", " of", " and", " function", " value", " we", " call",
                                            " result", " is", " x", " =", " 42", ".", ",", "\n", " (", ")", " {",
                                            " }", " <", "b", ">", " \"", "name", "\":", " if", " return", " i++",
                                            ";", " tool", "_call", " think", " weather", " Paris", " 3.14", "\n\n"};
    std::vector<std::string> tokens = {"<think>"};
    while (tokens.size() < count / 2) tokens.push_back(words[rng() % words.size()]);
    tokens.push_back("</think>");
    tokens.push_back("\n\n");
    while (tokens.size() < count) tokens.push_back(words[rng() % words.size()]);
    return tokens;
}

struct Totals {
    double ms = 0;
    std::size_t buffered = 0, splits = 0, withheld = 0;
};

Totals feed(const std::vector<std::string>& tokens, bool statelessToolGate) {
    Totals totals;
    const auto start = Clock::now();
    std::string text;
    reply::ToolGateState tools;
    reply::ThinkGateState think;
    bool released = false;
    for (const std::string& token : tokens) {
        text += token;
        const bool buffer = statelessToolGate ? reply::streamShouldBufferForTools(text)
                                              : reply::streamShouldBufferForTools(text, tools);
        if (buffer) {
            ++totals.buffered;
            continue;
        }
        switch (reply::streamThinkGateScan(text, true, released, false, think)) {
            case reply::ThinkGateVerdict::split: {
                // The reasoning goes out in its own field; the answer phase starts after the closer.
                const std::optional<reply::TagSpan> close = reply::indexOfThinkCloseTag(text, 0);
                text = close ? text.substr(close->pos + close->len) : std::string();
                think = {};
                tools = {};
                released = true;
                ++totals.splits;
                break;
            }
            case reply::ThinkGateVerdict::pass:
                totals.withheld += reply::partialThinkCloseSuffixLen(text);
                break;
            case reply::ThinkGateVerdict::hold: break;
        }
    }
    totals.ms = msSince(start);
    return totals;
}

double best(const std::vector<std::string>& tokens, bool stateless, int runs, Totals& last) {
    double ms = 1e300;
    for (int i = 0; i < runs; ++i) {
        last = feed(tokens, stateless);
        ms = std::min(ms, last.ms);
    }
    return ms;
}

}  // namespace

int main() {
    const std::vector<std::string> full = replyTokens(32'768);
    const std::vector<std::string> quarter = replyTokens(8'192);
    std::size_t bytes = 0;
    for (const std::string& t : full) bytes += t.size();

    Totals t32, t8, tStateless;
    const double ms32 = best(full, false, 5, t32);
    const double ms8 = best(quarter, false, 5, t8);
    const double msStateless = best(full, true, 1, tStateless);
    std::printf("gates over a %zu-token reply (%zu bytes), token by token: %.2f ms total (%.3f us per token; "
                "%zu buffered, %zu split, %zu bytes withheld)\n",
                full.size(), bytes, ms32, ms32 * 1000.0 / static_cast<double>(full.size()), t32.buffered, t32.splits,
                t32.withheld);
    std::printf("8k-token reply: %.2f ms; 32k / (4 x 8k) = %.2f (1.0 is linear, 4.0 quadratic)\n", ms8, ms32 / (4 * ms8));
    std::printf("tool gate without per-reply state: %.2f ms; ratio %.1fx slower\n", msStateless, msStateless / ms32);
    return 0;
}
