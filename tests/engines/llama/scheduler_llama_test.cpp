// GGUF models served by the real llama.cpp through the scheduler: loading on
// the inference thread, greedy streams, stop rules, the session cache, the
// one-slot engine claim, eviction through the registry and shutdown.
#include "engines/llama/llama_backend.h"
#include "scheduler/scheduler.h"
#include "../../scheduler/slot_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "base/logger.h"
#include "fixtures/process_threads.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fixtures/tiny_vocab.h"
#include "chat/chat_config.h"
#include "llama_shim/llama_shim.h"
#include "models/model_registry.h"

namespace scheduler_llama_test {

using namespace std::chrono_literals;
using scheduler::WaitResult;

// Makes a repeatable prompt of ids from 40 to 119: salt 0 gives 40, 47, 54 and salt 1 gives 53,
// 60, 67. Two salts shift every position by the same amount, and the salts used here differ modulo
// 80, so prompts with different salts share no prefix. The session cache tests depend on that.
std::vector<std::uint32_t> promptOf(std::size_t n, std::uint32_t salt = 0) {
    std::vector<std::uint32_t> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(40 + static_cast<std::uint32_t>((i * 7 + salt * 13) % 80));
    return t;
}

// llama.cpp's own greedy output for a prompt, called directly.
std::vector<std::uint32_t> directGreedy(const std::string& path, const std::vector<std::uint32_t>& prompt, int count) {
    char err[256] = {};
    // The thread count is set in the shim, outside any engine or session, so it stays in force
    // after this function returns.
    vantor_llama_set_threads(1);
    vantor_llama_engine* engine = vantor_llama_open(path.c_str(), 999, err, sizeof err);
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(engine, 8192, 0, 0, err, sizeof err);
    // The shim takes signed 32-bit ids, hence the copy.
    std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    // Syncing evaluates the whole prompt, after which the session can already name the first
    // output token.
    vantor_llama_session_sync(session, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i) {
        // The argmax is read before the token is evaluated, so the first one follows from the
        // prompt alone and each later one from the token just fed back. Nothing here looks for an
        // end token: the result always has `count` entries, and a comparison with the scheduler
        // needs the same count there.
        std::int32_t t = vantor_llama_session_argmax(session);
        out.push_back(static_cast<std::uint32_t>(t));
        vantor_llama_session_eval(session, t, err, sizeof err);
    }
    // The session goes before the engine it was created from.
    vantor_llama_session_free(session);
    vantor_llama_close(engine);
    return out;
}

// Runs a real scheduler with the llama backend over tiny models written to a temporary directory.
// A test calls start(), then load(), then submits; each slot it gets must go back through
// complete(), because a model's engine serves one slot at a time. Engine behaviour that has no
// accessor is checked through the log file.
class SchedulerLlamaTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = (dir_ / "tiny.gguf").string();
        fixtures::writeTinyLlamaGguf(model_);
        // The log is opened before any scheduler exists, so the lines of the start and of the
        // first load are in it.
        ASSERT_TRUE(base::logging::openFile(logPath()).has_value());
    }
    void TearDown() override {
        // References are released first, since an unload waits for the last one. The scheduler
        // goes next, while the registry it points to still exists, and the log is closed last so
        // that it stays open during the teardown. A test that releases an entry itself must also
        // take it out of held_, or it would be released twice here.
        for (auto* entry : held_) scheduler::Scheduler::release(*registry_, entry);
        scheduler_.reset();
        base::logging::closeFile();
    }
    std::string logPath() const { return (dir_ / "log.txt").string(); }
    std::string log() const { return fixtures::readFile(logPath()); }
    // Counts matches, overlapping ones too, as the search goes on one character after each match:
    // "aa" occurs twice in "aaa".
    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    // Builds the registry, registers the named models and starts the scheduler, without loading
    // any of the models: load() does that on demand. `maxResident` limits how many may be loaded
    // at once and `sessions` is the cap of the session cache. A failed ASSERT in here leaves only
    // this helper, not the test that called it.
    void start(std::uint32_t maxResident = 4, std::uint32_t sessions = 4, std::uint32_t ctxSize = 0,
               std::vector<std::string> names = {"tiny"}) {
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, maxResident, 0));
        for (const std::string& name : names) {
            std::string path = model_;
            // Each further model gets a file of its own, so it has the same contents as "tiny" but
            // another path.
            if (name != "tiny") {
                path = (dir_ / (name + ".gguf")).string();
                fixtures::writeTinyLlamaGguf(path);
            }
            // Registration is done under the registry's mutex; the lock is taken anew for each
            // name and is gone before the scheduler starts.
            std::lock_guard lock(registry_->mutex);
            ASSERT_TRUE(registry_->registerStubWithArch(name, path, std::nullopt, "gguf").has_value());
        }
        scheduler::Config config;
        config.registry = registry_.get();
        config.ctxSize = ctxSize;
        config.engines = {std::make_shared<engines::llama::LlamaBackend>(engines::llama::LlamaSettings{sessions, 0, 0, 1})};
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}).has_value());
    }
    // Each successful call takes one reference on the entry and notes it in held_, so loading the
    // same model twice needs, and gets, two releases in TearDown. A failed load is reported, gives
    // null and leaves nothing to release.
    model_registry::LoadedModel* load(const std::string& name = "tiny") {
        auto entry = scheduler_->ensureLoaded(name);
        EXPECT_TRUE(entry.has_value()) << (entry ? "" : entry.error().name);
        if (!entry) return nullptr;
        held_.push_back(*entry);
        return *entry;
    }
    scheduler::Slot* submit(model_registry::LoadedModel* entry, std::vector<std::uint32_t> prompt,
                            std::uint32_t maxTokens, std::vector<std::uint32_t> stops = {}) {
        // The ids are moved into the fixture before the request is filled from them, so their
        // storage outlives this call and lasts as long as the slot may need it. A deque's
        // push_back leaves earlier elements where they are, so a later submission doesn't disturb
        // those of a running slot.
        prompts_.push_back(std::move(prompt));
        stops_.push_back(std::move(stops));
        scheduler::SubmitRequest request;
        request.entry = entry;
        request.promptTokens = prompts_.back();
        request.stopTokenIds = stops_.back();
        request.maxTokens = maxTokens;
        auto slot = scheduler_->submit(request);
        EXPECT_TRUE(slot.has_value()) << (slot ? "" : slot.error().name);
        // Null means the submission was refused, which has been reported above; otherwise the
        // caller owes a complete() for the slot.
        return slot ? *slot : nullptr;
    }
    // Submits from another thread: a submission may wait for the engine.
    std::future<base::Result<scheduler::Slot*>> submitAsync(model_registry::LoadedModel* entry,
                                                            std::vector<std::uint32_t> prompt, std::uint32_t maxTokens) {
        // Stored on the calling thread, so the deque is never touched by the task.
        prompts_.push_back(std::move(prompt));
        scheduler::SubmitRequest request;
        request.entry = entry;
        request.promptTokens = prompts_.back();
        request.maxTokens = maxTokens;
        // The request is captured by value because the local is gone before the task may be done.
        // launch::async makes the submission start without waiting for get(). The future's
        // destructor blocks until the task ends, so a test must free the engine or shut down
        // before it drops the future.
        return std::async(std::launch::async, [this, request] { return scheduler_->submit(request); });
    }
    // Gives the tokens read and the kind of result that ended the stream. The slot still belongs
    // to the caller and holds the engine until complete().
    static std::pair<std::vector<std::uint32_t>, WaitResult::Kind> drain(scheduler::Slot* slot) {
        return scheduler_test::drain(slot);
    }
    // Runs one request to its end and hands the slot back.
    std::pair<std::vector<std::uint32_t>, scheduler::SlotOutcome> run(model_registry::LoadedModel* entry,
                                                                       std::vector<std::uint32_t> prompt,
                                                                       std::uint32_t maxTokens,
                                                                       std::vector<std::uint32_t> stops = {}) {
        scheduler::Slot* slot = submit(entry, std::move(prompt), maxTokens, std::move(stops));
        auto tokens = drain(slot).first;
        // The outcome is copied before complete() hands the slot back; afterwards the slot is no
        // longer the test's to read.
        scheduler::SlotOutcome outcome = slot->outcome();
        scheduler_->complete(slot);
        return {tokens, outcome};
    }

    // Members are destroyed in reverse order, so the directory with the model files outlasts the
    // registry and the scheduler, and the registry outlasts the scheduler, which holds a plain
    // pointer to it.
    fixtures::TempDir dir_;
    std::string model_;
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    std::vector<model_registry::LoadedModel*> held_;
    std::deque<std::vector<std::uint32_t>> prompts_;
    std::deque<std::vector<std::uint32_t>> stops_;
};

