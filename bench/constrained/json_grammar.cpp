// JSON grammar: the allowed-token mask of one decode step over a 151,936-token
// vocabulary (the size of Qwen2's), inside a string at nesting depths 1, 8 and
// 32, against the per-token check that restores the saved state and feeds
// every token's bytes (the same answer, token by token). Also the time to
// build the token table, against copying the token byte strings it holds.
//
// The vocabulary is synthetic and seeded: single bytes, words with and without
// a leading space, digits, punctuation and JSON fragments, whitespace runs,
// Cyrillic and CJK characters, and pieces of UTF-8 sequences.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "constrained/json_grammar.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kVocab = 151'936;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> syntheticVocabulary() {
    std::mt19937 rng(151936);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::set<std::string> seen;
    std::vector<std::string> vocab;
    auto add = [&](std::string t) {
        if (!t.empty() && vocab.size() < kVocab - 1 && seen.insert(t).second) vocab.push_back(std::move(t));
    };
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    const std::vector<std::string> punct = {"\"", "\":", "\",", "{\"", "\"}", "\":\"", "\"},{\"", "[", "]", "},", "{",
                                            "}", ",", ".", ":", ";", "(", ")", "\\n", "\\\"", "->", "==", "!=", "//",
                                            "/*", "*/", "<", ">", "</", "'", "`", "```", "...", "?", "!", "-", "_"};
    const std::vector<std::string> multibyte = {"\xD0\xB0", "\xD0\xBD", "\xD0\xBE", "\xD1\x82", "\xE4\xB8\x80",
                                                "\xE7\x9A\x84", "\xE6\x98\xAF", "\xE5\x9C\xA8", "\xC3\xA9", "\xC3\xB6"};
    while (vocab.size() < kVocab - 1) {
        const std::size_t kind = pick(20);
        std::string t;
        if (kind < 11) {  // words, half of them with a leading space
            if (pick(2)) t += ' ';
            const std::size_t len = 1 + pick(9);
            for (std::size_t k = 0; k < len; ++k) t += static_cast<char>('a' + pick(26));
            if (pick(6) == 0) t[t.size() - len] = static_cast<char>(t[t.size() - len] - 32);
        } else if (kind < 13) {
            t = std::to_string(pick(1000));
        } else if (kind < 15) {
            t = punct[pick(punct.size())] + punct[pick(punct.size())];
            if (pick(2)) t += static_cast<char>('a' + pick(26));
        } else if (kind < 16) {
            t = std::string(1 + pick(16), pick(3) ? ' ' : '\n');
        } else if (kind < 19) {
            for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) t += multibyte[pick(multibyte.size())];
            if (pick(4) == 0) t.pop_back();  // a piece of a UTF-8 sequence
        } else {
            t = " " + std::to_string(pick(100000)) + punct[pick(punct.size())];
        }
        add(std::move(t));
    }
    vocab.emplace_back();  // the end-of-sequence id has no bytes
    return vocab;
}

// The naive check: every token from the saved state, one at a time.
std::size_t tokenByTokenCount(constrained::Grammar& g, const std::vector<std::string>& vocab) {
    const constrained::Saved saved = g.save();
    std::size_t allowed = 0;
    for (const std::string& token : vocab) {
        if (token.empty()) continue;
        g.restoreFrom(saved);
        bool ok = true;
        for (char c : token)
            if (!g.tryAdvance(c) || g.overflow()) {
                ok = false;
                break;
            }
        allowed += ok;
    }
    g.restoreFrom(saved);
    return allowed;
}

}  // namespace

int main() {
    const std::vector<std::string> vocab = syntheticVocabulary();
    const std::int32_t eos = static_cast<std::int32_t>(vocab.size() - 1);

    // Building the table, against copying its strings.
    constexpr int kBuilds = 5;
    double buildMs = 1e300, copyMs = 1e300;
    std::size_t sink = 0;
    for (int i = 0; i < kBuilds; ++i) {
        auto start = Clock::now();
        std::vector<std::string> copy = vocab;
        copyMs = std::min(copyMs, msSince(start));
        sink += copy.size();
        start = Clock::now();
        const constrained::TokenTable table = constrained::TokenTable::build(vocab, {eos});
        buildMs = std::min(buildMs, msSince(start));
        sink += table.size();
    }
    std::printf("token table, %zu tokens: build %.2f ms, copying the strings %.2f ms, ratio %.1f\n", vocab.size(), buildMs,
                copyMs, buildMs / copyMs);

    const constrained::TokenTable table = constrained::TokenTable::build(vocab, {eos});
    struct State {
        const char* what;
        int depth;
        std::string prefix;
    };
    std::vector<State> states;
    for (int depth : {1, 8, 32}) {
        states.push_back({"in a string", depth, std::string(static_cast<std::size_t>(depth - 1), '[') + "\"abc"});
        states.push_back({"at a value", depth, std::string(static_cast<std::size_t>(depth), '[') + "1,"});
    }
    for (const State& state : states) {
        const int depth = state.depth;
        constrained::Grammar g(nullptr);
        for (char c : state.prefix) g.tryAdvance(c);

        constrained::TokenMask mask;
        constexpr int kSteps = 20;
        double maskMs = 1e300;
        for (int i = 0; i < kSteps; ++i) {
            const auto start = Clock::now();
            g.allowedTokens(table, mask);
            maskMs = std::min(maskMs, msSince(start));
        }
        double naiveMs = 1e300;
        std::size_t naiveAllowed = 0;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            naiveAllowed = tokenByTokenCount(g, vocab);
            naiveMs = std::min(naiveMs, msSince(start));
        }
        std::printf("mask at depth %2d, %-11s: %.2f ms per step, %6zu tokens allowed; token by token %.2f ms "
                    "(%zu allowed); ratio %.1fx faster\n",
                    depth, state.what, maskMs, mask.count(), naiveMs, naiveAllowed, naiveMs / maskMs);
        if (mask.count() != naiveAllowed) std::printf("  MISMATCH between the two counts\n");
    }
    return sink == 0;
}
