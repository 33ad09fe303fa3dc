// A seeded fuzz of tokenizer.json loading, for the three tokenizer kinds:
// mutated documents (the JSON mutations of the model-file fuzz, and byte
// edits of the text) give a tokenizer or a SyntaxError naming the file; a
// tokenizer that loads encodes hostile texts into ids of its vocabulary and
// decodes them again without fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/byte_mutations.h"
#include "fixtures/json_mutations.h"
#include "fixtures/tiny_vocab.h"
#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer_fuzz_test {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kJsonMutations = 200;  // per document
constexpr std::size_t kByteMutations = 600;

Json sentencePieceDocument() {
    return Json::parse(R"({
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"},
                                                          {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
        "pre_tokenizer": null,
        "model": {"type": "BPE", "byte_fallback": true, "unk_token": "<unk>",
                  "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "<0x41>": 3, "<0xC3>": 4, "<0xA9>": 5, "\u2581": 6,
                            "h": 7, "e": 8, "l": 9, "o": 10, "\u2581h": 11, "el": 12, "lo": 13, "\u2581hel": 14, "\u2581hello": 15},
                  "merges": ["\u2581 h", "e l", "l o", "\u2581h el", "\u2581hel lo"]},
        "added_tokens": [{"id": 1, "content": "<s>", "special": true}, {"id": 2, "content": "</s>", "special": true}]
    })");
}

Json wordPieceDocument() {
    return Json::parse(R"({
        "normalizer": {"type": "BertNormalizer", "lowercase": true, "strip_accents": null},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3, "hel": 4, "##lo": 5, "world": 6, "##s": 7, "!": 8}},
        "added_tokens": [{"id": 0, "content": "[UNK]", "special": true}, {"id": 1, "content": "[CLS]", "special": true},
                         {"id": 2, "content": "[SEP]", "special": true}]
    })");
}

std::vector<Json> seedDocuments() {
    return {Json::parse(fixtures::tinyTokenizerJson(fixtures::tinyByteLevelVocab())), sentencePieceDocument(),
            wordPieceDocument()};
}

// Texts a client may send: plain, accented and decomposed, digits, CJK, special-token texts, broken UTF-8.
const std::vector<std::string> kTexts = {
    "Hello world!", "h\xc3\xa9llo w\xc3\xb6rld \xc3\x9f", "e\xcc\x81t\xc3\xa9", "12345 678,90", "\xe6\x97\xa5\xe6\x9c\xac",
    "<s>hello</s><|im_start|>user\nhi<|im_end|>", "don't we've", "\xff\xfe\xc3 broken \xe2\x82", "", "   \t\n",
};

// The ids a loaded tokenizer gives lie in its vocabulary (WordPiece's unknown word is id 0 when it names none).
void checkEncodes(const tokenizer::Tokenizer& tok) {
    for (const std::string& text : kTexts) {
        const std::vector<std::uint32_t> ids = tok.encode(text);
        for (std::uint32_t id : ids) {
            const bool unknownWord = tok.kind == tokenizer::TokenizerKind::wordpiece && id == 0;
            EXPECT_TRUE(id < tok.vocabSize() || unknownWord) << "id " << id << " of " << tok.vocabSize();
            (void)tok.tokenBytes(id);
            (void)tok.isSpecial(id);
        }
        (void)tok.decode(ids);
        (void)tok.decode(ids, true);
    }
}

void checkDocument(const std::string& text) {
    const auto tok = tokenizer::parseTokenizerContent(text);
    if (!tok) {
        EXPECT_TRUE(tok.error().name == "SyntaxError" || tok.error().name == "OutOfMemory") << tok.error().name;
        EXPECT_TRUE(tok.error().detail.starts_with("tokenizer.json")) << tok.error().detail;
        return;
    }
    checkEncodes(*tok);
}

TEST(TokenizerFuzz, EveryDocumentGivesATokenizerThatEncodesOrASyntaxError) {
    fuzz::QuietLog quiet;
    const std::vector<Json> documents = seedDocuments();
    std::vector<std::string> dumps;
    for (const Json& document : documents) dumps.push_back(document.dump());
    std::vector<std::string> texts = fixtures::fuzzInputs(
        "tokenizer", {dumps, {"\"", ",", ":", "[", "]", "{", "}", "null", "-1", "4294967295", "\\u0000", "\\ud800"}}, kSeed,
        kByteMutations);
    for (std::size_t d = 0; d < documents.size(); ++d) {
        checkDocument(dumps[d]);
        for (std::string& text : fixtures::jsonMutations(documents[d], kSeed + d, kJsonMutations)) texts.push_back(std::move(text));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, texts[i]));
        checkDocument(texts[i]);
    }
}

}  // namespace tokenizer_fuzz_test