TEST_F(SchedulerLlamaTest, StreamsLlamaCppsOwnGreedyOutput) {
    start();
    model_registry::LoadedModel* entry = load();
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(log().find("[gguf] engine: llama (arch=llama, keel-lora=false)"), std::string::npos);
    EXPECT_NE(log().find("[llama] engine ready (EOS="), std::string::npos);
    // The file's own chat template becomes the model's template.
    ASSERT_NE(entry->templates, nullptr);
    EXPECT_EQ(entry->templates->template_text, fixtures::chatmlTemplate());

    const auto prompt = promptOf(700);
    auto [tokens, outcome] = run(entry, prompt, 32);
    // The expected tokens come from a second engine opened on the same file and driven without the
    // scheduler, so any difference is due to the path through the scheduler.
    EXPECT_EQ(tokens, directGreedy(model_, prompt, 32));
    // All 32 tokens asked for were produced, so the limit ended the slot. It was the model's first
    // request, so nothing was cached and all 700 prompt tokens had to be processed.
    EXPECT_EQ(outcome.finishReason, "length");
    EXPECT_EQ(outcome.generatedCount, 32u);
    EXPECT_EQ(outcome.promptTokensProcessed, 700u);
    EXPECT_EQ(outcome.cachedTokens, 0u);
}

