// The tokenizers against the ids their vocabularies give seeded hostile texts
// (mixed scripts, combining marks, emoji sequences, whitespace runs,
// private-use and control characters, composed and decomposed forms). The ids
// were recorded once with llama.cpp by vantor-record-token-ids into
// tests/data/tokenizer-random/ (see the README there).
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "fixtures/hostile_text.h"
#include "fixtures/tokenizer_vectors.h"
#include "fixtures/vocab_gguf.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer_random_test {

using fixtures::TokenizerLayout;
using tokenizer::Tokenizer;

// The texts of the recordings. After changing the generator, record again with
//   build/tests/fixtures/vantor-record-token-ids 2323 3000 tests/data
constexpr std::uint64_t kSeed = 2323;
constexpr std::size_t kCount = 3000;

const std::string kData = VANTOR_TEST_DATA_DIR "/";

const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = fixtures::hostileTexts(kSeed, kCount);
    return all;
}

std::vector<std::vector<std::uint32_t>> readRecording(const std::string& name) {
    std::ifstream in(kData + "tokenizer-random/" + name + ".ids", std::ios::binary);
    std::string header;
    std::getline(in, header);
    char expected[128];
    std::snprintf(expected, sizeof expected, "# hostile texts seed=%llu count=%zu digest=%016llx ",
                  static_cast<unsigned long long>(kSeed), kCount,
                  static_cast<unsigned long long>(fixtures::textsDigest(texts())));
    EXPECT_TRUE(header.starts_with(expected)) << name << " was recorded for other texts: " << header;
    std::vector<std::vector<std::uint32_t>> ids;
    for (std::string line; std::getline(in, line);) {
        std::istringstream numbers(line);
        auto& row = ids.emplace_back();
        for (std::uint32_t id; numbers >> id;) row.push_back(id);
    }
    return ids;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", ch);
        if (ch < 0x20 || ch == 0x7F) out += buf;
        else out.push_back(static_cast<char>(ch));
    }
    return out;
}

// Whether any character of a (valid UTF-8) text satisfies `pred`.
bool anyChar(const std::string& text, const std::function<bool(UChar32)>& pred) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        UChar32 cp;
        U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), cp);
        if (pred(cp)) return true;
    }
    return false;
}

// Texts on which llama.cpp's WordPiece departs from the BERT normalizer that
// tokenizer.json files name, so its ids are no reference there:
// - spacing and enclosing marks (Mc, Me): llama.cpp drops every mark when it
//   strips accents; the normalizer drops only nonspacing marks (Mn);
// - Hangul syllables: llama.cpp's decomposition keeps only the leading
//   consonant; the normalizer keeps the whole jamo sequence;
// - vertical tab, form feed and U+0085: llama.cpp separates words at them;
//   the normalizer removes them as control characters before it looks for
//   whitespace.
bool llamaCppDepartsFromBert(const std::string& text) {
    return anyChar(text, [](UChar32 cp) {
        const auto type = u_charType(cp);
        return type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK || (cp >= 0xAC00 && cp <= 0xD7A3) ||
               cp == 0x0B || cp == 0x0C || cp == 0x85;
    });
}

void compareWithRecording(const Tokenizer& tok, const std::string& name,
                          const std::function<bool(const std::string&)>& excluded = {}) {
    const auto recorded = readRecording(name);
    ASSERT_EQ(recorded.size(), texts().size()) << name;
    std::size_t compared = 0, mismatches = 0;
    for (std::size_t k = 0; k < texts().size(); ++k) {
        if (excluded && excluded(texts()[k])) continue;
        ++compared;
        auto ids = tok.encode(texts()[k]);
        if (tok.kind == tokenizer::TokenizerKind::wordpiece) {
            // The recording holds no [CLS] and [SEP].
            if (tok.bos_id && !ids.empty() && ids.front() == *tok.bos_id) ids.erase(ids.begin());
            if (tok.eos_id && !ids.empty() && ids.back() == *tok.eos_id) ids.pop_back();
        }
        if (ids == recorded[k]) continue;
        if (++mismatches <= 10)
            ADD_FAILURE() << name << " text " << k << " «" << escaped(texts()[k]) << "»\n  ours:     "
                          << fixtures::showIds(ids) << "\n  recorded: " << fixtures::showIds(recorded[k]);
    }
    EXPECT_EQ(mismatches, 0u) << name << ": of " << compared << " texts";
    EXPECT_GE(compared, texts().size() / 2) << name << ": too few texts left to compare";
}

Tokenizer fromJsonFile(const std::string& folder) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/" + folder);
    EXPECT_TRUE(tok) << folder;
    return tok ? std::move(*tok) : Tokenizer();
}

Tokenizer fromVocabGguf(const std::string& name, TokenizerLayout layout) {
    auto tok = tokenizer::parseTokenizerContent(
        fixtures::tokenizerJsonFromVocabGguf(kData + "tokenizer-vectors/vocab-gguf/ggml-vocab-" + name + ".gguf", layout));
    EXPECT_TRUE(tok) << name;
    return tok ? std::move(*tok) : Tokenizer();
}

TEST(TokenizerRandomTexts, Gpt2) {
    compareWithRecording(fromJsonFile("gpt2"), "gpt-2");
    compareWithRecording(fromVocabGguf("gpt-2", TokenizerLayout::gpt2), "gpt-2");
}

// The Llama 2 vocabulary file holds scores, not merges: only its tokenizer.json is built.
TEST(TokenizerRandomTexts, TinyLlama) { compareWithRecording(fromJsonFile("tinyllama"), "llama-spm"); }

TEST(TokenizerRandomTexts, BertUncased) {
    compareWithRecording(fromJsonFile("bert-base-uncased"), "bert-bge", llamaCppDepartsFromBert);
    compareWithRecording(fromVocabGguf("bert-bge", TokenizerLayout::bert_uncased), "bert-bge",
                         llamaCppDepartsFromBert);
}

TEST(TokenizerRandomTexts, Llama3) {
    compareWithRecording(fromVocabGguf("llama-bpe", TokenizerLayout::llama3), "llama-bpe");
}

// Recorded from the NFC form of each text: Qwen2's tokenizer.json normalizes
// to NFC first and llama.cpp does not, so decomposed input checks the
// normalizer here.
TEST(TokenizerRandomTexts, Qwen2) { compareWithRecording(fromVocabGguf("qwen2", TokenizerLayout::qwen2), "qwen2"); }

}  // namespace tokenizer_random_test
