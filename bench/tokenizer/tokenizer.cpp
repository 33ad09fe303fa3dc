// Tokenizer throughput and load time on the real tokenizer files.
//
// Encode: MB/s of each tokenizer kind on 1 MB of mixed text (prose, code,
// digits, CJK, Cyrillic, emoji), against a plain pass that counts the text's
// UTF-8 characters. Load: tokenizer.json to a ready tokenizer, against
// parsing the same JSON text alone.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kData = VANTOR_TEST_DATA_DIR "/";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 1 MB of seeded random text: words of Latin letters (a vocabulary of 5,000
// made-up words, so merges do real work), numbers, Cyrillic and CJK words,
// emoji, punctuation, code and line breaks.
std::string mixedText() {
    std::mt19937 rng(42);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::string> words;
    for (int w = 0; w < 5000; ++w) {
        std::string word;
        const std::size_t len = 2 + pick(9);
        for (std::size_t k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + pick(26)));
        if (pick(5) == 0) word[0] = static_cast<char>(word[0] - 32);
        words.push_back(word);
    }
    const std::vector<std::string> others = {"\xD0\xBD\xD0\xB5\xD1\x89\xD0\xBE", "\xE6\x88\x91\xE6\x83\xB3",
                                             "\xF0\x9F\x9A\x80", "C\xE1\xBB\xAD" "a", ", ", ". ", "!!", "'s", "\n",
                                             "\n\n", "    ", "{ return x->y; }", "#include <x.h>\n"};
    std::string text;
    while (text.size() < 1'000'000) {
        const std::size_t kind = pick(10);
        if (kind < 6) {
            text += words[pick(words.size())];
        } else if (kind == 6) {
            text += std::to_string(rng() % 100000);
        } else {
            text += others[pick(others.size())];
        }
        text.push_back(' ');
    }
    text.resize(1'000'000);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
    return text;
}

// Best of `runs` timings of f, in seconds.
template <class F>
double best(int runs, F f) {
    double bestSeconds = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        f();
        bestSeconds = std::min(bestSeconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return bestSeconds;
}

volatile std::size_t sink;

}  // namespace

int main() {
    base::logging::setLevel(base::logging::Level::warn);
    const std::string text = mixedText();
    const double mb = static_cast<double>(text.size()) / 1e6;

    const double anchor = best(5, [&] {
        std::size_t chars = 0;
        for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        sink = chars;
    });
    std::printf("anchor: counting UTF-8 characters of %.2f MB: %.1f MB/s\n", mb, mb / anchor);

    const struct {
        const char* name;
        const char* folder;
    } kinds[] = {{"byte-level BPE (gpt2)", "gpt2"},
                 {"SentencePiece BPE (tinyllama)", "tinyllama"},
                 {"WordPiece (bert-base-uncased)", "bert-base-uncased"}};
    for (const auto& kind : kinds) {
        auto tok = tokenizer::loadTokenizer(kData + "tokenizers/" + kind.folder);
        if (!tok) {
            std::printf("%s: load failed: %s\n", kind.name, tok.error().describe().c_str());
            return 1;
        }
        std::size_t count = 0;
        const double seconds = best(3, [&] { count = tok->encode(text).size(); });
        std::printf("encode %-30s %8.2f MB/s  %zu tokens  (%.0fx the anchor's time)\n", kind.name, mb / seconds, count,
                    seconds / anchor);
    }

    const std::string json = readAll(kData + "tokenizers/gpt2/tokenizer.json");
    const double parseOnly = best(5, [&] { sink = nlohmann::json::parse(json).size(); });
    const double load = best(5, [&] { sink = tokenizer::parseTokenizerContent(json)->vocab.size(); });
    std::printf("load gpt2 tokenizer.json (%.1f MB): %.1f ms; JSON parse alone: %.1f ms; ratio %.2f\n",
                static_cast<double>(json.size()) / 1e6, load * 1e3, parseOnly * 1e3, load / parseOnly);
    return 0;
}
