#include "tokenizer/tokenizer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace tokenizer_test {

using tokenizer::PreTokenizerRules;
using tokenizer::Tokenizer;
using tokenizer::TokenizerKind;
using Pieces = std::vector<std::string>;

const std::string kData = VANTOR_TEST_DATA_DIR "/";

Pieces split(PreTokenizerRules rules, std::string_view text, std::uint8_t digits = 1) {
    Tokenizer tok;
    tok.kind = TokenizerKind::byte_level_bpe;
    tok.rules = rules;
    tok.digit_run_limit = digits;
    Pieces out;
    for (auto piece : tok.splitWords(text)) out.emplace_back(piece);
    return out;
}

Tokenizer parse(const std::string& json) {
    auto tok = tokenizer::parseTokenizerContent(json);
    EXPECT_TRUE(tok) << json;
    return tok ? std::move(*tok) : Tokenizer();
}

TEST(TokenizerPreTokenizer, RuleSetA) {
    using R = PreTokenizerRules;
    EXPECT_EQ(split(R::general, "Hello world's 2024!!\n"),
              (Pieces{"Hello", " world", "'s", " ", "2", "0", "2", "4", "!!\n"}));
    EXPECT_EQ(split(R::general, "Hello world's 2024!!\n", 3), (Pieces{"Hello", " world", "'s", " ", "202", "4", "!!\n"}));
    EXPECT_EQ(split(R::general, "!\n/"), (Pieces{"!\n", "/"}));
    EXPECT_EQ(split(R::general, "a  b   "), (Pieces{"a", " ", " b", "   "}));
    EXPECT_EQ(split(R::general, "a  \n\nb"), (Pieces{"a", "  \n\n", "b"}));
    EXPECT_EQ(split(R::general, "\n   word"), (Pieces{"\n", "  ", " word"}));
    EXPECT_EQ(split(R::general, "x\n \n\n  y"), (Pieces{"x", "\n \n\n", " ", " y"}));
    EXPECT_EQ(split(R::general, "4\xC2\xBD \xE1\xBB\x87t"), (Pieces{"4", "\xC2\xBD", " \xE1\xBB\x87t"}));
    EXPECT_EQ(split(R::general, "ab\xC3" "cd e"), (Pieces{"ab\xC3" "cd", " e"}));
    EXPECT_EQ(split(R::general, "I'LL (x)"), (Pieces{"I", "'LL", " (", "x", ")"}));
    // A mark is no letter: it ends the word and opens a run of symbols.
    EXPECT_EQ(split(R::general, "\u0E17\u0E35\u0E48.\n"), (Pieces{"\u0E17", "\u0E35\u0E48.\n"}));
    EXPECT_EQ(split(R::general, "e\u0301x \u0301y"), (Pieces{"e", "\u0301x", " \u0301", "y"}));
}

TEST(TokenizerPreTokenizer, RuleSetB) {
    using R = PreTokenizerRules;
    EXPECT_EQ(split(R::llama3, "HelloWorld don't 12345"), (Pieces{"Hello", "World", " don't", " ", "123", "45"}));
    EXPECT_EQ(split(R::llama3, "iPhone"), (Pieces{"i", "Phone"}));
    EXPECT_EQ(split(R::llama3, "HTMLParser"), (Pieces{"HTMLParser"}));
    EXPECT_EQ(split(R::llama3, "!\n/"), (Pieces{"!\n/"}));
    EXPECT_EQ(split(R::llama3, "caf\xC3\xA9" "Bar"), (Pieces{"caf\xC3\xA9", "Bar"}));
}

TEST(TokenizerPreTokenizer, Gpt2Split) {
    using R = PreTokenizerRules;
    EXPECT_EQ(split(R::gpt2, "Hello world's 2024!!\n"), (Pieces{"Hello", " world", "'s", " 2024", "!!", "\n"}));
    EXPECT_EQ(split(R::gpt2, "I'LL   go"), (Pieces{"I", "'", "LL", "  ", " go"}));
    EXPECT_EQ(split(R::gpt2, "C\xE1\xBB\xAD" "a \xC2\xBD"), (Pieces{"C\xE1\xBB\xAD" "a", " \xC2\xBD"}));
}

