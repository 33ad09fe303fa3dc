// The vocabulary and BPE tokenizer: llama.cpp's ids on GPT-2's tokens and
// merges under both families' pre-tokenizers ("deepseek-v3", "glm4") over a
// corpus of llama.cpp's tokenizer inputs, this repository's docs and seeded
// mixed-script texts, the split rules, marker recognition in rendered chat,
// token texts and the token vector.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "keel/keel.h"
#include "keel/keel_pretokenizer.h"
#include "keel/keel_tokenizer.h"
#include "keel_test_support.h"
#include "llama_shim/llama_shim.h"

namespace tokenizer_test {

using fixtures::KeelFamily;
using keel_test::idsOf;
using keel_test::LoadedVocab;

// Any family other than glm maps to the DeepSeek architecture.
std::uint32_t archOf(KeelFamily family) { return family == KeelFamily::glm ? KEEL_ARCH_GLM : KEEL_ARCH_DEEPSEEK4; }

// One vocabulary file per family for the whole suite (GPT-2's tables take a
// moment to write).
const std::filesystem::path& gpt2Vocab(KeelFamily family) {
    // The directory is declared before the two paths because their initializers write into it.
    // Being static, it lasts until the program ends, so the returned references and the files stay
    // valid for every test.
    static fixtures::TempDir dir;
    // Both files are written on the first call, whichever family is asked for. Later calls only
    // pick a path.
    static const std::filesystem::path dsv4 = [] {
        fixtures::writeKeelGpt2Vocab(dir / "dsv4.gguf", KeelFamily::dsv4);
        return dir / "dsv4.gguf";
    }();
    static const std::filesystem::path glm = [] {
        fixtures::writeKeelGpt2Vocab(dir / "glm.gguf", KeelFamily::glm);
        return dir / "glm.gguf";
    }();
    return family == KeelFamily::glm ? glm : dsv4;
}

// The text is passed as a C string, so it would end at a NUL byte, while llamaIds passes a length.
// Texts meant for comparison must therefore hold no NUL.
std::vector<std::int32_t> keelIds(const keel_engine* engine, const std::string& text) {
    keel_tokens tokens{};
    keel_tokenize_text(engine, text.c_str(), &tokens);
    return idsOf(tokens);
}

std::vector<std::int32_t> llamaIds(const vantor_llama_engine* engine, const std::string& text) {
    // There is one slot for each byte plus eight spare, so the buffer is not empty even for an
    // empty text.
    std::vector<std::int32_t> ids(text.size() + 8);
    const std::int32_t n = vantor_llama_tokenize(engine, text.data(), static_cast<std::int32_t>(text.size()), false,
                                                 false, ids.data(), static_cast<std::int32_t>(ids.size()));
    // A zero or negative count becomes an empty list. Casting a negative count directly would ask
    // for an enormous size.
    ids.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return ids;
}

// Texts written for this suite: words, code, numbers, whitespace runs, accents, CJK.
const std::vector<std::string> kWrittenTexts = {
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "hello  world",
    "  123",
    "a   b    c",
    "tabs\tand\t\ttabs",
    "line one\nline two\r\nline three\n\n\nend",
    "  leading and trailing  ",
    "don't stop, we're sure they'll say it's fine; I'd say you've done it",
    "year 2024, 1234567 and 3.14159 or 10,000",
    "abc123def 42x",
    "def f(x):\n    return x + 1  # comment\n",
    "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }",
    "if (a == b && c != d) { printf(\"%d\\n\", a); }",
    "#include <stdio.h>\nint main(void) { return 0; }",
    "x = {\"key\": [1, 2, 3], 'other': None}",
    "path/to/file.txt, C:\\Windows\\system32 and https://example.com/a?b=c&d=e",
    "café naïve résumé déjà vu, Ærøskøbing and Straße",
    "élan über façade",
    "中文\nテスト\nひらがな",
    "hello 世界 again",
    "MixedCase CamelCase snake_case kebab-case",
    "!!! ??? ... --- ***",
    "email@example.com (parenthesized) [bracketed] {braced}",
    "",
};

// The texts of llama.cpp's tokenizer test inputs (tests/data/tokenizer-vectors/*.inp).
std::vector<std::string> vectorInputs() {
    // A text is kept only when a separator follows it, so whatever stands after the last separator
    // is dropped. A file with a, separator, b, separator, c gives a and b.
    std::vector<std::string> texts;
    const std::string separator = "\n__ggml_vocab_test__\n";
    for (const auto& entry : std::filesystem::directory_iterator(VANTOR_TEST_DATA_DIR "/tokenizer-vectors")) {
        if (entry.path().extension() != ".inp") continue;
        // Binary mode keeps carriage returns and other bytes as they are, since whitespace affects
        // the split.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = 0, next; (next = all.find(separator, at)) != std::string::npos; at = next + separator.size())
            texts.push_back(all.substr(at, next - at));
    }
    return texts;
}

// Every line of this repository's docs/*.md.
std::vector<std::string> docLines() {
    // std::getline removes the newline, so these texts hold none, and a blank line in a document
    // becomes an empty text.
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(VANTOR_SOURCE_DIR "/docs")) {
        if (entry.path().extension() != ".md") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// Seeded texts over mixed scripts, strung from fragments where the classes
// of characters beyond ASCII decide the split: ellipses, fractions, CJK
// punctuation, emoji, fullwidth forms, katakana after a space, combining
// marks, other scripts' letters and digits, symbols and Unicode spaces.
std::vector<std::string> mixedScriptTexts(std::uint64_t seed, std::size_t count) {
    // Some fragments are only part of a character sequence, such as a lone combining mark. Joined
    // at random, they attach to whatever fragment comes before them.
    static const char* const kFragments[] = {
        "word", " word", "Word", " ", "  ", "\t", "\n", "\r\n", "\n\n", "12", " 3456", "'s", "'LL", "don't", ".", ", ",
        "...", " (", ")", "\"", "#", "$5", "a+b", "x_y", "…", " …", "½", " ¾", "⅓", "1½", "²", "₂", "Ⅻ", "、", "。",
        "「引用」", "《书》", "：", "😀", " 😀", "👍🏽", "❤️", "🇯🇵", "👨‍👩‍👧", "ＡＢＣ", " ＡＢＣ", "１２３", "！", "？",
        "（全角）", " テスト", "テスト", "カタカナー", " ひらがな", "中文", " 中文", "汉字。", "한국어", " 한국어", "Привет",
        " мир", "Ελληνικά", "العربية", " עברית", "हिन्दी", "٣٤٥", "७८९", "e\xCC\x81", " a\xCC\x8A", "\xCC\x81", "ñ", "ß",
        "€", " ±", "→", "™", "©", "°C", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x89", "\xE2\x80\x8B", "\xC2\xAD", "x\xE2\x80\x8Dy",
        "\x01", "\x7F", "µ", "ª", "º", "·", "¿Qué?", "¡Sí!", "—", " – ", "«»", "‘quoted’", "“smart”",
    };
    // The state advances by a fixed step and is then mixed, as in SplitMix64. Unsigned arithmetic
    // wraps by definition, so a seed gives the same texts on every platform, and a failing text
    // can be produced again.
    std::uint64_t state = seed;
    // The result lies between 0 and bound - 1, so bound must not be 0.
    const auto draw = [&state](std::uint64_t bound) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) % bound;
    };
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        // The length is drawn once, before the fragments, and lies between 1 and 12. Every draw
        // advances the same state, so adding, removing or reordering draws changes all the texts
        // after it.
        for (std::uint64_t k = 0, n = 1 + draw(12); k < n; ++k) text += kFragments[draw(std::size(kFragments))];
        texts.push_back(text);
    }
    return texts;
}

