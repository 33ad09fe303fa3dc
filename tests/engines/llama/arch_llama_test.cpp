// The llama engine adapter over the real llama.cpp with the tiny GGUF.
#include "engines/llama/arch_llama.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/dense_model.h"
#include "fixtures/dense_model_gguf.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fixtures/tiny_vocab.h"
#include "llama_shim/llama_shim.h"

namespace arch_llama_test {

using arch::llama::LlamaEngine;
using base::settings::LlamaKvQuant;
using arch::llama::LlamaSession;

class ArchLlamaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vantor_llama_set_threads(1);  // a tiny model runs fastest on one thread
        dir_ = new fixtures::TempDir();
        fixtures::writeTinyLlamaGguf(dir_->path() / "tiny.gguf");
        auto engine = LlamaEngine::open((dir_->path() / "tiny.gguf").string());
        ASSERT_TRUE(engine.has_value());
        engine_ = new std::shared_ptr<LlamaEngine>(*engine);
    }
    static void TearDownTestSuite() {
        delete f32_;
        delete engine_;
        delete dir_;
    }
    static LlamaEngine& engine() { return **engine_; }
    std::unique_ptr<LlamaSession> session(std::uint32_t ctx = 1024) {
        auto s = engine().createSessionWithKvQuant(ctx, 0, 0);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    // Token count decoded by the session's last sync.
    static int decoded(LlamaSession& s) {
        int32_t chunks[8];
        int32_t n = vantor_llama_session_last_chunks(s.handle(), chunks, 8);
        int total = 0;
        for (int i = 0; i < n; ++i) total += chunks[i];
        return total;
    }
    static std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t salt = 0) {
        std::vector<std::uint32_t> t;
        for (std::size_t i = 0; i < n; ++i) t.push_back(40 + static_cast<std::uint32_t>((i * 5 + salt) % 80));
        return t;
    }

    // The tiny llama's weights as F32, opened once: llama.cpp multiplies a
    // lone row by them otherwise than a chunk of rows.
    static LlamaEngine& f32Engine() {
        if (f32_ == nullptr) {
            const fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
            const std::filesystem::path file = dir_->path() / "f32.gguf";
            fixtures::writeDenseModelGguf(file, spec, fixtures::writeDenseModel(dir_->path() / "folder", spec));
            auto engine = LlamaEngine::open(file.string());
            EXPECT_TRUE(engine.has_value());
            f32_ = new std::shared_ptr<LlamaEngine>(*engine);
        }
        return **f32_;
    }
    // A session of the F32 engine whose prefill chunks and micro-batches hold 16 tokens.
    static std::unique_ptr<LlamaSession> chunk16Session() {
        vantor_llama_context_options options = vantor_llama_default_context_options();
        options.n_threads = 1;
        options.n_batch = 16;
        vantor_llama_set_context_options(&options);
        auto s = f32Engine().createSessionWithKvQuant(1024, 0, 0);
        options.n_batch = 0;
        vantor_llama_set_context_options(&options);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    // Whether two sessions' last logits are the same bit for bit.
    static bool sameLogits(const LlamaSession& a, const LlamaSession& b) {
        const std::span<const float> got = a.logits(), want = b.logits();
        return got.size() == static_cast<std::size_t>(f32Engine().nVocab()) &&
               std::equal(got.begin(), got.end(), want.begin(), want.end());
    }

    static fixtures::TempDir* dir_;
    static std::shared_ptr<LlamaEngine>* engine_;
    static std::shared_ptr<LlamaEngine>* f32_;
};
fixtures::TempDir* ArchLlamaTest::dir_ = nullptr;
std::shared_ptr<LlamaEngine>* ArchLlamaTest::engine_ = nullptr;
std::shared_ptr<LlamaEngine>* ArchLlamaTest::f32_ = nullptr;

