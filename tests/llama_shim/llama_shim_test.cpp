// The shim over the real llama.cpp, driven with the tiny llama GGUF.
#include "llama_shim/llama_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/process_threads.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fixtures/tiny_vocab.h"

namespace llama_shim_test {

class LlamaShimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vantor_llama_set_threads(1);  // a tiny model runs fastest on one thread
        dir_ = new fixtures::TempDir();
        path_ = (dir_->path() / "tiny.gguf").string();
        fixtures::writeTinyLlamaGguf(path_);
        char err[256] = {};
        engine_ = vantor_llama_open(path_.c_str(), 999, err, sizeof err);
        ASSERT_NE(engine_, nullptr) << err;
    }
    static void TearDownTestSuite() {
        vantor_llama_close(engine_);
        delete dir_;
    }
    vantor_llama_session* newSession(uint32_t ctx = 2048) {
        char err[256] = {};
        vantor_llama_session* s = vantor_llama_session_create_kv_quant(engine_, ctx, 0, 0, err, sizeof err);
        EXPECT_NE(s, nullptr) << err;
        return s;
    }
    static std::vector<int32_t> promptOf(int n) {
        std::vector<int32_t> t;
        for (int i = 0; i < n; ++i) t.push_back(32 + (i * 7) % 90);
        return t;
    }

    static fixtures::TempDir* dir_;
    static std::string path_;
    static vantor_llama_engine* engine_;
};
fixtures::TempDir* LlamaShimTest::dir_ = nullptr;
std::string LlamaShimTest::path_;
vantor_llama_engine* LlamaShimTest::engine_ = nullptr;

TEST_F(LlamaShimTest, VocabularyAndTemplateComeFromTheFile) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    EXPECT_EQ(vantor_llama_n_vocab(engine_), static_cast<int32_t>(vocab.tokens.size()));
    EXPECT_EQ(vantor_llama_eos_token(engine_), vocab.eos);
    EXPECT_TRUE(vantor_llama_is_eog(engine_, vocab.eos));
    EXPECT_FALSE(vantor_llama_is_eog(engine_, 'a'));
    ASSERT_NE(vantor_llama_chat_template(engine_), nullptr);
    EXPECT_EQ(std::string(vantor_llama_chat_template(engine_)), fixtures::chatmlTemplate());

    const char* roles[] = {"user"};
    const char* contents[] = {"Hi"};
    char buf[128];
    int32_t n = vantor_llama_apply_chat_template(engine_, roles, contents, 1, true, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(LlamaShimTest, TokenizesWithMergesAndSpecialTokens) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    std::string text = "<|im_start|>Hello world";
    int32_t ids[16];
    int32_t n = vantor_llama_tokenize(engine_, text.data(), static_cast<int32_t>(text.size()), false, true, ids, 16);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(ids[0], vocab.imStart);
    EXPECT_EQ(ids[1], vocab.idOf("Hello"));
    EXPECT_EQ(ids[2], vocab.idOf("\xC4\xA0world"));
    // Too small a buffer reports the needed size.
    EXPECT_EQ(vantor_llama_tokenize(engine_, text.data(), static_cast<int32_t>(text.size()), false, true, ids, 1), -3);

    char piece[16];
    int32_t len = vantor_llama_token_to_piece(engine_, ids[2], piece, sizeof piece);
    EXPECT_EQ(std::string(piece, len), " world");
    EXPECT_EQ(vantor_llama_token_to_piece(engine_, ids[2], piece, 2), -6);
    // Special tokens are not rendered.
    EXPECT_EQ(vantor_llama_token_to_piece(engine_, vocab.imStart, piece, sizeof piece), 0);
}

TEST_F(LlamaShimTest, VocabularyOnlyOpenTokenizes) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    char err[256] = {};
    vantor_llama_engine* words = vantor_llama_open_vocab(path_.c_str(), err, sizeof err);
    ASSERT_NE(words, nullptr) << err;
    const std::string text = "Hello world";
    int32_t ids[8];
    ASSERT_EQ(vantor_llama_tokenize(words, text.data(), static_cast<int32_t>(text.size()), false, false, ids, 8), 2);
    EXPECT_EQ(ids[0], vocab.idOf("Hello"));
    EXPECT_EQ(ids[1], vocab.idOf("\xC4\xA0world"));
    EXPECT_EQ(vantor_llama_n_vocab(words), static_cast<int32_t>(vocab.tokens.size()));
    vantor_llama_close(words);

    EXPECT_EQ(vantor_llama_open_vocab((dir_->path() / "missing.gguf").c_str(), err, sizeof err), nullptr);
    EXPECT_STRNE(err, "");
}

