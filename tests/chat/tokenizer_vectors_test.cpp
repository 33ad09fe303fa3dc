// The real tokenizer files against the token ids their models were trained
// with: every reference case must encode to the same ids and decode back.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "chat/tokenizer.h"

namespace {

const std::string kShared = VANTOR_SHARED_DIR "/fixtures/";

// A path that can't be opened gives an empty string, not an error; the case count check in
// checkVectors is what catches it.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
};

// Pairs the texts of the .inp file with the lines of the .out file by position, so the n-th text
// belongs to the n-th line of ids.
std::vector<Case> readVectors(const std::string& name) {
    const std::string inp = readAll(kShared + "tokenizer-vectors/" + name + ".gguf.inp");
    const std::string out = readAll(kShared + "tokenizer-vectors/" + name + ".gguf.out");
    std::vector<Case> cases;
    const std::string sep = "\n__ggml_vocab_test__\n";
    // With "a", the 21-byte separator and "b", the first case ends at 1 and pos becomes 22; no
    // further separator is found, so "b" runs to the end of the file. A separator that closes the
    // file adds no empty case.
    for (std::size_t pos = 0; pos < inp.size();) {
        std::size_t end = inp.find(sep, pos);
        if (end == std::string::npos) end = inp.size();
        cases.push_back({inp.substr(pos, end - pos), {}});
        pos = end + sep.size();
    }
    std::istringstream lines(out);
    std::string line;
    for (Case& c : cases) {
        std::getline(lines, line);
        std::istringstream ids(line);
        for (std::uint32_t id; ids >> id;) c.ids.push_back(id);
    }
    return cases;
}

std::string show(const std::vector<std::uint32_t>& ids) {
    std::string s;
    for (auto id : ids) s += " " + std::to_string(id);
    return s;
}

// Cases whose expected ids the tokenizer does not reproduce, with the reason.
using KnownDifferences = std::map<std::size_t, std::string>;

// Encodes each case, compares the ids, then decodes them. With exactRoundTrip the text must come
// back byte for byte; without it only the ids of the decoded text must agree. A case listed in
// known skips the decode checks.
void checkVectors(const tokenizer::Tokenizer& tok, const std::string& name, bool exactRoundTrip,
                  const KnownDifferences& known = {}) {
    const auto cases = readVectors(name);
    // Without a minimum, an empty vector file would run no iterations and the test would pass.
    ASSERT_GE(cases.size(), 46u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        auto ids = tok.encode(c.text);
        if (tok.kind == tokenizer::TokenizerKind::wordpiece) {
            // Encoding adds [CLS] and [SEP]; the reference ids do not hold them.
            if (tok.bos_id && !ids.empty() && ids.front() == *tok.bos_id) ids.erase(ids.begin());
            if (tok.eos_id && !ids.empty() && ids.back() == *tok.eos_id) ids.pop_back();
        }
        if (known.contains(k)) {
            // A listed case has to keep differing, so an entry that is no longer needed fails the
            // test until it is removed.
            EXPECT_NE(ids, c.ids) << name << " case " << k << " is listed as a known difference but now matches";
            continue;
        }
        EXPECT_EQ(show(ids), show(c.ids)) << name << " case " << k << ": «" << c.text << "»";
        const std::string decoded = tok.decode(ids, /*strip_leading_space=*/true);
        if (exactRoundTrip) {
            EXPECT_EQ(decoded, c.text) << name << " case " << k;
            // The grammar reads tokens one at a time: their bytes must add up to the decoded text.
            std::string joined;
            // The joined bytes are compared with a decode that does not ask for the leading space
            // to be stripped, since single tokens know nothing of their place in the text.
            for (auto id : ids) joined += tok.tokenBytes(id);
            EXPECT_EQ(joined, tok.decode(ids)) << name << " case " << k;
        } else {
            // WordPiece drops case, spacing and unknown words: decoding must give
            // the same ids again, less the unknown ones.
            auto again = tok.encode(decoded);
            // Both ends are dropped by position here, without comparing values as above, so this
            // relies on encode having added both special tokens.
            if (tok.bos_id && !again.empty()) again.erase(again.begin());
            if (tok.eos_id && !again.empty()) again.pop_back();
            // Inside this block known is the list of expected ids and hides the map parameter.
            std::vector<std::uint32_t> known;
            const auto unk = tok.tokenId("[UNK]");
            for (auto id : c.ids)
                if (id != unk) known.push_back(id);
            EXPECT_EQ(show(again), show(known)) << name << " case " << k << " decoded «" << decoded << "»";
        }
    }
}

TEST(TokenizerVectors, Gpt2TokenizerJson) {
    auto tok = tokenizer::loadTokenizer(kShared + "tokenizers/gpt2");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::byte_level_bpe);
    checkVectors(*tok, "ggml-vocab-gpt-2", true);
}

// Runs the same reference cases as the tokenizer.json test, so both file layouts must lead to the
// same ids.
TEST(TokenizerVectors, Gpt2VocabAndMerges) {
    auto tok = tokenizer::loadTokenizerAny(kShared + "tokenizers/gpt2-vocab-merges");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->merges.size(), 50000u);
    checkVectors(*tok, "ggml-vocab-gpt-2", true);
}

TEST(TokenizerVectors, TinyLlamaSentencePiece) {
    auto tok = tokenizer::loadTokenizer(kShared + "tokenizers/tinyllama");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::sentencepiece_bpe);
    checkVectors(*tok, "ggml-vocab-llama-spm", true);
}

TEST(TokenizerVectors, BertUncasedWordPiece) {
    auto tok = tokenizer::loadTokenizer(kShared + "tokenizers/bert-base-uncased");
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, tokenizer::TokenizerKind::wordpiece);
    checkVectors(*tok, "ggml-vocab-bert-bge", false);
}

}  // namespace
