// The Tekken tokenizer: the placeholder vocabulary, rank merges and decoding
// on small hand-made files, the fallbacks, the chat layouts, loader mode over
// a tokenizer.json with the real Mistral chat template, and thousands of
// hostile texts against a python3 reading of the same tekken.json.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "encoders/flux_debug.h"
#include "encoders/tekken_tokenizer.h"
#include "fixtures/hostile_text.h"
#include "fixtures/mistral_text_encoder.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"

namespace tekken_tokenizer_test {

using tekken_tokenizer::Message;
using tekken_tokenizer::Mode;
using tekken_tokenizer::TekkenTokenizer;
using Ids = std::vector<std::int32_t>;

// Table ids are ranks shifted by this number: rank 0 is id 20, and the first merged token, rank
// 256, is id 276.
constexpr int kN = 20;  // special ids of the small files

// A small tekken.json: the 256 bytes, then `merged` by rank; 20 special ids
// with "<pad>" at 7 (the built-in padding id is 11).
nlohmann::json smallTekken(const std::vector<std::string>& merged, const std::string& pattern = R"(\S+|\s+)") {
    // The rank of an entry is its place in the array. Bytes are stored as base64 because a token
    // may be a fragment that is not valid UTF-8, and token_str is left null for that reason too.
    nlohmann::json vocab = nlohmann::json::array();
    auto add = [&](const std::string& bytes) {
        vocab.push_back({{"rank", vocab.size()}, {"token_bytes", base::encodeBase64(bytes)}, {"token_str", nullptr}});
    };
    // With all 256 single bytes present, any text can be encoded even when nothing merges.
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    for (const std::string& m : merged) add(m);
    nlohmann::json specials = nlohmann::json::array();
    // The place in this list is the id. The chat tests rely on 3 and 4 for the turn markers and on
    // 17 and 18 for the system prompt.
    const char* names[kN] = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "x5", "x6", "<pad>", "x8", "x9",
                             "[IMG]", "x11", "x12", "x13", "x14", "x15", "x16", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "x19"};
    for (int id = 0; id < kN; ++id) specials.push_back({{"rank", id}, {"token_str", names[id]}, {"is_control", true}});
    // default_vocab_size counts special ids and table entries together. One test lowers it to cut
    // the table short, another to make the file invalid.
    return {{"config",
             {{"pattern", pattern},
              {"num_vocab_tokens", vocab.size()},
              {"default_vocab_size", kN + vocab.size()},
              {"default_num_special_tokens", kN},
              {"version", "v7"}}},
            {"vocab", vocab},
            {"special_tokens", specials}};
}

// A folder holding the file, and what the debug log printed while loading it.
struct Loaded {
    // dir comes first so that it outlives the tokenizer read from it.
    fixtures::TempDir dir;
    std::unique_ptr<TekkenTokenizer> tokenizer;
    std::string log;

    // An empty argument leaves its file unwritten, so a test can begin with a bare folder.
    explicit Loaded(const std::string& tekken, const std::string& generationConfig = "") {
        if (!tekken.empty()) fixtures::writeFile(dir / "tekken.json", tekken);
        if (!generationConfig.empty()) fixtures::writeFile(dir / "generation_config.json", generationConfig);
        load();
    }
    // Kept apart from the constructor so that a test can change the folder and load again; the new
    // tokenizer and log replace the old ones.
    void load() {
        flux_debug::FluxDebug::setEnabled(true);
        fixtures::OutputCapture out(1);
        tokenizer = std::make_unique<TekkenTokenizer>(dir.path());
        log = out.finish();
        // The switch is global, so it is turned off again for whatever runs next.
        flux_debug::FluxDebug::setEnabled(false);
    }
    const TekkenTokenizer& operator*() const { return *tokenizer; }
    const TekkenTokenizer* operator->() const { return tokenizer.get(); }
};

// The cast matters for bytes from 0x80 up: C3 has to give 20 + 195 = 215, where a signed char
// would give 20 - 61.
std::int32_t byteId(char b) { return kN + static_cast<unsigned char>(b); }