TEST(LlamaKvQuantTest, AcceptsExactlyTheListedWords) {
    struct Case {
        const char* word;
        std::optional<LlamaKvQuant> want;
    };
    const Case cases[] = {
        {"off", LlamaKvQuant::library_default}, {"f16", LlamaKvQuant::library_default},
        {"F16", LlamaKvQuant::library_default}, {"8", LlamaKvQuant::q8_0},
        {"q8", LlamaKvQuant::q8_0},             {"Q8_0", LlamaKvQuant::q8_0},
        {"q8_0", LlamaKvQuant::q8_0},           {"4", LlamaKvQuant::q4_0},
        {"Q4_0", LlamaKvQuant::q4_0},           {"Q8", std::nullopt},
        {"F16 ", std::nullopt},                 {"", std::nullopt},
        {"q4_1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(base::settings::llamaKvQuantFromWord(c.word), c.want) << c.word;
    EXPECT_EQ(arch::llama::kvQuantTypeCode(LlamaKvQuant::library_default), 0u);
    EXPECT_EQ(arch::llama::kvQuantTypeCode(LlamaKvQuant::q8_0), 8u);
    EXPECT_EQ(arch::llama::kvQuantTypeCode(LlamaKvQuant::q4_0), 2u);
}

TEST_F(ArchLlamaTest, TokenizesAndDetokenizes) {
    auto ids = engine().tokenizeText("Hello world", false);
    ASSERT_TRUE(ids.has_value());
    std::string text;
    for (std::int32_t id : *ids) text += engine().detokenizeOne(id);
    EXPECT_EQ(text, "Hello world");
    EXPECT_TRUE(engine().tokenizeText("", false)->empty());
    EXPECT_EQ(engine().detokenizeOne(-1), "");
    EXPECT_EQ(engine().chatTemplate(), fixtures::chatmlTemplate());
}

TEST_F(ArchLlamaTest, SyncReusesTheCommonPrefix) {
    auto s = session();
    const auto p = prompt(40);
    EXPECT_EQ(*s->sync(p), 0u);
    EXPECT_EQ(decoded(*s), 40);

    // The same prompt again: the chunk its prefill ended with is decoded
    // again, here the whole prompt (one chunk holds 512 tokens).
    EXPECT_EQ(*s->sync(p), 0u);
    EXPECT_EQ(decoded(*s), 40);
    EXPECT_EQ(s->history().size(), 40u);

    // An extension by 7 tokens decodes the prompt again: its first 40
    // tokens were a micro-batch of their own, the cold prefill puts them in
    // one with the 7.
    auto longer = p;
    for (std::uint32_t t : prompt(7, 3)) longer.push_back(t);
    EXPECT_EQ(*s->sync(longer), 0u);
    EXPECT_EQ(decoded(*s), 47);

    // A prompt sharing nothing starts from position 0.
    const auto other = prompt(12, 1);
    EXPECT_EQ(*s->sync(other), 0u);
    EXPECT_EQ(decoded(*s), 12);
    EXPECT_EQ(vantor_llama_session_n_past(s->handle()), 12);
}

TEST_F(ArchLlamaTest, ReusedPrefixGivesTheSameLogitsAsAColdPrefill) {
    auto warm = session();
    auto cold = session();
    auto p = prompt(30);
    ASSERT_TRUE(warm->sync(prompt(30, 2)).has_value());
    ASSERT_TRUE(warm->sync(p).has_value());
    p.push_back(77);
    ASSERT_TRUE(warm->sync(p).has_value());
    ASSERT_TRUE(cold->sync(p).has_value());
    EXPECT_EQ(warm->argmax(), cold->argmax());
}

// A prompt asked again after a reply decodes again only the chunk its cold
// prefill ended with, and its logits are the cold ones bit for bit.
TEST_F(ArchLlamaTest, APromptAskedAgainGivesTheColdLogits) {
    auto warm = chunk16Session();
    auto cold = chunk16Session();
    const auto p = prompt(40);
    ASSERT_TRUE(cold->sync(p).has_value());
    ASSERT_TRUE(warm->sync(p).has_value());
    ASSERT_TRUE(warm->eval(7).has_value());
    ASSERT_TRUE(warm->eval(9).has_value());
    EXPECT_EQ(*warm->sync(p), 32u);
    EXPECT_EQ(decoded(*warm), 8);
    EXPECT_TRUE(sameLogits(*warm, *cold));
}

// Whatever a session held, a prompt's logits are the cold ones bit for bit:
// only whole micro-batches of earlier prefills are kept (16 tokens here),
// never tokens decoded one at a time. Each row: the prompt after the steps
// before it, the tokens decoded after it, and the length kept.
TEST_F(ArchLlamaTest, EveryReuseGivesTheColdLogits) {
    auto warm = chunk16Session();

    auto join = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto a = prompt(40);
    const std::vector<std::uint32_t> reply = {7, 9, 11, 13, 15, 17, 19, 21, 23, 25};
    const auto withReply = join(join(a, reply), prompt(20, 5));
    const auto extended = join(withReply, prompt(9, 4));
    struct Row {
        const char* what;
        std::vector<std::uint32_t> prompt;
        std::vector<std::uint32_t> decodeAfter;
        std::uint32_t kept;
    };
    const std::vector<Row> rows = {
        {"cold", a, reply, 0},
        {"the prompt and its decoded reply, then more", withReply, {}, 32},
        {"an extension past two chunks", extended, {}, 64},
        {"the same prompt again", extended, {}, 64},
        {"sharing 35 tokens", join({a.begin(), a.begin() + 35}, prompt(10, 3)), {}, 32},
        {"sharing nothing", prompt(12, 1), {}, 0},
    };
    for (const Row& row : rows) {
        auto cold = chunk16Session();
        ASSERT_TRUE(cold->sync(row.prompt).has_value()) << row.what;
        auto kept = warm->sync(row.prompt);
        ASSERT_TRUE(kept.has_value()) << row.what;
        EXPECT_EQ(*kept, row.kept) << row.what;
        EXPECT_TRUE(sameLogits(*warm, *cold)) << row.what;
        for (std::uint32_t t : row.decodeAfter) ASSERT_TRUE(warm->eval(t).has_value()) << row.what;
    }
}

TEST_F(ArchLlamaTest, BadIdsAndAFullContextAreErrors) {
    auto s = session(256);
    std::vector<std::uint32_t> bad = {5, static_cast<std::uint32_t>(engine().nVocab())};
    EXPECT_EQ(s->sync(bad).error().name, "InvalidTokenId");
    EXPECT_EQ(s->sync(prompt(257)).error().name, "ContextFull");
    EXPECT_TRUE(s->history().empty());
    ASSERT_TRUE(s->sync(prompt(256)).has_value());
    EXPECT_TRUE(s->full());
    EXPECT_EQ(s->eval(5).error().name, "ContextFull");
    s->reset();
    EXPECT_EQ(s->eval(999999).error().name, "InvalidTokenId");
    EXPECT_TRUE(s->eval(5).has_value());
    EXPECT_EQ(s->history().size(), 1u);
}

TEST_F(ArchLlamaTest, OpenFailureIsAnError) {
    auto missing = LlamaEngine::open((dir_->path() / "absent.gguf").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "EngineOpenFailed");
}

}  // namespace arch_llama_test