// A byte-level vocabulary of single characters with the given merges.
std::string byteLevelJson(const std::string& vocab, const std::string& merges, const std::string& added = "[]") {
    return R"({"added_tokens":)" + added + R"(,"pre_tokenizer":{"type":"ByteLevel"},"model":{"type":"BPE","vocab":)" +
           vocab + R"(,"merges":)" + merges + "}}";
}

TEST(TokenizerEncode, EqualRankMergesApplyLeftToRight) {
    const Tokenizer tok = parse(byteLevelJson(R"({"a":0,"aa":1})", R"(["a a"])"));
    EXPECT_EQ(tok.encode("aaa"), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(tok.encode("aaaa"), (std::vector<std::uint32_t>{1, 1}));
}

TEST(TokenizerEncode, AddedTokensCutTheText) {
    const Tokenizer tok = parse(byteLevelJson(
        R"({"a":0,"b":1,"<":2,"|":3})", "[]",
        R"([{"id":10,"content":"<|im_end|>","special":true},{"id":11,"content":"<|im","special":false}])"));
    EXPECT_EQ(tok.encode("<|im_end|>"), (std::vector<std::uint32_t>{10}));
    EXPECT_EQ(tok.encode("a<|im_end|>b"), (std::vector<std::uint32_t>{0, 10, 1}));
    EXPECT_EQ(tok.encode("a<|imb"), (std::vector<std::uint32_t>{0, 11, 1}));
    EXPECT_EQ(tok.decode(std::vector<std::uint32_t>{0, 10, 1}), "a<|im_end|>b");
    ASSERT_EQ(tok.special_tokens.size(), 1u);
    EXPECT_EQ(tok.special_tokens[0].content, "<|im_end|>");
    EXPECT_EQ(tok.eos_id, std::optional<std::uint32_t>(10));
}

TEST(TokenizerEncode, SentencePieceMergesAcrossSpaces) {
    const Tokenizer tok = parse(R"({"model":{"vocab":{"a":0,"b":1,"\u2581":2,"a\u2581":3,"a\u2581b":4},
        "merges":[["a","\u2581"],["a\u2581","b"]]}})");
    EXPECT_EQ(tok.kind, TokenizerKind::sentencepiece_bpe);
    EXPECT_EQ(tok.encode("a b"), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(tok.encode(" a"), (std::vector<std::uint32_t>{2, 0}));
}

TEST(TokenizerEncode, SentencePieceByteFallbackKeepsEveryCharacter) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/tinyllama");
    ASSERT_TRUE(tok);
    EXPECT_TRUE(tok->byte_fallback);
    const std::string text = "clef \xF0\x9D\x84\x9E!";  // U+1D11E is not in the vocabulary
    const auto ids = tok->encode(text);
    ASSERT_TRUE(tok->tokenId("<0xF0>"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), *tok->tokenId("<0xF0>")), ids.end());
    EXPECT_EQ(tok->decode(ids, true), text);
}

TEST(TokenizerEncode, WordPiece) {
    const Tokenizer tok = parse(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,
        "hello":3,",":4,"world":5,"!":6,"un":7,"##aff":8,"##able":9,"##s":10}},
        "added_tokens":[{"id":1,"content":"[CLS]","special":true},{"id":2,"content":"[SEP]","special":true}]})");
    EXPECT_EQ(tok.kind, TokenizerKind::wordpiece);
    EXPECT_EQ(tok.encode("Hello, world!"), (std::vector<std::uint32_t>{1, 3, 4, 5, 6, 2}));
    EXPECT_EQ(tok.encode("unaffable"), (std::vector<std::uint32_t>{1, 7, 8, 9, 2}));
    EXPECT_EQ(tok.encode("xyz worlds"), (std::vector<std::uint32_t>{1, 0, 5, 10, 2}));
    EXPECT_EQ(tok.encode("helloxyz"), (std::vector<std::uint32_t>{1, 0, 2}));
    EXPECT_EQ(tok.encode(""), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(tok.decode(std::vector<std::uint32_t>{3, 10, 4, 2}), "hellos ,");
}