TEST(TekkenPlaceholder, FiveWordsSpecialIdsAndNothingForEmptyText) {
    const TekkenTokenizer tok;
    EXPECT_EQ(tok.mode(), Mode::placeholder);
    EXPECT_EQ(tok.encode("hello world"), (Ids{1, 1000, 1001, 2}));
    // 1000 is the id of hello and also what a chunk without a ranked part gets, so placeholder ids
    // cannot be turned back into the text.
    EXPECT_EQ(tok.encode("assistant, user!", false), (Ids{1004, 1000, 1003, 1000}));
    EXPECT_EQ(tok.encode("zebra"), (Ids{1, 1000, 2}));  // no part of it has a rank
    // Empty text gives no ids at all, not even the begin and end ids that are added by default.
    EXPECT_EQ(tok.encode(""), Ids{});
    EXPECT_EQ(tok.encode("", false), Ids{});
    EXPECT_EQ(tok.decode({1000, 1001}), "");
    // Five words numbered from 1000 end at 1004, which makes the size 1005.
    EXPECT_EQ(tok.vocabSize(), 1005);
    EXPECT_EQ(tok.padTokenId, 11);
}

TEST(TekkenTable, RankMergesJoinTheLowestPairFirstAndTheLeftAmongEquals) {
    // "aa" merges; "aaa" is not a token, so its left pair goes first. "bc"
    // outranks "ab", so "abc" becomes a + bc even though "ab" comes first.
    Loaded small(smallTekken({"aa", "bc", "ab", "abcd"}).dump());
    ASSERT_EQ(small->mode(), Mode::table);
    const std::int32_t aa = kN + 256, bc = kN + 257, abcd = kN + 259;
    EXPECT_EQ(small->encode("aaa", false), (Ids{aa, byteId('a')}));
    // The left pair joins first, then the other one. Both stay as they are because aaaa is not a
    // token.
    EXPECT_EQ(small->encode("aaaa", false), (Ids{aa, aa}));
    EXPECT_EQ(small->encode("abc", false), (Ids{byteId('a'), bc}));
    // Pair merging could not get there: bc joins first, and neither abc nor bcd is a token. The
    // whole chunk has to be looked up before any merging.
    EXPECT_EQ(small->encode("abcd", false), Ids{abcd});  // a whole token needs no merging
    // The pattern cuts the text into ab, a space and ab, and merges never cross a cut.
    EXPECT_EQ(small->encode("ab ab", true), (Ids{1, kN + 258, byteId(' '), kN + 258, 2}));
    // Special texts in the text are ordinary characters.
    EXPECT_EQ(small->encode("<s>", false), (Ids{byteId('<'), byteId('s'), byteId('>')}));
    EXPECT_EQ(small->vocabSize(), kN + 260);
    // The padding id comes from the place of its text among the special tokens, which here differs
    // from the built-in 11.
    EXPECT_EQ(small->padTokenId, 7);
    EXPECT_NE(small.log.find("Loaded 20 special tokens"), std::string::npos);
    EXPECT_NE(small.log.find("Loaded tokenizer with 260 tokens, numSpecialTokens=20"), std::string::npos);

    // A byte missing from the table stands as rank 0, as does a chunk none
    // of whose parts has a rank.
    nlohmann::json gaps = smallTekken({});
    // The entry for z no longer decodes, and the one for y now holds two letters, so neither
    // single byte has a token of its own.
    gaps["vocab"][static_cast<int>('z')]["token_bytes"] = "not base64!";
    gaps["vocab"][static_cast<int>('y')]["token_bytes"] = base::encodeBase64("yy");
    Loaded holes(gaps.dump());
    EXPECT_EQ(holes->encode("z", false), Ids{kN});
    // The whole chunk becomes one id, not one for each byte.
    EXPECT_EQ(holes->encode("zz", false), Ids{kN});
    // yy is found as a whole token at the rank that belonged to y, 121, so its id is 141.
    EXPECT_EQ(holes->encode("yy", false), Ids{kN + 'y'});
    EXPECT_EQ(holes->encode("y", false), Ids{kN});
}

TEST(TekkenTable, DecodingJoinsBytesAcrossTokensAndShowsSpecialsOnRequest) {
    Loaded small(smallTekken({"h\xC3", "\xA9llo"}).dump());
    const TekkenTokenizer& tok = *small;
    // The second argument tells whether special tokens are left out of the text.
    EXPECT_EQ(tok.decode({1}, false), "<s>");
    EXPECT_EQ(tok.decode({1}, true), "");
    // "é" is C3 A9, split over two tokens.
    EXPECT_EQ(tok.decode({kN + 256, kN + 257}), "h\xC3\xA9llo");
    // Two single-byte tokens also have to be joined before they are read as UTF-8.
    EXPECT_EQ(tok.decode({byteId('\xC3'), byteId('\xA9')}), "\xC3\xA9");
    // A special token shown in between ends the run of bytes. C3 and A9 then stand alone, and each
    // becomes the replacement character U+FFFD.
    EXPECT_EQ(tok.decode({1, kN + 256, 2, kN + 257}, false), "<s>h\xEF\xBF\xBD</s>\xEF\xBF\xBDllo");
    // Ids without bytes or without text contribute nothing.
    EXPECT_EQ(tok.decode({kN + 5000, byteId('o'), 19, byteId('k'), 500}, false), "ox19k");
    nlohmann::json bare = smallTekken({});
    // Special id 5 now has no entry, so decoding it must give nothing instead of failing.
    bare["special_tokens"].erase(5);
    Loaded without(bare.dump());
    EXPECT_EQ(without->decode({5, byteId('!')}, false), "!");
}