TEST_F(SchedulerLlamaTest, StopTokenEndsTheSlotWithoutPublishingIt) {
    start();
    model_registry::LoadedModel* entry = load();
    const auto prompt = promptOf(30, 1);
    const auto greedy = directGreedy(model_, prompt, 16);
    // The first token that differs from the one before it becomes the stop id.
    std::size_t at = 1;
    while (at < greedy.size() && std::find(greedy.begin(), greedy.begin() + at, greedy[at]) != greedy.begin() + at) ++at;
    // The id at `at` occurs nowhere earlier in the output, so as a stop id it can't end the slot
    // sooner. With greedy output 7, 7, 9 the loop ends at 2, the stop id is 9 and the tokens
    // expected are 7, 7. If all 16 were alike, there would be no such id and the test could not go
    // on.
    ASSERT_LT(at, greedy.size());
    auto [tokens, outcome] = run(entry, prompt, 16, {greedy[at]});
    EXPECT_EQ(tokens, std::vector<std::uint32_t>(greedy.begin(), greedy.begin() + at));
    EXPECT_EQ(outcome.finishReason, "stop");
}

TEST_F(SchedulerLlamaTest, SessionsAreReusedOnlyForALongCommonPrefix) {
    // Micro-batches of 8 tokens: a session keeps its prompt's whole ones.
    vantor_llama_context_options options = vantor_llama_default_context_options();
    options.n_threads = 1;
    options.n_batch = 8;
    // The options must be in place before the first request, when session #0 is created.
    vantor_llama_set_context_options(&options);
    start(4, 2);
    model_registry::LoadedModel* entry = load();
    // 40 tokens are five whole micro-batches of 8, so the entire prompt can be kept and counted as
    // cached later.
    const auto p = promptOf(40, 0);
    run(entry, p, 4);
    EXPECT_NE(log().find("[llama-cache] created session #0 (cap=2)"), std::string::npos);

    // Same 40 tokens plus a new turn: session #0 is reused for the 40 tokens.
    auto extended = p;
    // Ids 3 and 4 are outside promptOf's range, so the new turn is not a continuation of its
    // pattern.
    extended.push_back(3);
    extended.push_back(4);
    EXPECT_EQ(run(entry, extended, 4).second.cachedTokens, 40u);

    // 10 shared tokens are too few: a second session is created.
    auto shortShare = std::vector<std::uint32_t>(p.begin(), p.begin() + 10);
    // With salt 5 the first added id is 105 where p has 110 at index 10, so the common prefix is
    // exactly 10 tokens.
    for (auto t : promptOf(20, 5)) shortShare.push_back(t);
    EXPECT_EQ(run(entry, shortShare, 4).second.cachedTokens, 0u);
    EXPECT_NE(log().find("[llama-cache] created session #1 (cap=2)"), std::string::npos);

    // The cache is full: an unrelated prompt resets the least recently used session (#0).
    EXPECT_EQ(run(entry, promptOf(25, 9), 4).second.cachedTokens, 0u);
    // Session #0 was last used by the extended prompt and #1 by the one after it, so #0 is the
    // older. Salt 9 starts with 77, not 40, so neither session has a prefix to offer.
    EXPECT_NE(log().find("[llama-cache] evicted LRU session #0"), std::string::npos);
    EXPECT_EQ(scheduler::recordOf<engines::llama::LlamaRecord>(*entry)->sessions.size(), 2u);
    // These options live outside the fixture and TearDown doesn't touch them, so the batch of 8 is
    // taken back here before other tests run in the same process.
    options.n_batch = 0;
    vantor_llama_set_context_options(&options);
}

