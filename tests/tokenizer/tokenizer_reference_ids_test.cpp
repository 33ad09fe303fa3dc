// Short texts on which each tokenizer layout must give the ids its model was
// trained with. Ids come from the reference tokenizer of each layout; where a
// row's ids were worked out from the vocabulary instead, its comment says how.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "fixtures/tokenizer_vectors.h"
#include "fixtures/vocab_gguf.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer_reference_ids_test {

using fixtures::TokenizerLayout;
using tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

const std::string kData = VANTOR_TEST_DATA_DIR "/";

struct Row {
    const char* text;
    Ids ids;
};

Tokenizer parse(const std::string& json) {
    auto tok = tokenizer::parseTokenizerContent(json);
    EXPECT_TRUE(tok);
    return tok ? std::move(*tok) : Tokenizer();
}

const Tokenizer& bertUncased() {
    static const Tokenizer tok = parse(fixtures::readFile(kData + "tokenizers/bert-base-uncased/tokenizer.json"));
    return tok;
}

std::string vocabJson(const std::string& name, TokenizerLayout layout) {
    return fixtures::tokenizerJsonFromVocabGguf(kData + "tokenizer-vectors/vocab-gguf/ggml-vocab-" + name + ".gguf", layout);
}

void expectRows(const Tokenizer& tok, const std::vector<Row>& rows, const std::string& what) {
    for (const Row& row : rows)
        EXPECT_EQ(fixtures::showIds(tok.encode(row.text)), fixtures::showIds(row.ids)) << what << ": «" << row.text << "»";
}

// [CLS] 101, [SEP] 102, "ab" 11113.
TEST(TokenizerReferenceIds, BertCleanupRemovesPrivateUseCharacters) {
    expectRows(bertUncased(),
               {
                   {"a\uE000b", {101, 11113, 102}},
                   {"a\uF8FFb", {101, 11113, 102}},       // last of the private-use block
                   {"a\uF101b", {101, 11113, 102}},       // where icon fonts put their glyphs
                   {"a\U000F0000b", {101, 11113, 102}},   // supplementary private use, planes 15
                   {"a\U0010FFFDb", {101, 11113, 102}},   // and 16
                   {"a\u200Bb\u0007", {101, 11113, 102}},  // format and control characters, as before
               },
               "bert-base-uncased");
}

// "ο" 1169, "##σ" 29733 ("##ς" is 19579), "." 1012.
TEST(TokenizerReferenceIds, UncasedWordPieceLowersSigmaWithoutContext) {
    expectRows(bertUncased(),
               {
                   {"\u039F\u03A3", {101, 1169, 29733, 102}},
                   {"\u039F\u03A3.", {101, 1169, 29733, 1012, 102}},   // word-final before punctuation too
                   {"\u03BF\u03C2", {101, 1169, 19579, 102}},          // a written final sigma stays one
               },
               "bert-base-uncased");
}

// TinyLlama's vocabulary in the Metaspace layout: "▁" 29871, "▁Hello" 15043, "▁world" 3186.
TEST(TokenizerReferenceIds, MetaspacePrependsNoMarkerBeforeASpace) {
    nlohmann::json doc = nlohmann::json::parse(fixtures::readFile(kData + "tokenizers/tinyllama/tokenizer.json"));
    doc["normalizer"] = nullptr;
    for (const char* scheme : {"first", "always"}) {
        doc["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", scheme},
                                {"split", false}};
        expectRows(parse(doc.dump()),
                   {
                       {" Hello world", {15043, 3186}},
                       {"Hello world", {15043, 3186}},
                       {"\u2581Hello world", {15043, 3186}},
                       {"  Hello", {29871, 15043}},
                   },
                   scheme);
    }
    // The Prepend normalizer puts its marker in front whatever the text starts with.
    expectRows(parse(fixtures::readFile(kData + "tokenizers/tinyllama/tokenizer.json")),
               {{" Hello world", {29871, 15043, 3186}}, {"Hello world", {15043, 3186}}}, "Prepend");
}

// Qwen2's vocabulary: "Ã©" (é) 963, "ạ" 20229, U+0301 alone 53839, "Å" 144044,
// "caf" 68796, "és" 5397, <|im_start|> 151644, <|im_end|> 151645.
TEST(TokenizerReferenceIds, NfcNormalizerComposesEachStretch) {
    const std::vector<Row> rows = {
        {"e\u0301", {963}},
        {"a\u0323\u0301", {20229, 53839}},
        {"a\u0301\u0323", {20229, 53839}},  // marks put in canonical order before composing
        {"\u212B", {144044}},               // the Angstrom sign is Å
        {"cafe\u0301s", {68796, 5397}},
        {"<|im_start|>e\u0301<|im_end|>", {151644, 963, 151645}},
    };
    expectRows(parse(vocabJson("qwen2", TokenizerLayout::qwen2)), rows, "Qwen2");

    // Inside a Sequence of normalizers too; "Ã©" is é in byte-level token text.
    const Tokenizer sequence = parse(R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"}]},
        "pre_tokenizer":{"type":"ByteLevel"},
        "model":{"vocab":{"e":0,"\u00cc":1,"\u0123":2,"\u00c3":3,"\u00a9":4,"\u00c3\u00a9":5},"merges":["\u00c3 \u00a9"]}})");
    EXPECT_EQ(sequence.encode("e\u0301"), Ids{5});
}

// Marks end a word in rule set A and join the symbols after them.
TEST(TokenizerReferenceIds, RuleSetAStopsWordsAtMarksLlama3) {
    expectRows(parse(vocabJson("llama-bpe", TokenizerLayout::llama3)),
               {
                   {"\u0E35\n", {109787}},
                   {"\u0E17\u0E35\u0E48", {36984, 48271}},
                   {"\u0E17\u0E35\u0E48.", {36984, 48271, 13}},
                   {"\u0915\u093F.\n", {65804, 39951, 627}},
               },
               "Llama 3");
}

TEST(TokenizerReferenceIds, RuleSetAStopsWordsAtMarksQwen2) {
    expectRows(parse(vocabJson("qwen2", TokenizerLayout::qwen2)),
               {
                   {"\u0E35\n", {28319, 198}},
                   {"\u0E17\u0E35\u0E48", {35884, 47171}},  // "ที่" is one vocabulary entry, 123828, yet two pieces
                   {"\u0915\u093F.\n", {64704, 38851, 624}},
               },
               "Qwen2");
}

// WordPiece decoding leaves out special added tokens only.
TEST(TokenizerReferenceIds, WordPieceDecodingKeepsBracketTokens) {
    const Tokenizer& uncased = bertUncased();
    const Ids ids = uncased.encode("[DRUG]aspirin");
    EXPECT_EQ(fixtures::showIds(ids), fixtures::showIds({101, 1031, 4319, 1033, 2004, 8197, 6657, 102}));
    EXPECT_EQ(uncased.decode(ids), "[ drug ] aspirin");
    EXPECT_EQ(uncased.decode(Ids{100, 1031, 103, 1033, 0}), "[ ]");  // [UNK], [MASK] and [PAD] are special

    const Tokenizer cased = parse(fixtures::readFile(kData + "tokenizers/bert-base-cased-extra-specials/tokenizer.json"));
    EXPECT_EQ(cased.decode(cased.encode("[DRUG]aspirin[/DRUG]")), "aspirin");
    EXPECT_EQ(cased.decode(Ids{164, 1112, 8508, 4854, 166}), "[ aspirin ]");
}

}  // namespace tokenizer_reference_ids_test
