/*
 * Posts JSON to the /tokenize and /detokenize routes of a local test server and checks the
 * replies. The suite loads two real entries once and shares them through static pointers;
 * entryTokenizer turns an entry and a context length into the tokenizer a server uses. The tests
 * of body parsing and refusals take the byte tokenizer that TextServer installs by default, whose
 * ids are easy to predict.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/chat_engine.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "models/model_registry.h"
#include "chat/chat_config.h"
#include "engines/llama/llama_codec.h"
#include "engines/native/native_codec.h"
#include "text_test_support.h"
#include "tokenizer/tokenizer.h"

namespace tokenize_endpoints_test {

using Json = nlohmann::json;

// Two real entries with the text codecs their engines give them: a model
// folder's byte-level BPE tokenizer and a llama.cpp GGUF.
class TokenizeEndpoints : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture. A failed ASSERT returns early and leaves the later
    // pointers null, which the deletes in TearDownTestSuite accept.
    static void SetUpTestSuite() {
        dir_ = new fixtures::TempDir();
        bpe_ = new model_registry::LoadedModel("gpt2", "/models/gpt2", std::nullopt, "gpt2");
        auto tok = tokenizer::loadTokenizer(std::string(VANTOR_TEST_DATA_DIR) + "/tokenizers/gpt2");
        ASSERT_TRUE(tok.has_value());
        // Shared ownership, because the entry keeps the tokenizer and the codec built on the next
        // line is given it too.
        bpe_->tokenizer = std::make_shared<tokenizer::Tokenizer>(std::move(*tok));
        bpe_->codec = engines::native::folderCodec(bpe_->tokenizer, std::make_shared<chat::ChatConfig>());

        fixtures::writeTinyLlamaGguf(dir_->path() / "tiny.gguf");
        llama_ = new model_registry::LoadedModel("tiny", (dir_->path() / "tiny.gguf").string(), std::nullopt, "gguf");
        auto engine = arch::llama::LlamaEngine::open(llama_->path);
        ASSERT_TRUE(engine.has_value());
        // Holds the shared_ptr itself on the heap, so this reference to the engine is dropped in
        // TearDownTestSuite and not during static destruction.
        engine_ = new std::shared_ptr<arch::llama::LlamaEngine>(*engine);
        llama_->codec = engines::llama::llamaCodec(*engine_);
    }
    // The entries go before the engine reference, and the directory goes last because the GGUF
    // file that the engine was opened from lies in it.
    static void TearDownTestSuite() {
        delete bpe_;
        delete llama_;
        delete engine_;
        delete dir_;
    }


    static fixtures::TempDir* dir_;
    static model_registry::LoadedModel* bpe_;
    static model_registry::LoadedModel* llama_;
    static std::shared_ptr<arch::llama::LlamaEngine>* engine_;
};

fixtures::TempDir* TokenizeEndpoints::dir_ = nullptr;
model_registry::LoadedModel* TokenizeEndpoints::bpe_ = nullptr;
model_registry::LoadedModel* TokenizeEndpoints::llama_ = nullptr;
std::shared_ptr<arch::llama::LlamaEngine>* TokenizeEndpoints::engine_ = nullptr;

TEST_F(TokenizeEndpoints, TextRoundTripsThroughEachEngine) {
    for (auto* entry : {bpe_, llama_}) {
        SCOPED_TRACE(entry->name);
        // The empty script plays no part in tokenizing here; the factory passed as the third
        // argument replaces the byte tokenizer with the entry's own.
        apitest::TextServer server(apitest::Script{}, 5'000,
                                   [entry](http::RequestContext&) { return api::entryTokenizer(*entry, 4096); });
        auto tokenized = server.post("/tokenize", R"({"content":"Hello world, again"})");
        ASSERT_EQ(tokenized.status, 200) << tokenized.body;
        Json ids = Json::parse(tokenized.body)["tokens"];
        ASSERT_GT(ids.size(), 1u);
        EXPECT_EQ(tokenized.body.find(' '), std::string::npos);  // compact

        auto detokenized = server.post("/detokenize", Json{{"tokens", ids}}.dump());
        ASSERT_EQ(detokenized.status, 200) << detokenized.body;
        EXPECT_EQ(Json::parse(detokenized.body)["content"], "Hello world, again");

        // The first id past the vocabulary is refused, named.
        const std::uint32_t vocab = entry->codec->vocabSize();
        // With a vocabulary of n ids the valid ones run from 0 to n - 1, so this tests the last
        // accepted id and the next request the first refused one.
        auto last = server.post("/detokenize", Json{{"tokens", {vocab - 1}}}.dump());
        EXPECT_EQ(last.status, 200) << last.body;
        // A valid id stands in front, so the message has to name the offending id and not simply
        // the first in the list.
        auto past = server.post("/detokenize", Json{{"tokens", {ids[0], vocab}}}.dump());
        EXPECT_EQ(past.status, 400);
        EXPECT_EQ(Json::parse(past.body)["error"]["message"],
                  "token id " + std::to_string(vocab) + " is outside the vocabulary");
    }
}

TEST_F(TokenizeEndpoints, EmptyContentGivesOnlyWhatTheEngineAdds) {
    apitest::TextServer bpe(apitest::Script{}, 5'000, [](http::RequestContext&) { return api::entryTokenizer(*bpe_, 4096); });
    EXPECT_EQ(bpe.post("/tokenize", R"({"content":""})").body, R"({"tokens":[]})");

    apitest::TextServer llama(apitest::Script{}, 5'000,
                              [](http::RequestContext&) { return api::entryTokenizer(*llama_, 4096); });
    // llama.cpp adds the start token only when the vocabulary asks for it.
    Json ids = Json::parse(llama.post("/tokenize", R"({"content":""})").body)["tokens"];
    // The expected ids come from the engine itself, so the check holds whether or not this
    // vocabulary wants a start token.
    auto own = (*engine_)->tokenizeText("", true);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(ids, Json(*own));
}

// A text longer than the context times the longest token cannot fit and is
// refused untokenized; one byte less is tokenized (a long run of one symbol,
// which llama.cpp's regex walks recursively).
TEST_F(TokenizeEndpoints, TextThatCannotFitTheContextIsRefusedBeforeTokenizing) {
    constexpr std::uint32_t kContext = 64;
    for (auto* entry : {bpe_, llama_}) {
        SCOPED_TRACE(entry->name);
        // No token covers more bytes than the longest one, so 64 tokens cover at most 64 times
        // that length. With a longest token of 16 bytes the bound would be 1,024, and a text of
        // 1,025 bytes could not fit.
        const std::size_t bound = kContext * api::maxTokenBytesOf(*entry);
        // A zero bound would turn the fitting case below into an empty text and prove nothing.
        ASSERT_GT(bound, 0u);
        apitest::TextServer server(apitest::Script{}, 5'000,
                                   [entry](http::RequestContext&) { return api::entryTokenizer(*entry, kContext); });
        auto fits = server.post("/tokenize", Json{{"content", std::string(bound, '!')}}.dump());
        // Only the byte bound is under test, so the number of ids returned is not looked at.
        EXPECT_EQ(fits.status, 200);
        auto over = server.post("/tokenize", Json{{"content", std::string(bound + 1, '!')}}.dump());
        EXPECT_EQ(over.status, 400);
        EXPECT_EQ(Json::parse(over.body)["error"]["message"],
                  "Prompt exceeds maximum context length: " + std::to_string(bound + 1) + " bytes cannot fit in 64 tokens");
    }
}

TEST_F(TokenizeEndpoints, DetokenizeKeepsIntegersOnlyAndEscapesControlBytes) {
    apitest::Script script;
    script.vocab = {{7, "a"}, {8, "\x01"}};
    apitest::TextServer server(script);
    // "x" and 1.5 are skipped, not refused or rounded, which leaves 7, 8, 7. These decode to "a",
    // the byte 0x01 and "a", and the control byte must come back as a JSON escape.
    EXPECT_EQ(server.post("/detokenize", R"({"tokens":[7,"x",8,1.5,7]})").body, R"({"content":"a\u0001a"})");
    EXPECT_EQ(server.post("/detokenize", R"({"tokens":[]})").body, R"({"content":""})");
}

TEST_F(TokenizeEndpoints, BadBodiesAreRefused) {
    // With no vocabulary in the script, the byte tokenizer decodes ids 0 to 255 and refuses the
    // rest, so 7 passes and 300 does not.
    apitest::TextServer server(apitest::Script{});
    struct Case {
        const char* path;
        const char* body;
        const char* message;
    };
    // The last two ids do not fit in 32 bits unsigned. Cut down to that width, 4294967296 would
    // become 0, which this tokenizer accepts, so the range has to be checked on the full number,
    // and the message repeats the number as it was sent.
    for (const Case& c : {Case{"/tokenize", "{oops", "Invalid JSON"},
                          Case{"/detokenize", "[1,2]", "Request body must be a JSON object"},
                          Case{"/tokenize", R"({"content":5})", "'content' is required"},
                          Case{"/detokenize", R"({"content":"x"})", "'tokens' is required"},
                          Case{"/detokenize", R"({"tokens":{"a":1}})", "'tokens' must be an array"},
                          Case{"/detokenize", R"({"tokens":[7,300]})", "token id 300 is outside the vocabulary"},
                          Case{"/detokenize", R"({"tokens":[-1]})", "token id -1 is outside the vocabulary"},
                          Case{"/detokenize", R"({"tokens":[4294967296]})",
                               "token id 4294967296 is outside the vocabulary"}}) {
        SCOPED_TRACE(c.body);
        auto r = server.post(c.path, c.body);
        EXPECT_EQ(r.status, 400);
        Json error = Json::parse(r.body)["error"];
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(error["type"], "invalid_request_error");
        // The body carries the status as a number too, next to the HTTP status checked above.
        EXPECT_EQ(error["code"], 400);
    }
}

}  // namespace tokenize_endpoints_test