// Sessions on the shim's own thread count, which follows the machine's
// load: a prompt asked again between other requests gets its cold greedy
// reply every time, and the cached sessions and the process's threads stay
// within the cache's capacity of pools.
TEST_F(SchedulerLlamaTest, RepeatedGreedyRequestsGiveTheColdReplyWithBoundedSessionsAndThreads) {
    start(4, 2);
    vantor_llama_set_threads(0);
    model_registry::LoadedModel* entry = load();
    ASSERT_NE(entry, nullptr);
    // Taken after the load and before the first request, so the growth measured below is that of
    // the sessions' threads and not of the scheduler's or the log's.
    const std::size_t before = fixtures::processThreads();
    const auto prompt = promptOf(600, 3);
    const auto cold = run(entry, prompt, 16).first;
    // Without this an empty cold reply would equal empty later ones and the rounds would prove
    // nothing.
    ASSERT_EQ(cold.size(), 16u);
    const auto cores = static_cast<std::size_t>(vantor_llama_physical_cores());
    for (std::uint32_t round = 0; round < 8; ++round) {
        // The requests in between have 40 to 250 tokens and salts 5 to 12, so they share no prefix
        // with the repeated prompt or with each other, and they compete with it for the two
        // sessions.
        run(entry, promptOf(40 + round * 30, round + 5), 8);
        EXPECT_EQ(run(entry, prompt, 16).first, cold) << round;
        EXPECT_LE(scheduler::recordOf<engines::llama::LlamaRecord>(*entry)->sessions.size(), 2u);
        // Two cached sessions may each bring a pool of up to one thread per physical core; threads
        // left behind by dropped sessions would pass this bound within the eight rounds.
        EXPECT_LE(fixtures::processThreads(), before + 2 * cores) << round;
    }
    // Back to one thread, as the setting is the shim's and would carry over to later tests.
    vantor_llama_set_threads(1);
}

TEST_F(SchedulerLlamaTest, OneSlotAtATimeOnALlamaModel) {
    start();
    model_registry::LoadedModel* entry = load();
    scheduler::Slot* first = submit(entry, promptOf(20), 4);
    // Submitted from another thread because the call blocks until the engine is free, and it is
    // this thread that must free it.
    auto second = submitAsync(entry, promptOf(20, 2), 4);
    drain(first);
    // The first slot has produced all its tokens by now, yet the second submission still waits:
    // the claim ends with complete(), not with the last token.
    EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout);
    scheduler_->complete(first);
    auto slot = second.get();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(drain(*slot).first.size(), 4u);
    scheduler_->complete(*slot);
}

TEST_F(SchedulerLlamaTest, BadIdsAndAFullContextFailOnlyTheRequest) {
    start(4, 4, 300);
    model_registry::LoadedModel* entry = load();
    std::vector<std::uint32_t> bad = {5, 100000};
    scheduler::SubmitRequest request;
    request.entry = entry;
    request.promptTokens = bad;
    request.maxTokens = 4;
    // An id beyond the vocabulary is refused by submit() itself, so there is no slot to drain or
    // complete.
    EXPECT_EQ(scheduler_->submit(request).error().name, "InvalidTokenId");

    // A prompt longer than the context fails its prefill.
    scheduler::Slot* tooLong = submit(entry, promptOf(301), 4);
    // The length is only found out during the prefill, so this submission is accepted and the
    // failure arrives through the slot's stream.
    EXPECT_EQ(drain(tooLong).second, WaitResult::Kind::error);
    EXPECT_EQ(tooLong->outcome().errorText, "ContextFull");
    EXPECT_EQ(tooLong->outcome().finishReason, "cancelled");
    scheduler_->complete(tooLong);

    // Generation that runs into the end of the context: the tokens that fit, then the error.
    scheduler::Slot* filling = submit(entry, promptOf(290, 3), 50);
    auto [tokens, end] = drain(filling);
    EXPECT_EQ(end, WaitResult::Kind::error);
    // The prompt leaves 300 - 290 = 10 places. The first token follows from the prompt and needs
    // none; each further one requires its predecessor to be evaluated, which takes a place. That
    // gives 1 + 10 = 11 tokens before the context is full.
    EXPECT_EQ(tokens.size(), 11u);
    EXPECT_EQ(filling->outcome().errorText, "ContextFull");
    // A slot that failed must be completed too, or the submission below would wait for the engine
    // for ever.
    scheduler_->complete(filling);

    // The server goes on serving.
    EXPECT_EQ(run(entry, promptOf(20), 3).first.size(), 3u);
}