// The byte-level tokens read as a SentencePiece-style vocabulary have no
// "<0xNN>" byte tokens: llama.cpp throws on a byte it cannot spell, short
// text or long, and the call fails instead.
TEST_F(LlamaShimTest, ATextTheVocabularyCannotSpellFailsTheCall) {
    fixtures::GgufWriter w = fixtures::tinyLlamaGgufWriter();
    w.set("tokenizer.ggml.model", fixtures::GgufValue::str("llama"));
    const std::string path = (dir_->path() / "pieces.gguf").string();
    w.write(path);
    char err[256] = {};
    vantor_llama_engine* words = vantor_llama_open_vocab(path.c_str(), err, sizeof err);
    ASSERT_NE(words, nullptr) << err;
    std::vector<int32_t> ids(20000);
    for (const std::string& text : {std::string("a\x01b"), std::string(5000, 'a') + "\x01"}) {
        EXPECT_EQ(vantor_llama_tokenize(words, text.data(), static_cast<int32_t>(text.size()), false, false, ids.data(),
                                        static_cast<int32_t>(ids.size())),
                  INT32_MIN)
            << text.size();
    }
    vantor_llama_close(words);
}

TEST_F(LlamaShimTest, LongestTokenCountsSpecialTexts) {
    // "<|endoftext|>" is the longest text of the tiny vocabulary.
    EXPECT_EQ(vantor_llama_max_token_bytes(engine_), 13);
}

// A long run of one symbol or digit makes llama.cpp's regex recurse once per
// byte; run from a thread with an ordinary stack, such texts tokenize whole
// instead of overflowing it.
TEST_F(LlamaShimTest, LongRunsTokenizeFromAnOrdinaryStack) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    for (char c : {'!', '7'}) {
        const std::string text(200'000, c);
        std::vector<int32_t> ids(text.size() + 8);
        int32_t n = 0;
        std::thread caller([&] {
            n = vantor_llama_tokenize(engine_, text.data(), static_cast<int32_t>(text.size()), false, true, ids.data(),
                                      static_cast<int32_t>(ids.size()));
        });
        caller.join();
        ASSERT_EQ(n, 200'000) << c;
        const int32_t id = vocab.idOf(std::string(1, c));
        EXPECT_TRUE(std::all_of(ids.begin(), ids.begin() + n, [&](int32_t t) { return t == id; })) << c;
    }
    // The size query works the same way on the long path.
    const std::string mixed = std::string(5'000, '!') + "<|im_start|>Hello";
    int32_t one[1];
    EXPECT_EQ(vantor_llama_tokenize(engine_, mixed.data(), static_cast<int32_t>(mixed.size()), false, true, one, 1),
              -5'002);
}

TEST_F(LlamaShimTest, PrefillRunsInChunksOf512) {
    vantor_llama_session* s = newSession();
    std::vector<int32_t> prompt = promptOf(1300);
    char err[256] = {};
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 1300, err, sizeof err), 0) << err;
    int32_t chunks[8];
    ASSERT_EQ(vantor_llama_session_last_chunks(s, chunks, 8), 3);
    EXPECT_EQ(chunks[0], 512);
    EXPECT_EQ(chunks[1], 512);
    EXPECT_EQ(chunks[2], 276);
    EXPECT_EQ(vantor_llama_session_n_past(s), 1300);
    vantor_llama_session_free(s);
}

// The context options of the sessions created after them; restores the
// suite's one thread when it goes.
struct OptionsScope {
    explicit OptionsScope(const vantor_llama_context_options& o) { vantor_llama_set_context_options(&o); }
    ~OptionsScope() {
        vantor_llama_context_options o = vantor_llama_default_context_options();
        o.n_threads = 1;
        vantor_llama_set_context_options(&o);
    }
};

TEST_F(LlamaShimTest, SessionsUseEveryPhysicalCoreAndAPoolUnlessToldOtherwise) {
    const int32_t cores = vantor_llama_physical_cores();
    ASSERT_GE(cores, 1);
    EXPECT_LE(cores, static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
    struct Case {
        int32_t threads;
        bool pool;
        int32_t decode, batch, pool_threads;
    };
    for (const Case& c : {Case{0, true, cores, cores, cores}, Case{3, true, 3, 3, 3}, Case{2, false, 2, 2, 0}}) {
        vantor_llama_context_options o = vantor_llama_default_context_options();
        o.n_threads = c.threads;
        o.threadpool = c.pool;
        OptionsScope scope(o);
        vantor_llama_session* s = newSession(256);
        const vantor_llama_session_threads t = vantor_llama_session_threads_of(s);
        EXPECT_EQ(t.decode, c.decode) << c.threads;
        EXPECT_EQ(t.batch, c.batch) << c.threads;
        EXPECT_EQ(t.pool, c.pool_threads) << c.threads;
        vantor_llama_session_free(s);
    }
}

// A session left to the shim's thread count follows the machine's load: its
// pool is replaced by one of the decode's thread count (a larger pool's idle
// threads would take cores from it), and the tokens stay those of one thread.
TEST_F(LlamaShimTest, SessionsFollowingTheLoadKeepPoolAndThreadsAlikeAndTheirTokens) {
    auto run = [&](int32_t threads) {
        vantor_llama_context_options o = vantor_llama_default_context_options();
        o.n_threads = threads;
        o.flash_attn = 0;
        OptionsScope scope(o);
        vantor_llama_session* s = newSession(256);
        std::vector<int32_t> prompt = promptOf(40);
        EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), 40, nullptr, 0), 0);
        std::vector<int32_t> out;
        for (int i = 0; i < 3; ++i) {
            // Past the follower's interval, so each step looks at the load again.
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            out.push_back(vantor_llama_session_argmax(s));
            EXPECT_EQ(vantor_llama_session_eval(s, out.back(), nullptr, 0), 0);
            const vantor_llama_session_threads t = vantor_llama_session_threads_of(s);
            EXPECT_EQ(t.pool, t.decode);
            EXPECT_EQ(t.batch, t.decode);
            EXPECT_GE(t.decode, 1);
            EXPECT_LE(t.decode, vantor_llama_physical_cores());
        }
        vantor_llama_session_free(s);
        return out;
    };
    EXPECT_EQ(run(0), run(1));
}