TEST(TekkenTable, TheGenerationConfigReplacesIdsUnlessAnIdIsNotAnInteger) {
    const std::string file = smallTekken({}).dump();
    // A null id leaves the value from the table, and a list under an unrelated key does no harm.
    Loaded replaced(file, R"({"bos_token_id": 5, "eos_token_id": 6, "pad_token_id": null, "other": [1]})");
    EXPECT_EQ(replaced->bosTokenId, 5);
    EXPECT_EQ(replaced->eosTokenId, 6);
    EXPECT_EQ(replaced->padTokenId, 7);
    EXPECT_EQ(replaced->encode("a"), (Ids{5, byteId('a'), 6}));
    // The list under the end id makes the whole file count for nothing: the begin id stays 1
    // although its own entry is a plain number.
    Loaded listed(file, R"({"bos_token_id": 5, "eos_token_id": [2, 6]})");
    EXPECT_EQ(listed->bosTokenId, 1);
    EXPECT_EQ(listed->eosTokenId, 2);
    Loaded broken(file, "{not json");
    EXPECT_EQ(broken->bosTokenId, 1);

    nlohmann::json noSpecials = smallTekken({});
    noSpecials.erase("special_tokens");
    Loaded builtIn(noSpecials.dump());
    EXPECT_EQ(builtIn->padTokenId, 11);
    EXPECT_EQ(builtIn->systemPromptTokenId, 17);
    // Without the special token list there is no text to show for id 1, even on request.
    EXPECT_EQ(builtIn->decode({1}, false), "");
    // A null list is treated like a missing one: the table still loads and the generation config
    // still sets ids.
    noSpecials["special_tokens"] = nullptr;
    Loaded nullSpecials(noSpecials.dump(), R"({"pad_token_id": 9})");
    EXPECT_EQ(nullSpecials->mode(), Mode::table);
    EXPECT_EQ(nullSpecials->padTokenId, 9);
}

TEST(TekkenTable, UnparseableFilesFallBackToThePlaceholderAndBadPatternsToWhiteSpace) {
    std::vector<std::pair<const char*, nlohmann::json>> broken;
    nlohmann::json doc = smallTekken({});
    // Each case starts from a fresh valid file and breaks one thing, so a failure points to that
    // one rule.
    doc["config"].erase("version");
    broken.emplace_back("no version", doc);
    doc = smallTekken({});
    doc["config"]["default_vocab_size"] = kN - 1;
    broken.emplace_back("vocabulary smaller than the special ids", doc);
    doc = smallTekken({});
    doc["vocab"][3]["rank"] = "3";
    broken.emplace_back("a rank as text", doc);
    doc = smallTekken({});
    doc["special_tokens"][0].erase("is_control");
    broken.emplace_back("a special token without is_control", doc);
    doc = smallTekken({});
    doc["vocab"][4]["token_str"] = 4;
    broken.emplace_back("a number for token_str", doc);
    // This text is kept as a JSON string. The loop writes strings out raw and dumps the other
    // documents.
    broken.emplace_back("not JSON", "{\"config\": ");
    for (const auto& [name, json] : broken) {
        Loaded loaded(json.is_string() ? json.get<std::string>() : json.dump());
        EXPECT_EQ(loaded->mode(), Mode::placeholder) << name;
        EXPECT_NE(loaded.log.find("[ERROR]"), std::string::npos) << name;
        EXPECT_NE(loaded.log.find("Error parsing Tekken JSON: "), std::string::npos) << name;
        // The table in the file is not used in part; the ids are those of the placeholder.
        EXPECT_EQ(loaded->encode("hello"), (Ids{1, 1000, 2})) << name;
    }

    // Entries past the vocabulary size are not loaded.
    doc = smallTekken({"ab", "cd"});
    // 277 less the 20 special ids leaves 257 entries: the 256 bytes and ab. The entry cd at rank
    // 257 falls outside and is encoded byte by byte.
    doc["config"]["default_vocab_size"] = kN + 257;
    Loaded cut(doc.dump());
    EXPECT_EQ(cut->encode("ab", false), Ids{kN + 256});
    EXPECT_EQ(cut->encode("cd", false), (Ids{byteId('c'), byteId('d')}));
    EXPECT_EQ(cut->vocabSize(), kN + 257);

    // A pattern ICU cannot compile: the text is cut at white space, which is lost.
    Loaded split(smallTekken({"ab"}, "(unclosed").dump());
    ASSERT_EQ(split->mode(), Mode::table);
    // The bytes E2 80 83 are an em space, so cutting follows Unicode white space and not only
    // ASCII. The literal is split before the a, which would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(split->encode(" ab\t\xE2\x80\x83" "a ", false), (Ids{kN + 256, byteId('a')}));
}