TEST_F(SchedulerLlamaTest, LoadsEvictTheLeastRecentlyUsedModel) {
    start(1, 4, 0, {"tiny", "other"});
    model_registry::LoadedModel* first = load("tiny");
    // "tiny" is in use: "other" cannot make room.
    EXPECT_EQ(scheduler_->ensureLoaded("other").error().name, "NotEnoughMemory");
    EXPECT_NE(log().find("Refusing to load other: needs ~"), std::string::npos);
    // A load refused for lack of room leaves the entry unloaded, not in error, so it can be tried
    // again.
    EXPECT_EQ(registry_->peek("other")->state, model_registry::State::unloaded);

    scheduler::Scheduler::release(*registry_, first);
    // The reference was just given back by hand, so TearDown must not find it here.
    held_.clear();
    model_registry::LoadedModel* second = load("other");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(log().find("[registry] evicting model id=tiny"), std::string::npos);
    // Eviction drops the engine but keeps the registry's entry, so `first` may still be read.
    EXPECT_EQ(first->state, model_registry::State::unloaded);
    EXPECT_EQ(first->engine_record, nullptr);
    EXPECT_EQ(run(second, promptOf(12), 2).first.size(), 2u);
}

TEST_F(SchedulerLlamaTest, UnloadWaitsForTheLastReferenceAndFreesTheEngine) {
    start();
    model_registry::LoadedModel* entry = load();
    // On another thread, since the call doesn't return while the test holds its reference.
    auto unloading = std::async(std::launch::async, [&] { return scheduler_->unload(entry); });
    EXPECT_EQ(unloading.wait_for(100ms), std::future_status::timeout);
    scheduler::Scheduler::release(*registry_, entry);
    held_.clear();
    ASSERT_TRUE(unloading.get().has_value());
    EXPECT_EQ(entry->state, model_registry::State::unloaded);
    EXPECT_EQ(entry->engine_record, nullptr);
    EXPECT_NE(log().find("[registry] unloading model id=tiny"), std::string::npos);
    // With no engine left there is nothing to wait for: a second unload reports NotLoaded.
    EXPECT_EQ(scheduler_->unload(entry).error().name, "NotLoaded");
    // It loads again on the next request.
    EXPECT_EQ(run(load(), promptOf(10), 2).first.size(), 2u);
}