// The order in which a directory is listed is not specified, so the position of a text in the
// corpus may differ between machines. Nothing here depends on it.
std::vector<std::string> sharedCorpus() {
    std::vector<std::string> corpus = kWrittenTexts;
    for (auto part : {vectorInputs(), docLines(), mixedScriptTexts(154, 400)})
        corpus.insert(corpus.end(), part.begin(), part.end());
    return corpus;
}

TEST(Tokenizer, KeelGivesLlamaCppsIdsOnTheSharedCorpusForBothFamilies) {
    const std::vector<std::string> corpus = sharedCorpus();
    // The written and seeded texts make 25 + 400 = 425, so at least 576 must come from the test
    // data and the docs. This stops the test from passing on a corpus that has lost its files.
    ASSERT_GT(corpus.size(), 1000u);
    // Both tokenizers open the same file in each round, so a difference in ids comes from the
    // tokenizers and not from the tables.
    for (const KeelFamily family : {KeelFamily::dsv4, KeelFamily::glm}) {
        const std::filesystem::path& path = gpt2Vocab(family);
        LoadedVocab vocab(path, archOf(family));
        char err[256] = {};
        vantor_llama_engine* reference = vantor_llama_open_vocab(path.c_str(), err, sizeof err);
        ASSERT_NE(reference, nullptr) << err;
        EXPECT_EQ(vocab->n_tokens, vantor_llama_n_vocab(reference));
        std::size_t differing = 0;
        for (const std::string& text : corpus) {
            if (keelIds(vocab.engine(), text) == llamaIds(reference, text)) continue;
            // At most eight differing texts are printed per family, but all of them are counted,
            // and the check after the loop reports the total.
            if (++differing <= 8)
                ADD_FAILURE() << (family == KeelFamily::glm ? "GLM" : "DeepSeek") << " on «" << text << "»";
        }
        EXPECT_EQ(differing, 0u) << "of " << corpus.size() << " texts";
        vantor_llama_close(reference);
    }
}