TEST(TekkenChat, BothLayoutsOfASystemAndAUserMessage) {
    Loaded small(smallTekken({"hi"}).dump());
    // The tool message and the assistant message without content leave no trace in either layout.
    const std::vector<Message> chat = {{{"role", "system"}, {"content", "hi"}},
                                       {{"role", "user"}, {"content", "a hi"}},
                                       {{"role", "tool"}, {"content", "ignored"}},
                                       {{"role", "assistant"}},
                                       {{"role", "assistant"}, {"content", "hi"}}};
    // A finished assistant reply is closed by the end token, and the user turn by its own marker.
    EXPECT_EQ(small->applyChatTemplate(chat), "<s>[SYSTEM_PROMPT]hi[/SYSTEM_PROMPT][INST]a hi[/INST]hi</s>");
    const std::int32_t hi = kN + 256;
    EXPECT_EQ(small->encodeChatMessages(chat, false),
              (Ids{1, 17, hi, 18, 3, byteId('a'), byteId(' '), hi, 4, hi, 2}));
    EXPECT_EQ(small->applyChatTemplate({}), "<s>");
    // An empty chat still starts with the begin id.
    EXPECT_EQ(small->encodeChatMessages({}), Ids{1});
    // The text layout encoded is not the id layout: its markers are characters.
    EXPECT_NE(small->encode(small->applyChatTemplate(chat)), small->encodeChatMessages(chat));
}

// A folder without tekken.json: the Tekken ids as a tokenizer.json, with the
// real Mistral Small 3.2 chat template beside it.
struct LoaderFolder {
    fixtures::TempDir dir;
    LoaderFolder(bool withTemplate) {
        const fixtures::TinyVocab vocab = fixtures::byteLevelForm(fixtures::teMistralTekken());
        // The same vocabulary is written in the byte-level form of a tokenizer.json, so the ids 1,
        // 2, 3, 4 and 17 checked in the loader tests are the Tekken ones.
        fixtures::writeFile(dir / "tokenizer.json", fixtures::tinyTokenizerJson(vocab));
        fixtures::writeFile(dir / "tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "</s>"})");
        if (withTemplate)
            std::filesystem::copy_file(
                std::filesystem::path(VANTOR_TEST_DATA_DIR) / "chat-templates/Mistral-Small-3.2-24B-Instruct-2506.jinja",
                dir / "chat_template.jinja");
    }
};