TEST(TokenizerEncode, CasedWordPieceKeepsCase) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/bert-base-cased-extra-specials");
    ASSERT_TRUE(tok);
    EXPECT_FALSE(tok->lowercase);
    const auto ids = tok->encode("Hello");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(tok->decode(ids), "Hello");
    // The fine-tune's added markers stay whole.
    const auto marked = tok->encode("[DRUG]aspirin[/DRUG]");
    ASSERT_GE(marked.size(), 4u);
    EXPECT_EQ(marked[1], 28996u);
    EXPECT_EQ(marked[marked.size() - 2], 28997u);
}

TEST(TokenizerDecode, UndoesEachKind) {
    Tokenizer sp;
    sp.addVocabEntry("\xE2\x96\x81Hello", 0);
    sp.addVocabEntry("\xE2\x96\x81world", 1);
    sp.addVocabEntry("\xE2", 2);
    EXPECT_EQ(sp.decode(std::vector<std::uint32_t>{0, 1}), " Hello world");
    EXPECT_EQ(sp.decode(std::vector<std::uint32_t>{0, 1}, true), "Hello world");
    EXPECT_EQ(sp.decode(std::vector<std::uint32_t>{0, 2, 99}), " Hello\xE2");
    EXPECT_EQ(sp.decode(std::vector<std::uint32_t>{}), "");

    Tokenizer bl;
    bl.kind = TokenizerKind::byte_level_bpe;
    bl.addVocabEntry("\xC4\xA0world", 0);      // U+0120 + "world"
    bl.addVocabEntry("\xC3\xA3\xC4\xA3", 1);   // the first two bytes of "あ" (E3 81 82): U+00E3 U+0123
    bl.addVocabEntry("\xC4\xA4", 2);           // its last byte: U+0124
    bl.addVocabEntry("\xEF\xBD\x9C\xC5\x84", 3);  // U+FF5C and U+0144 stand for no byte
    EXPECT_EQ(bl.decode(std::vector<std::uint32_t>{0}), " world");
    EXPECT_EQ(bl.decode(std::vector<std::uint32_t>{1}), "\xE3\x81");
    EXPECT_EQ(bl.decode(std::vector<std::uint32_t>{1, 2}), "\xE3\x81\x82");
    EXPECT_EQ(bl.decode(std::vector<std::uint32_t>{3}), "\xEF\xBD\x9C\xC5\x84");
    EXPECT_EQ(bl.tokenBytes(0), " world");
    EXPECT_EQ(bl.vocabSize(), 4u);
}

TEST(TokenizerLoad, KindsAndSettings) {
    EXPECT_EQ(parse(R"({"model":{"type":"WordPiece"},"pre_tokenizer":{"type":"ByteLevel"}})").kind,
              TokenizerKind::wordpiece);
    EXPECT_EQ(parse(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Sequence",
        "pretokenizers":[{"type":"ByteLevel"}]}]}})").kind,
              TokenizerKind::byte_level_bpe);
    EXPECT_EQ(parse(R"({"pre_tokenizer":{"type":"Metaspace"}})").kind, TokenizerKind::sentencepiece_bpe);
    EXPECT_EQ(parse("{}").kind, TokenizerKind::sentencepiece_bpe);

    const Tokenizer digits = parse(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"\\p{N}{1,3}"}},{"type":"ByteLevel","use_regex":false}]}})");
    EXPECT_EQ(digits.digit_run_limit, 3);
    EXPECT_EQ(digits.rules, PreTokenizerRules::general);
    const Tokenizer notExact = parse(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"x\\p{N}{1,3}"}},{"type":"ByteLevel"}]}})");
    EXPECT_EQ(notExact.digit_run_limit, 1);
    const Tokenizer caseAware = parse(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"[\\p{Lu}\\p{Lt}]*[\\p{Ll}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}"}},
        {"type":"ByteLevel"}]}})");
    EXPECT_EQ(caseAware.rules, PreTokenizerRules::llama3);
    // The plain Llama-3 pattern keeps camelCase words whole: rule set A with digits in threes.
    const Tokenizer llama3 = parse(R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}"}},
        {"type":"ByteLevel"}]}})");
    EXPECT_EQ(llama3.rules, PreTokenizerRules::general);
    EXPECT_EQ(llama3.digit_run_limit, 3);
    EXPECT_EQ(parse(R"({"pre_tokenizer":{"type":"ByteLevel"}})").rules, PreTokenizerRules::gpt2);
}