// Decode and prefill on an attached pool, with or without flash attention
// and in larger chunks, give the logits of the plain set-up.
TEST_F(LlamaShimTest, EverySetUpGivesTheSameTokens) {
    auto run = [&] {
        vantor_llama_session* s = newSession();
        std::vector<int32_t> prompt = promptOf(700);
        EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), 700, nullptr, 0), 0);
        int32_t chunks[4];
        std::vector<int32_t> out = {vantor_llama_session_last_chunks(s, chunks, 4), chunks[0]};
        for (int i = 0; i < 12; ++i) {
            out.push_back(vantor_llama_session_argmax(s));
            EXPECT_EQ(vantor_llama_session_eval(s, out.back(), nullptr, 0), 0);
        }
        vantor_llama_session_free(s);
        return out;
    };
    vantor_llama_context_options plain = vantor_llama_default_context_options();
    plain.n_threads = 1;
    plain.threadpool = false;
    plain.flash_attn = 0;
    std::vector<int32_t> want;
    {
        OptionsScope scope(plain);
        want = run();
    }
    ASSERT_EQ(want[0], 2);
    ASSERT_EQ(want[1], 512);
    for (int32_t fa : {0, 1}) {
        vantor_llama_context_options o = plain;
        o.n_threads = 3;
        o.threadpool = true;
        o.flash_attn = fa;
        o.n_batch = 1024;
        o.n_ubatch = 256;
        OptionsScope scope(o);
        std::vector<int32_t> got = run();
        EXPECT_EQ(got[0], 1) << fa;  // one chunk of 700
        EXPECT_EQ(got[1], 700) << fa;
        // Flash attention sums in another order: the first tokens agree.
        EXPECT_TRUE(std::equal(want.begin() + 2, want.begin() + (fa ? 4 : 14), got.begin() + 2)) << fa;
    }
}

TEST_F(LlamaShimTest, TrimAndResetMovePosition) {
    vantor_llama_session* s = newSession();
    std::vector<int32_t> prompt = promptOf(20);
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 20, nullptr, 0), 0);
    vantor_llama_session_trim(s, 25);
    EXPECT_EQ(vantor_llama_session_n_past(s), 20);
    vantor_llama_session_trim(s, 20);
    EXPECT_EQ(vantor_llama_session_n_past(s), 20);
    vantor_llama_session_trim(s, 12);
    EXPECT_EQ(vantor_llama_session_n_past(s), 12);
    vantor_llama_session_trim(s, -5);
    EXPECT_EQ(vantor_llama_session_n_past(s), 0);
    // The trimmed context decodes again from position 0.
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 20, nullptr, 0), 0);
    vantor_llama_session_reset(s);
    EXPECT_EQ(vantor_llama_session_n_past(s), 0);
    vantor_llama_session_free(s);
}