// Each piece starts where the previous one ended, so the pieces joined together give the text
// again. The loop relies on bpe_piece_end returning a position past i, as it would not end
// otherwise. For "12345" under DeepSeek the ends are 3 and 5, which gives "123" and "45".
std::vector<std::string> pieces(std::uint32_t arch, const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t end = bpe_piece_end(arch, text.data(), text.size(), i);
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// Several texts appear under both families to show where the rules part. DeepSeek splits "abc中文"
// in two and GLM keeps it whole, while two spaces before a digit stay one piece for DeepSeek and
// become two for GLM.
TEST(Tokenizer, EachFamilySplitsByItsOwnRules) {
    struct Case {
        std::uint32_t arch;
        std::string text;
        std::vector<std::string> pieces;
    };
    // One GLM text is written as two adjacent literals because a hex escape takes in every hex
    // digit that follows, so a "b" directly after \xA0 would become part of the escape.
    const std::vector<Case> cases = {
        {KEEL_ARCH_DEEPSEEK4, "hello  world", {"hello", " ", " world"}},
        // A digit after a whitespace run keeps the whole run.
        {KEEL_ARCH_DEEPSEEK4, "  123", {"  ", "123"}},
        {KEEL_ARCH_DEEPSEEK4, "12345", {"123", "45"}},
        // Runs of CJK and kana stand alone, a space before them too.
        {KEEL_ARCH_DEEPSEEK4, "abc中文", {"abc", "中文"}},
        {KEEL_ARCH_DEEPSEEK4, "中文abc", {"中文", "abc"}},
        {KEEL_ARCH_DEEPSEEK4, "中文 テスト", {"中文", " ", "テスト"}},
        // Characters beyond ASCII take their Unicode classes: punctuation and
        // symbols, numbers, fullwidth letters, a letter with its mark.
        {KEEL_ARCH_DEEPSEEK4, "a…b", {"a", "…", "b"}},
        {KEEL_ARCH_DEEPSEEK4, "x½1", {"x", "½1"}},
        {KEEL_ARCH_DEEPSEEK4, "ok 😀!", {"ok", " 😀!"}},
        {KEEL_ARCH_DEEPSEEK4, "ＡＢＣ！、", {"ＡＢＣ", "！、"}},
        {KEEL_ARCH_DEEPSEEK4, " e\xCC\x81t\xC3\xA9", {" e\xCC\x81t\xC3\xA9"}},
        {KEEL_ARCH_DEEPSEEK4, "don't", {"don", "'t"}},
        {KEEL_ARCH_DEEPSEEK4, "a, b\n\nc", {"a", ",", " b", "\n\n", "c"}},
        {KEEL_ARCH_DEEPSEEK4, " ...\r\nx", {" ...\r\n", "x"}},
        {KEEL_ARCH_GLM, "  123", {" ", " ", "123"}},
        {KEEL_ARCH_GLM, "don't", {"don", "'t"}},
        {KEEL_ARCH_GLM, "I'LL", {"I", "'LL"}},
        {KEEL_ARCH_GLM, "we're here", {"we", "'re", " here"}},
        {KEEL_ARCH_GLM, "abc中文", {"abc中文"}},
        // Fullwidth digits are numbers; a no-break space is whitespace.
        {KEEL_ARCH_GLM, "x\xEF\xBC\x91\xEF\xBC\x92", {"x", "\xEF\xBC\x91\xEF\xBC\x92"}},
        {KEEL_ARCH_GLM,
         "a\xC2\xA0\xC2\xA0"
         "b",
         {"a", "\xC2\xA0",
          "\xC2\xA0"
          "b"}},
        {KEEL_ARCH_GLM, "end.\n\nnext", {"end", ".\n\n", "next"}},
        // A combining mark is neither letter nor number: it leads the letters after it.
        {KEEL_ARCH_GLM, "e\xCC\x81t", {"e", "\xCC\x81t"}},
        // An incomplete sequence at the end is one byte.
        {KEEL_ARCH_DEEPSEEK4, "ab\xE4", {"ab\xE4"}},
        {KEEL_ARCH_GLM, " \xE4", {" \xE4"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pieces(c.arch, c.text), c.pieces)
            << (c.arch == KEEL_ARCH_GLM ? "GLM" : "DeepSeek") << " «" << c.text << "»";
}

// The byte 0xE4 alone is not valid UTF-8, yet it must become one token and decode to the same byte
// again.
TEST(Tokenizer, ALoneLeadByteIsEncodedThroughTheByteTable) {
    LoadedVocab vocab(gpt2Vocab(KeelFamily::dsv4), KEEL_ARCH_DEEPSEEK4);
    // GPT-2 has a token for every byte character: "ä" stands for byte 0xE4.
    const std::vector<std::int32_t> ids = keelIds(vocab.engine(), "\xE4");
    // This has to be an ASSERT because ids[0] is read next.
    ASSERT_EQ(ids.size(), 1u);
    std::size_t length = 0;
    char* text = keel_token_text(vocab.engine(), ids[0], &length);
    EXPECT_EQ(std::string(text, length), "\xE4");
    // The caller owns the returned text and releases it with std::free.
    std::free(text);
}

// The expected ids are put together in the order of the text: marker ids come from the vocabulary,
// and each stretch between markers is tokenized on its own by the plain tokenizer.
TEST(Tokenizer, RenderedChatTurnsMarkerTextsIntoTheirIds) {
    LoadedVocab vocab(gpt2Vocab(KeelFamily::dsv4), KEEL_ARCH_DEEPSEEK4);
    const std::string text = "<｜User｜>hi<think>x</think><|system|>";
    keel_tokens marked{};
    tokenize_rendered_chat_vocab(vocab.get(), text.c_str(), &marked);
    std::vector<std::int32_t> expected = {vocab->user};
    for (std::int32_t id : keelIds(vocab.engine(), "hi")) expected.push_back(id);
    expected.push_back(vocab->think_open);
    for (std::int32_t id : keelIds(vocab.engine(), "x")) expected.push_back(id);
    expected.push_back(vocab->think_close);
    // DeepSeek has no system marker: its text stays text.
    for (std::int32_t id : keelIds(vocab.engine(), "<|system|>")) expected.push_back(id);
    EXPECT_EQ(idsOf(marked), expected);

    // The plain tokenizer does not recognise markers. The same text gives several ordinary tokens,
    // and none of them is the marker's id.
    const std::vector<std::int32_t> plain = keelIds(vocab.engine(), "<think>");
    EXPECT_GT(plain.size(), 1u);
    for (std::int32_t id : plain) EXPECT_NE(id, vocab->think_open);
}

TEST(Tokenizer, TokenTextsDecodeBytesAndKeepFullwidthBarMarkers) {
    LoadedVocab vocab(gpt2Vocab(KeelFamily::dsv4), KEEL_ARCH_DEEPSEEK4);
    const auto textOf = [&](std::int32_t id) {
        // The start value 99 shows that the length is written even for an empty text.
        std::size_t length = 99;
        char* text = keel_token_text(vocab.engine(), id, &length);
        std::string out(text, length);
        // Equal lengths mean that the text ends with a NUL and has none inside.
        EXPECT_EQ(std::strlen(text), length);
        std::free(text);
        return out;
    };
    EXPECT_EQ(textOf(vocab->user), "<｜User｜>");
    EXPECT_EQ(textOf(vocab->think_open), "<think>");
    EXPECT_EQ(textOf(keelIds(vocab.engine(), " world")[0]), " world");
    // The token count is the first id past the end. Ids outside the vocabulary on either side give
    // an empty text, which is still a buffer to be freed.
    EXPECT_EQ(textOf(vocab->n_tokens), "");
    EXPECT_EQ(textOf(-1), "");
    EXPECT_EQ(keel_token_eos(vocab.engine()), vocab->eos);
}

// GPT-2's own tokens take ids 0 to 50256, so the added markers start at 50257 and the offsets are
// positions in each family's marker list. A marker that the family does not have is -1.
TEST(Tokenizer, EachFamilyResolvesItsMarkers) {
    LoadedVocab dsv4(gpt2Vocab(KeelFamily::dsv4), KEEL_ARCH_DEEPSEEK4);
    EXPECT_EQ(dsv4->bos, 50257);
    EXPECT_EQ(dsv4->dsml, 50257 + 6);
    EXPECT_EQ(dsv4->system, -1);
    EXPECT_EQ(dsv4->observation, -1);
    LoadedVocab glm(gpt2Vocab(KeelFamily::glm), KEEL_ARCH_GLM);
    // Begin and end from the metadata ("[gMASK]", GPT-2's "<|endoftext|>").
    EXPECT_EQ(glm->bos, 50257);
    EXPECT_EQ(glm->eos, 50256);
    EXPECT_EQ(glm->start_of_prompt, 50258);
    EXPECT_EQ(glm->arg_value_close, 50257 + 15);
    EXPECT_EQ(glm->dsml, -1);
}

// A byte-level vocabulary with extra tokens and merges, for the cases GPT-2 lacks.
void writeSmallVocab(const std::filesystem::path& path, const std::vector<std::string>& extra,
                     const std::vector<std::string>& merges, bool ids) {
    // The 256 byte tokens take ids 0 to 255, so the first extra token is 256. The tests' expected
    // ids are counted from there, and a change in this order would shift them all.
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.push_back(fixtures::byteLevelChar(static_cast<std::uint8_t>(b)));
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    fixtures::GgufWriter w;
    w.set("tokenizer.ggml.tokens", fixtures::GgufValue::strings(tokens));
    w.set("tokenizer.ggml.merges", fixtures::GgufValue::strings(merges));
    // Id 257 is the second extra token, so a caller that asks for ids must pass at least two.
    if (ids) w.set("tokenizer.ggml.eos_token_id", fixtures::GgufValue::u64(257));
    w.write(path);
}

// The extra tokens take ids 256 to 259, with "ab" at both 256 and 258. The lookup gives 258, and
// so does tokenizing "ab", where the merge of a and b leads to the same text.
TEST(Tokenizer, DuplicateTextsResolveToTheHigherIdAndGlmFallsBackToItsTokens) {
    fixtures::TempDir dir;
    writeSmallVocab(dir / "v.gguf", {"ab", "<sop>", "ab", "<|endoftext|>"}, {"a b"}, false);
    LoadedVocab vocab(dir / "v.gguf", KEEL_ARCH_GLM);
    EXPECT_EQ(vocab_find(vocab.get(), "ab", 2), 258);
    EXPECT_EQ(keelIds(vocab.engine(), "ab"), std::vector<std::int32_t>{258});
    // No begin or end metadata: "<sop>" and "<|endoftext|>".
    EXPECT_EQ(vocab->bos, 257);
    EXPECT_EQ(vocab->eos, 259);
    // A marker missing from a GLM vocabulary is -1 and does not stop the load, unlike a missing
    // DeepSeek marker.
    EXPECT_EQ(vocab->user, -1);

    writeSmallVocab(dir / "ids.gguf", {"x", "y"}, {}, true);
    LoadedVocab with_ids(dir / "ids.gguf", KEEL_ARCH_GLM);
    // The end id comes from the metadata although the token's text is only "y". The begin id has
    // neither metadata nor a "<sop>" token to fall back on, so it stays -1.
    EXPECT_EQ(with_ids->eos, 257);
    EXPECT_EQ(with_ids->bos, -1);
}

// The four calls cover a null text, an empty text, a valid pointer with length 0 and a null chat.
// The vector's items must stay null, so none of them may allocate.
TEST(Tokenizer, EmptyInputsAppendNothing) {
    LoadedVocab vocab(gpt2Vocab(KeelFamily::glm), KEEL_ARCH_GLM);
    keel_tokens tokens{};
    keel_tokenize_text(vocab.engine(), nullptr, &tokens);
    keel_tokenize_text(vocab.engine(), "", &tokens);
    tokenize_span(vocab.get(), "abc", 0, &tokens);
    tokenize_rendered_chat_vocab(vocab.get(), nullptr, &tokens);
    EXPECT_EQ(tokens.length, 0);
    EXPECT_EQ(tokens.items, nullptr);
}

TEST(Tokenizer, TokenVectorsGrowCopyCompareAndFree) {
    keel_tokens tokens{};
    // The first allocation holds 64 items, so the 65th push is the one that doubles the capacity
    // to 128.
    for (std::int32_t i = 0; i < 65; ++i) keel_tokens_push(&tokens, i);
    EXPECT_EQ(tokens.capacity, 128);
    keel_tokens prefix{};
    // An empty vector is a prefix of any other, even with a null items pointer.
    EXPECT_EQ(keel_tokens_starts_with(&tokens, &prefix), 1);
    keel_tokens_copy(&prefix, &tokens);
    EXPECT_EQ(prefix.length, 65);
    EXPECT_EQ(keel_tokens_starts_with(&tokens, &prefix), 1);
    // The copy now has 66 items against 65, and a longer vector cannot be a prefix.
    keel_tokens_push(&prefix, 7);
    EXPECT_EQ(keel_tokens_starts_with(&tokens, &prefix), 0);
    // The vector is cut to four items so that its length no longer rules it out. The changed last
    // item, -5 against 3, must be what fails the comparison.
    prefix.items[3] = -5;
    prefix.length = 4;
    EXPECT_EQ(keel_tokens_starts_with(&tokens, &prefix), 0);
    keel_tokens_free(&tokens);
    EXPECT_EQ(tokens.items, nullptr);
    EXPECT_EQ(tokens.length, 0);
    EXPECT_EQ(tokens.capacity, 0);
    // A freed vector is back in its zero state and can be used again, starting from a capacity of
    // 64.
    keel_tokens_push(&tokens, 1);
    EXPECT_EQ(tokens.capacity, 64);
    keel_tokens_free(&tokens);
    // The copy has a buffer of its own, so both vectors need freeing.
    keel_tokens_free(&prefix);
}

// Each file lacks one thing that the loader requires. The first three use GLM, which has no
// required markers, so only the tables can fail there.
TEST(Tokenizer, AVocabularyWithoutItsTablesOrADeepSeekMarkerEndsTheProcess) {
    fixtures::TempDir dir;
    fixtures::GgufWriter no_tokens;
    no_tokens.set("tokenizer.ggml.merges", fixtures::GgufValue::strings({"a b"}));
    no_tokens.write(dir / "no_tokens.gguf");
    fixtures::GgufWriter int_tokens;
    // An array of integers is present but has the wrong element type, and it must give the same
    // message as a missing table.
    int_tokens.set("tokenizer.ggml.tokens", fixtures::GgufValue::i32s({1, 2}));
    int_tokens.set("tokenizer.ggml.merges", fixtures::GgufValue::strings({"a b"}));
    int_tokens.write(dir / "int_tokens.gguf");
    fixtures::GgufWriter no_merges;
    no_merges.set("tokenizer.ggml.tokens", fixtures::GgufValue::strings({"a", "b"}));
    no_merges.write(dir / "no_merges.gguf");
    // This file has the begin marker but not the end marker, so the message must name the end
    // marker. Its merge list is empty but present, which the loader accepts.
    writeSmallVocab(dir / "plain.gguf", {"<｜begin▁of▁sentence｜>"}, {}, false);
    struct Death {
        std::string file;
        std::uint32_t arch;
        std::string line;
    };
    const std::vector<Death> deaths = {
        {"no_tokens.gguf", KEEL_ARCH_GLM, "keel: GGUF tokenizer token table is missing or invalid\n"},
        {"int_tokens.gguf", KEEL_ARCH_GLM, "keel: GGUF tokenizer token table is missing or invalid\n"},
        {"no_merges.gguf", KEEL_ARCH_GLM, "keel: GGUF tokenizer merge table is missing or invalid\n"},
        {"plain.gguf", KEEL_ARCH_DEEPSEEK4, "keel: required tokenizer token is missing: <｜end▁of▁sentence｜>\n"},
    };
    // The vocabulary is built inside the checked statement, so the exit happens in a child process
    // and the remaining files are still tested.
    for (const Death& d : deaths)
        EXPECT_EXIT(LoadedVocab(dir / d.file, d.arch), testing::ExitedWithCode(1), keel_test::exactly(d.line))
            << d.file;
}

}  // namespace tokenizer_test
