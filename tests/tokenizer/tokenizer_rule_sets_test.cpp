// The hand-written pre-tokenizer rule sets against the token ids of the model
// families they stand in for: Qwen2 and Qwen3.5 (rule set A) and Llama 3.
// Those vocabularies ship here only as vocabulary-only GGUF files, so the
// tokenizer is loaded from a tokenizer.json document in the family's layout
// holding the file's token and merge lists. Every case matches; a case that
// stops matching for a reason the rules knowingly leave out goes into the
// known-differences list with that reason.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "fixtures/tokenizer_vectors.h"
#include "fixtures/vocab_gguf.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer_rule_sets_test {

const std::string kVectors = VANTOR_TEST_DATA_DIR "/tokenizer-vectors/";

tokenizer::Tokenizer fromGguf(const std::string& name, fixtures::TokenizerLayout layout, bool nfc = true) {
    nlohmann::json doc = nlohmann::json::parse(
        fixtures::tokenizerJsonFromVocabGguf(kVectors + "vocab-gguf/ggml-vocab-" + name + ".gguf", layout));
    if (!nfc) doc["normalizer"] = nullptr;
    auto tok = tokenizer::parseTokenizerContent(doc.dump());
    EXPECT_TRUE(tok) << name;
    return tok ? std::move(*tok) : tokenizer::Tokenizer();
}

void checkVectors(const tokenizer::Tokenizer& tok, const std::string& name,
                  const std::map<std::size_t, std::string>& known) {
    const auto cases = fixtures::readTokenizerVectors(kVectors + "ggml-vocab-" + name);
    ASSERT_GE(cases.size(), 46u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto ids = tok.encode(cases[k].text);
        EXPECT_EQ(tok.decode(ids), cases[k].text) << name << " case " << k;
        if (known.contains(k)) {
            EXPECT_NE(fixtures::showIds(ids), fixtures::showIds(cases[k].ids)) << name << " case " << k << " is a known difference but matches";
            continue;
        }
        EXPECT_EQ(fixtures::showIds(ids), fixtures::showIds(cases[k].ids)) << name << " case " << k << ": «" << cases[k].text << "»";
    }
}

TEST(TokenizerRuleSets, Qwen2WithRuleSetA) {
    const auto tok = fromGguf("qwen2", fixtures::TokenizerLayout::qwen2);
    EXPECT_EQ(tok.rules, tokenizer::PreTokenizerRules::general);
    checkVectors(tok, "qwen2", {});
}

// Qwen3.5 keeps Qwen2's vocabulary but normalizes nothing: its reference ids
// leave decomposed accents decomposed.
TEST(TokenizerRuleSets, Qwen35WithRuleSetA) {
    checkVectors(fromGguf("qwen35", fixtures::TokenizerLayout::qwen2, /*nfc=*/false), "qwen35", {});
}

// Llama 3's own pattern is rule set A with digits in threes; rule set B
// (case-aware words) gives the same ids on these cases, none of which has a
// camelCase word or a slash after symbols.
TEST(TokenizerRuleSets, Llama3WithRuleSetsAAndB) {
    auto tok = fromGguf("llama-bpe", fixtures::TokenizerLayout::llama3);
    EXPECT_EQ(tok.rules, tokenizer::PreTokenizerRules::general);
    EXPECT_EQ(tok.digit_run_limit, 3);
    EXPECT_TRUE(tok.ignore_merges);
    checkVectors(tok, "llama-bpe", {});
    tok.rules = tokenizer::PreTokenizerRules::llama3;
    checkVectors(tok, "llama-bpe", {});
}

}  // namespace tokenizer_rule_sets_test
