// The real tokenizer files against the token ids their models were trained
// with: every reference case must encode to the same ids and decode back.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "fixtures/tokenizer_vectors.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer_vectors_test {

const std::string kData = VANTOR_TEST_DATA_DIR "/";

// Cases whose expected ids the tokenizer does not reproduce, with the reason.
using KnownDifferences = std::map<std::size_t, std::string>;

void checkVectors(const tokenizer::Tokenizer& tok, const std::string& name, bool exactRoundTrip,
                  const KnownDifferences& known = {}) {
    const auto cases = fixtures::readTokenizerVectors(kData + "tokenizer-vectors/" + name);
    ASSERT_GE(cases.size(), 46u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const fixtures::TokenizerCase& c = cases[k];
        auto ids = tok.encode(c.text);
        if (tok.kind == tokenizer::TokenizerKind::wordpiece) {
            // Encoding adds [CLS] and [SEP]; the reference ids do not hold them.
            if (tok.bos_id && !ids.empty() && ids.front() == *tok.bos_id) ids.erase(ids.begin());
            if (tok.eos_id && !ids.empty() && ids.back() == *tok.eos_id) ids.pop_back();
        }
        if (known.contains(k)) {
            EXPECT_NE(ids, c.ids) << name << " case " << k << " is listed as a known difference but now matches";
            continue;
        }
        EXPECT_EQ(fixtures::showIds(ids), fixtures::showIds(c.ids)) << name << " case " << k << ": «" << c.text << "»";
        const std::string decoded = tok.decode(ids, /*strip_leading_space=*/true);
        if (exactRoundTrip) {
            EXPECT_EQ(decoded, c.text) << name << " case " << k;
            // The grammar reads tokens one at a time: their bytes must add up to the decoded text.
            std::string joined;
            for (auto id : ids) joined += tok.tokenBytes(id);
            EXPECT_EQ(joined, tok.decode(ids)) << name << " case " << k;
        } else {
            // WordPiece drops case, spacing and unknown words: decoding must give
            // the same ids again, less the unknown ones.
            auto again = tok.encode(decoded);
            if (tok.bos_id && !again.empty()) again.erase(again.begin());
            if (tok.eos_id && !again.empty()) again.pop_back();
            std::vector<std::uint32_t> known;
            const auto unk = tok.tokenId("[UNK]");
            for (auto id : c.ids)
                if (id != unk) known.push_back(id);
            EXPECT_EQ(fixtures::showIds(again), fixtures::showIds(known)) << name << " case " << k << " decoded «" << decoded << "»";
        }
    }
}

TEST(TokenizerVectors, Gpt2TokenizerJson) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/gpt2");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::byte_level_bpe);
    checkVectors(*tok, "ggml-vocab-gpt-2", true);
}

TEST(TokenizerVectors, Gpt2VocabAndMerges) {
    auto tok = tokenizer::loadTokenizerAny(kData + "tokenizers/gpt2-vocab-merges");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->merges.size(), 50000u);
    checkVectors(*tok, "ggml-vocab-gpt-2", true);
}

TEST(TokenizerVectors, TinyLlamaSentencePiece) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/tinyllama");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::sentencepiece_bpe);
    checkVectors(*tok, "ggml-vocab-llama-spm", true);
}

TEST(TokenizerVectors, BertUncasedWordPiece) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/bert-base-uncased");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::wordpiece);
    checkVectors(*tok, "ggml-vocab-bert-bge", false);
}

}  // namespace tokenizer_vectors_test