TEST_F(LlamaShimTest, GreedyDecodingIsDeterministicAndMatchesAfterTrim) {
    auto run = [&](vantor_llama_session* s) {
        std::vector<int32_t> prompt = promptOf(40);
        EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), 40, nullptr, 0), 0);
        std::vector<int32_t> out;
        for (int i = 0; i < 24; ++i) {
            int32_t t = vantor_llama_session_argmax(s);
            out.push_back(t);
            EXPECT_EQ(vantor_llama_session_eval(s, t, nullptr, 0), 0);
        }
        return out;
    };
    vantor_llama_session* a = newSession();
    vantor_llama_session* b = newSession();
    std::vector<int32_t> first = run(a);
    EXPECT_EQ(first, run(b));
    vantor_llama_session_reset(a);
    EXPECT_EQ(first, run(a));
    for (int32_t t : first) EXPECT_FALSE(vantor_llama_is_eog(engine_, t));
    vantor_llama_session_free(a);
    vantor_llama_session_free(b);
}

// Sequences decoded side by side in one context, each step one batch of a
// token per sequence, give every sequence the greedy tokens it gets alone.
TEST_F(LlamaShimTest, ParallelSequencesDecodeAsTheyDoAlone) {
    const int lengths[] = {5, 40, 130};
    std::vector<std::vector<int32_t>> alone;
    for (int n : lengths) {
        vantor_llama_session* s = newSession();
        std::vector<int32_t> prompt = promptOf(n);
        EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), n, nullptr, 0), 0);
        std::vector<int32_t> out{vantor_llama_session_argmax(s)};
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(vantor_llama_session_eval(s, out.back(), nullptr, 0), 0);
            out.push_back(vantor_llama_session_argmax(s));
        }
        alone.push_back(out);
        vantor_llama_session_free(s);
    }
    for (bool unified : {false, true}) {
        char err[256] = {};
        vantor_llama_parallel* p = vantor_llama_parallel_create(engine_, 3 * 256, 3, unified, err, sizeof err);
        ASSERT_NE(p, nullptr) << err;
        for (int round = 0; round < 2; ++round) {  // the second after a reset
            std::vector<std::vector<int32_t>> together(3);
            std::vector<int32_t> tokens(3), next(3);
            for (int i = 0; i < 3; ++i) {
                std::vector<int32_t> prompt = promptOf(lengths[i]);
                ASSERT_EQ(vantor_llama_parallel_prefill(p, i, prompt.data(), lengths[i], &tokens[i], err, sizeof err), 0)
                    << err;
                together[i].push_back(tokens[i]);
            }
            for (int step = 0; step < 10; ++step) {
                ASSERT_EQ(vantor_llama_parallel_step(p, tokens.data(), next.data(), err, sizeof err), 0) << err;
                for (int i = 0; i < 3; ++i) together[i].push_back(next[i]);
                tokens.swap(next);
            }
            EXPECT_EQ(together, alone) << "unified " << unified << " round " << round;
            vantor_llama_parallel_reset(p);
        }
        const int32_t bad[] = {-1};
        int32_t next = 0;
        EXPECT_EQ(vantor_llama_parallel_prefill(p, 3, bad, 1, &next, err, sizeof err), -1);
        EXPECT_EQ(vantor_llama_parallel_prefill(p, 0, bad, 1, &next, err, sizeof err), -1);
        EXPECT_STREQ(err, "sequence or token id out of range");
        vantor_llama_parallel_free(p);
    }
    char err[256] = {};
    EXPECT_EQ(vantor_llama_parallel_create(engine_, 256, 0, false, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no sequences");
}

TEST_F(LlamaShimTest, SamplingSeedsAndAdvancesTheState) {
    vantor_llama_session* s = newSession();
    std::vector<int32_t> prompt = promptOf(10);
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 10, nullptr, 0), 0);
    int32_t greedy = vantor_llama_session_argmax(s);
    uint64_t state = 99;
    EXPECT_EQ(vantor_llama_session_sample(s, 0.0f, 5, 0.5f, 0.3f, &state), greedy);

    // A zero state behaves as the default constant and then holds its successor.
    uint64_t zero = 0, constant = 0x106689D45497FDB5ull;
    int32_t a = vantor_llama_session_sample(s, 0.9f, 0, 1.0f, 0.0f, &zero);
    int32_t b = vantor_llama_session_sample(s, 0.9f, 0, 1.0f, 0.0f, &constant);
    EXPECT_EQ(a, b);
    EXPECT_EQ(zero, constant);
    uint64_t x = 0x106689D45497FDB5ull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(zero, x);
    // top-k 1 always gives the greedy token.
    uint64_t other = 7;
    EXPECT_EQ(vantor_llama_session_sample(s, 5.0f, 1, 1.0f, 0.0f, &other), greedy);
    vantor_llama_session_free(s);
}