TEST(TekkenLoader, AFolderWithoutTekkenJsonUsesTheTokenizerLoaderAndItsTemplate) {
    LoaderFolder folder(true);
    // The first load finds a bare folder. The files are copied in afterwards and the second load
    // is the one being tested.
    Loaded loaded("");
    std::filesystem::copy(folder.dir.path(), loaded.dir.path(), std::filesystem::copy_options::recursive);
    loaded.load();
    const TekkenTokenizer& tok = *loaded;
    ASSERT_EQ(tok.mode(), Mode::loader);
    EXPECT_NE(loaded.log.find("tekken.json, trying HuggingFace tokenizer format..."), std::string::npos);
    EXPECT_NE(loaded.log.find("Loaded HuggingFace tokenizer successfully"), std::string::npos);
    EXPECT_EQ(tok.vocabSize(), 131072);

    const Ids plain = tok.encode("hello there", false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(tok.decode(plain), "hello there");
    Ids wrapped = plain;
    wrapped.insert(wrapped.begin(), 1);
    wrapped.push_back(2);
    EXPECT_EQ(tok.encode("hello there"), wrapped);
    // In this mode special texts inside the text are recognised as tokens, whereas the table mode
    // above treats them as characters.
    EXPECT_EQ(tok.encode("<s>hello there</s>"), wrapped);  // the begin and end ids are not doubled

    const std::vector<Message> chat = {{{"role", "system"}, {"content", "Be brief."}},
                                       {{"role", "user"}, {"content", "Draw a cat"}}};
    const std::string text = "<s>[SYSTEM_PROMPT]Be brief.[/SYSTEM_PROMPT][INST]Draw a cat[/INST]";
    EXPECT_EQ(tok.applyChatTemplate(chat), text);
    const Ids ids = tok.encodeChatMessages(chat);
    ASSERT_GE(ids.size(), 6u);
    // The markers become single ids, 1 and 17 at the start and 4 at the end, and are not spelled
    // out in letters.
    EXPECT_EQ((Ids{ids[0], ids[1]}), (Ids{1, 17}));
    EXPECT_EQ(ids.back(), 4);
    EXPECT_EQ(tok.decode(ids), text);
}

TEST(TekkenLoader, WithoutATemplateTheManualLayoutAndWithoutATokenizerThePlaceholder) {
    LoaderFolder folder(false);
    Loaded loaded("");
    std::filesystem::copy(folder.dir.path(), loaded.dir.path(), std::filesystem::copy_options::recursive);
    loaded.load();
    ASSERT_EQ(loaded->mode(), Mode::loader);
    const std::vector<Message> chat = {{{"role", "user"}, {"content", "hi"}}};
    // The missing template is only noticed when a chat is laid out, so the log is captured around
    // these calls and not around the load.
    flux_debug::FluxDebug::setEnabled(true);
    fixtures::OutputCapture out(1);
    EXPECT_EQ(loaded->applyChatTemplate(chat), "<s>[INST]hi[/INST]");
    const Ids ids = loaded->encodeChatMessages(chat);
    const std::string log = out.finish();
    flux_debug::FluxDebug::setEnabled(false);
    // The ids follow the manual layout too: begin, the opening turn marker, the text and the
    // closing turn marker.
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids.back(), 4);
    EXPECT_NE(log.find("HF chat template failed: "), std::string::npos);
    EXPECT_NE(log.find(", using manual format"), std::string::npos);

    // The template may also sit in tokenizer_config.json.
    fixtures::writeFile(loaded.dir / "tokenizer_config.json",
                        R"({"bos_token": "<s>", "chat_template": "{{ bos_token }}{% for m in messages %}<{{ m.role }}>{% endfor %}"})");
    // Only the config file has changed since the last load, and it is read when the tokenizer is
    // built, so the folder is loaded again.
    loaded.load();
    EXPECT_EQ(loaded->applyChatTemplate(chat), "<s><user>");

    Loaded empty("");
    // With neither kind of tokenizer file the constructor still gives a usable object, in
    // placeholder mode.
    EXPECT_EQ(empty->mode(), Mode::placeholder);
    EXPECT_NE(empty.log.find("Failed to load HuggingFace tokenizer: "), std::string::npos);
    EXPECT_NE(empty.log.find("Falling back to default tokenizer"), std::string::npos);
}

// Over 3,200 seeded hostile texts, the ids equal the python3 reading of the
// same tekken.json (the regex module for the pattern), and every text decodes
// back byte for byte.
TEST(TekkenHostileTexts, IdsEqualThePythonReferenceAndDecodeBackExactly) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "tekken.json", fixtures::tekkenJson(fixtures::teMistralTekken()));
    const std::vector<std::string> texts = fixtures::hostileTexts(76, 3200);
    // The texts reach the script as JSON, so they have to be valid UTF-8: dump throws on anything
    // else.
    fixtures::writeFile(dir / "texts.json", nlohmann::json(texts).dump());
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR +
                                "/tests/pictrel/encoders/tekken_reference.py " + (dir / "tekken.json").string() + " " +
                                (dir / "texts.json").string() + " " + (dir / "ids.json").string();
    // A script that fails ends the test here, before the ids it should have written are read.
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-regex installed?)";
    const nlohmann::json want = nlohmann::json::parse(fixtures::readFile(dir / "ids.json"));
    ASSERT_EQ(want.size(), texts.size());

    const TekkenTokenizer tok(dir.path());
    ASSERT_EQ(tok.mode(), Mode::table);
    EXPECT_EQ(tok.vocabSize(), fixtures::teMistralTekken().vocabSize());
    int merged = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Begin and end ids are left out, so the ids stand for the text alone and can be compared
        // and decoded directly.
        const Ids ids = tok.encode(texts[i], false);
        ASSERT_EQ(ids, want[i].get<Ids>()) << "text " << i << ": " << nlohmann::json(texts[i]).dump();
        ASSERT_EQ(tok.decode(ids), texts[i]) << "text " << i;
        // Each merge turns two parts into one, so bytes less ids counts the merges: 10 bytes in 7
        // ids are 3.
        merged += static_cast<int>(texts[i].size() - ids.size());
    }
    EXPECT_GT(merged, 3000);  // the learned merges take part
}

}  // namespace tekken_tokenizer_test