TEST_F(SchedulerLlamaTest, TwoConcurrentRequestsForAnUnloadedModelLoadItOnce) {
    start();
    auto a = std::async(std::launch::async, [&] { return scheduler_->ensureLoaded("tiny"); });
    auto b = std::async(std::launch::async, [&] { return scheduler_->ensureLoaded("tiny"); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    // These calls went past load(), so the references are noted by hand. Both requests got the
    // same entry and each took a reference of its own, hence two equal pointers and a count of 2.
    held_ = {*ra, *rb};
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ((*ra)->refcount.load(), 2u);
    // The engine was opened once, so the later request joined the load already under way or found
    // it finished.
    EXPECT_EQ(count(log(), "[llama] opening engine:"), 1u);
}

TEST_F(SchedulerLlamaTest, ShutdownEndsPendingAndActiveSlotsAndUnloads) {
    start(4, 4, 0, {"tiny", "other"});
    model_registry::LoadedModel* a = load("tiny");
    model_registry::LoadedModel* b = load("other");
    scheduler::Slot* active = submit(a, promptOf(20), 1'000'000);
    scheduler::Slot* other = submit(b, promptOf(20, 4), 1'000'000);
    // Waits until the first slot is really generating, passing over timeouts. The token read here
    // is lost to the later drain, which looks only at how the stream ends.
    while (active->waitNextTimeout().kind != WaitResult::Kind::token) {
    }
    // The listener's shutdown path: cancel everything, then tear down while
    // the handlers still hold their slots.
    scheduler_->cancelAll();
    // The teardown gets its own thread because this one still has to drain and complete the slots.
    auto stopping = std::async(std::launch::async, [&] { scheduler_->deinit(); });
    EXPECT_EQ(drain(active).second, WaitResult::Kind::done);
    EXPECT_EQ(drain(other).second, WaitResult::Kind::done);
    scheduler_->complete(active);
    scheduler_->complete(other);
    // Joined only after both slots are back, so the states below are final.
    stopping.get();
    // Both entries are still referenced through held_, so unlike unload() the shutdown doesn't
    // wait for references to go.
    EXPECT_EQ(a->state, model_registry::State::unloaded);
    EXPECT_EQ(b->state, model_registry::State::unloaded);
    EXPECT_EQ(a->engine_record, nullptr);
}

// With the single engine busy, a request waiting for it when the shutdown
// begins fails at once instead of starting a generation after the signal;
// the generation the shutdown cut ends as "cancelled", not "length".
TEST_F(SchedulerLlamaTest, ShutdownFailsSubmissionsWaitingForTheEngineAtOnce) {
    start();
    model_registry::LoadedModel* entry = load();
    scheduler::Slot* running = submit(entry, promptOf(20), 1'000'000);
    while (running->waitNextTimeout().kind != WaitResult::Kind::token) {
    }
    auto waiting = submitAsync(entry, promptOf(20, 3), 4);
    // Shows that the submission is really blocked on the engine before the shutdown begins.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);

    scheduler_->cancelAll();
    // The running slot hasn't been completed yet, so the answer can't come from the engine
    // becoming free; it must come from the cancellation.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    auto refused = waiting.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "Shutdown");
    // The refusal lasts: a submission made after cancelAll() fails in the same way.
    EXPECT_EQ(submitAsync(entry, promptOf(20, 3), 4).get().error().name, "Shutdown");

    EXPECT_EQ(drain(running).second, WaitResult::Kind::done);
    EXPECT_EQ(running->outcome().finishReason, "cancelled");
    scheduler_->complete(running);
}

TEST_F(SchedulerLlamaTest, ThePrimaryModelLoadsAtStartUp) {
    // Set up by hand instead of with start(), because the entry must be known before the scheduler
    // is started with it.
    registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
    model_registry::LoadedModel* entry = nullptr;
    {
        std::lock_guard lock(registry_->mutex);
        entry = *registry_->registerStubWithArch("tiny", model_, std::nullopt, "gguf");
    }
    scheduler::Config config;
    config.registry = registry_.get();
    config.engines = {std::make_shared<engines::llama::LlamaBackend>(engines::llama::LlamaSettings{4, 0, 0, 1})};
    scheduler_ = std::make_unique<scheduler::Scheduler>(config);
    scheduler::LoadOptions options;
    // With headless off and an entry given, start() loads that model itself and returns only when
    // the load is over, so the state can be checked at once.
    options.headless = false;
    options.entry = entry;
    ASSERT_TRUE(scheduler_->start(options).has_value());
    EXPECT_EQ(entry->state, model_registry::State::ready);
    EXPECT_NE(log().find("Model ready (loaded on inference thread)."), std::string::npos);

    // A failed start-up load ends the start with LoadFailed and the entry in error.
    auto failing = std::make_unique<scheduler::Scheduler>(config);
    model_registry::LoadedModel* broken = nullptr;
    fixtures::writeFile(dir_ / "broken.gguf", "not a gguf file");
    {
        std::lock_guard lock(registry_->mutex);
        broken = *registry_->registerStubWithArch("broken", (dir_ / "broken.gguf").string(), std::nullopt, "gguf");
    }
    options.entry = broken;
    auto started = failing->start(options);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().name, "LoadFailed");
    // The text joins the error's name, the file's path and the detail from the GGUF check, so the
    // reason for a failed start can be read from it alone.
    EXPECT_EQ(failing->startupFailureText(),
              "EngineOpenFailed: " + (dir_ / "broken.gguf").string() + ": header: not a GGUF file");
    EXPECT_EQ(broken->state, model_registry::State::error);
}

}  // namespace scheduler_llama_test
