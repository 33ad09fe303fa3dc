// The hand-written pre-tokenizer rule sets against the token ids of the model
// families they stand in for: Qwen2 and Qwen3.5 (rule set A) and Llama 3.
// Those vocabularies ship here only as vocabulary-only GGUF files, so the
// tokenizer is built directly from the file's token and merge lists. Every
// case matches; a case that stops matching for a reason the rules knowingly
// leave out goes into the known-differences list with that reason.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "chat/tokenizer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tokenizer_vectors.h"

namespace {

const std::string kVectors = VANTOR_TEST_DATA_DIR "/tokenizer-vectors/";

// The string arrays of a GGUF file's metadata (enough of the format for these files).
class GgufStrings {
public:
    explicit GgufStrings(std::string data) : data_(std::move(data)) {}

    std::map<std::string, std::vector<std::string>> read() {
        std::map<std::string, std::vector<std::string>> arrays;
        pos_ = 8;  // magic and version
        u64();     // tensor count
        const std::uint64_t count = u64();
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::string key = str();
            const std::uint32_t type = u32();
            if (type == kArray) {
                const std::uint32_t element = u32();
                const std::uint64_t n = u64();
                if (element == kString) {
                    auto& list = arrays[key];
                    for (std::uint64_t i = 0; i < n; ++i) list.push_back(str());
                } else {
                    pos_ += n * scalarSize(element);
                }
            } else if (type == kString) {
                arrays[key] = {str()};
            } else {
                pos_ += scalarSize(type);
            }
        }
        return arrays;
    }

private:
    static constexpr std::uint32_t kString = 8, kArray = 9;
    static std::size_t scalarSize(std::uint32_t type) {
        static const std::size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        return type < 13 ? sizes[type] : 0;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        std::memcpy(&v, data_.data() + pos_, 8);
        pos_ += 8;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        std::memcpy(&v, data_.data() + pos_, 4);
        pos_ += 4;
        return v;
    }
    std::string str() {
        const std::uint64_t n = u64();
        std::string s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    std::string data_;
    std::size_t pos_ = 0;
};

tokenizer::Tokenizer fromGguf(const std::string& name, tokenizer::PreTokenizerRules rules) {
    auto arrays = GgufStrings(fixtures::readFile(kVectors + "vocab-gguf/ggml-vocab-" + name + ".gguf")).read();
    tokenizer::Tokenizer tok;
    tok.kind = tokenizer::TokenizerKind::byte_level_bpe;
    tok.rules = rules;
    const auto& tokens = arrays["tokenizer.ggml.tokens"];
    for (std::size_t id = 0; id < tokens.size(); ++id) tok.addVocabEntry(tokens[id], static_cast<std::uint32_t>(id));
    const auto& merges = arrays["tokenizer.ggml.merges"];
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto space = merges[rank].find(' ');
        tok.merges.emplace(tokenizer::MergePair{merges[rank].substr(0, space), merges[rank].substr(space + 1)},
                           static_cast<std::uint32_t>(rank));
    }
    return tok;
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
    checkVectors(fromGguf("qwen2", tokenizer::PreTokenizerRules::general), "qwen2", {});
}

TEST(TokenizerRuleSets, Qwen35WithRuleSetA) {
    checkVectors(fromGguf("qwen35", tokenizer::PreTokenizerRules::general), "qwen35", {});
}

// Llama 3's own pattern is rule set A with digits in threes; rule set B
// (case-aware words) gives the same ids on these cases, none of which has a
// camelCase word or a slash after symbols.
TEST(TokenizerRuleSets, Llama3WithRuleSetsAAndB) {
    for (auto rules : {tokenizer::PreTokenizerRules::general, tokenizer::PreTokenizerRules::llama3}) {
        auto tok = fromGguf("llama-bpe", rules);
        tok.digit_run_limit = 3;
        tok.ignore_merges = true;  // as in Llama 3's tokenizer.json
        checkVectors(tok, "llama-bpe", {});
    }
}

}  // namespace