TEST(TokenizerLoad, MergesVocabAndAddedTokens) {
    const Tokenizer tok = parse(R"({"model":{"vocab":{"a":0,"b":1,"x":2,"y":2},
        "merges":["a b", ["a","b"], "nospace", "c  d", 5, ["e","f"]]},
        "added_tokens":[{"id":9,"content":"a"},{"id":10,"content":"<|endoftext|>","special":true},
                        {"id":11,"content":"<|im_end|>","special":true},{"id":12,"content":"[CLS]"}]})");
    EXPECT_EQ(tok.merges.size(), 3u);
    EXPECT_EQ(tok.merges.at({"a", "b"}), 1u);
    EXPECT_EQ(tok.merges.at({"c", " d"}), 3u);
    EXPECT_EQ(tok.merges.at({"e", "f"}), 5u);
    EXPECT_EQ(tok.added.at("a"), 9u);
    EXPECT_EQ(tok.vocab.at("a"), 0u);
    EXPECT_EQ(tok.id_to_token.at(2), "y");  // two names with one id: the later wins
    EXPECT_EQ(tok.eos_id, std::optional<std::uint32_t>(11));
    EXPECT_EQ(tok.bos_id, std::optional<std::uint32_t>(12));
    EXPECT_EQ(tok.special_tokens.size(), 2u);
    EXPECT_EQ(tok.added.size(), 4u);
}

TEST(TokenizerLoad, VocabAndMergesFolder) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "vocab.json", "  {\"a\":0,\"b\":1,\"ab\":2,\"#\":3,\"##\":4,\"\\\"\":5,\"\\\"a\":6}\n");
    fixtures::writeFile(dir / "merges.txt", "#version: 0.2\n a b \r\n# #\n\" a\n\n");
    auto tok = tokenizer::loadTokenizerAny(dir.path().string());
    ASSERT_TRUE(tok) << tok.error().describe();
    EXPECT_EQ(tok->kind, TokenizerKind::byte_level_bpe);
    EXPECT_EQ(tok->merges.size(), 3u);
    EXPECT_EQ(tok->merges.at({"a", "b"}), 0u);
    EXPECT_EQ(tok->merges.at({"#", "#"}), 1u);
    EXPECT_EQ(tok->merges.at({"\"", "a"}), 2u);
    EXPECT_EQ(tok->encode("ab##"), (std::vector<std::uint32_t>{2, 4}));

    fixtures::writeFile(dir / "tokenizer.json", "{\"model\":");
    auto broken = tokenizer::loadTokenizerAny(dir.path().string());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "SyntaxError");

    auto missing = tokenizer::loadTokenizerAny((dir / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "FileNotFound");
}

TEST(TokenizerLoad, Gpt2MergesStartingWithHashAreKept) {
    auto fromJson = tokenizer::loadTokenizer(kData + "tokenizers/gpt2");
    auto fromFiles = tokenizer::loadTokenizerAny(kData + "tokenizers/gpt2-vocab-merges");
    ASSERT_TRUE(fromJson && fromFiles);
    const std::string text = "## Heading\n### Sub #### x #";
    EXPECT_EQ(fromJson->encode(text), fromFiles->encode(text));
}

TEST(TokenizerEncode, ThreadsShareOneTokenizer) {
    auto tok = tokenizer::loadTokenizer(kData + "tokenizers/tinyllama");
    ASSERT_TRUE(tok);
    const std::vector<std::string> texts = {"Hello world, this is a test.", "Ein kleiner Satz auf Deutsch.",
                                            "\xE6\x88\x91\xE6\x83\xB3 apple 1314151", "  spaces\tand\nlines  "};
    std::vector<std::vector<std::uint32_t>> expected;
    for (const auto& t : texts) expected.push_back(tok->encode(t));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            for (int r = 0; r < 200; ++r) {
                const std::size_t k = static_cast<std::size_t>(n + r) % texts.size();
                if (tok->encode(texts[k]) != expected[k] || tok->decode(expected[k], true) != texts[k]) ++mismatches;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(TokenizerLoad, EmptyTokenizer) {
    const Tokenizer tok;
    EXPECT_TRUE(tok.encode("anything").empty());
    EXPECT_EQ(tok.decode(std::vector<std::uint32_t>{1, 2}), "");
    EXPECT_EQ(tok.vocabSize(), 0u);
}

}  // namespace tokenizer_test