TEST_F(LlamaShimTest, FailuresReportIntoTheBuffer) {
    char err[1] = {'x'};
    EXPECT_EQ(vantor_llama_open((dir_->path() / "missing.gguf").c_str(), 0, err, sizeof err), nullptr);
    EXPECT_EQ(err[0], '\0');
    char full[256] = {};
    EXPECT_EQ(vantor_llama_open((dir_->path() / "missing.gguf").c_str(), 0, full, sizeof full), nullptr);
    EXPECT_STREQ(full, "llama_model_load_from_file failed");

    // A prompt beyond the context and ids outside the vocabulary are refused
    // before they reach llama.cpp; the session stays usable.
    vantor_llama_session* s = newSession(256);
    std::vector<int32_t> prompt = promptOf(300);
    EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), 300, full, sizeof full), -1);
    EXPECT_STREQ(full, "context full");
    std::vector<int32_t> bad = {5, vantor_llama_n_vocab(engine_)};
    EXPECT_EQ(vantor_llama_session_sync(s, bad.data(), 2, full, sizeof full), -1);
    EXPECT_STREQ(full, "token id out of range");
    EXPECT_EQ(vantor_llama_session_eval(s, -1, full, sizeof full), -1);
    EXPECT_EQ(vantor_llama_session_n_past(s), 0);
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 256, full, sizeof full), 0) << full;
    EXPECT_EQ(vantor_llama_session_eval(s, 5, full, sizeof full), -1);
    EXPECT_STREQ(full, "context full");
    vantor_llama_session_free(s);
}

}  // namespace llama_shim_test
namespace llama_shim_test {

// Whichever thread counts a session moves through, it holds one pool of its
// current count: the process's threads are those of that pool alone.
TEST_F(LlamaShimTest, ChangingTheThreadCountKeepsOnePool) {
    const std::size_t before = fixtures::processThreads();
    vantor_llama_context_options o = vantor_llama_default_context_options();
    o.n_threads = 6;
    OptionsScope scope(o);
    vantor_llama_session* s = newSession(256);
    std::vector<int32_t> prompt = promptOf(8);
    ASSERT_EQ(vantor_llama_session_sync(s, prompt.data(), 8, nullptr, 0), 0);
    for (int32_t n : {1, 6, 3, 2, 5, 4, 6, 1, 3}) {
        vantor_llama_session_set_threads(s, n);
        ASSERT_EQ(vantor_llama_session_eval(s, vantor_llama_session_argmax(s), nullptr, 0), 0);
        const vantor_llama_session_threads t = vantor_llama_session_threads_of(s);
        EXPECT_EQ(t.decode, n);
        EXPECT_EQ(t.pool, n);
        // A pool of n runs n - 1 threads beside the caller's.
        const std::size_t want = before + static_cast<std::size_t>(n - 1);
        EXPECT_EQ(fixtures::processThreadsSettledAt(want), want) << n;
    }
    vantor_llama_session_free(s);
    EXPECT_EQ(fixtures::processThreadsSettledAt(before), before);
}

// Without flash attention, the set-up of a session following the load, the
// logits do not depend on how many threads computed them; a prompt long
// enough for attention to be split over threads shows it.
TEST_F(LlamaShimTest, WithoutFlashAttentionTheThreadCountDoesNotChangeTheLogits) {
    auto logitsOn = [&](int32_t threads) {
        vantor_llama_context_options o = vantor_llama_default_context_options();
        o.n_threads = 8;
        o.flash_attn = 0;
        OptionsScope scope(o);
        vantor_llama_session* s = newSession(1024);
        vantor_llama_session_set_threads(s, threads);
        std::vector<int32_t> prompt = promptOf(600);
        EXPECT_EQ(vantor_llama_session_sync(s, prompt.data(), 600, nullptr, 0), 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(vantor_llama_session_eval(s, vantor_llama_session_argmax(s), nullptr, 0), 0);
        const float* row = vantor_llama_session_logits(s);
        std::vector<float> out(row, row + vantor_llama_n_vocab(engine_));
        vantor_llama_session_free(s);
        return out;
    };
    const std::vector<float> one = logitsOn(1);
    for (int32_t n : {2, 3, 8}) EXPECT_EQ(logitsOn(n), one) << n;
}

}  // namespace llama_shim_test
