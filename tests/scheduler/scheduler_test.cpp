// Slots, submission, the inference loop and the generator decode step, with
// a scripted generator standing in for the array-runtime text path.
#include "base/switches.h"
#include "scheduler/scheduler.h"
#include "slot_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <thread>
#include <tuple>

#include "base/logger.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "models/model_registry.h"

namespace scheduler_test {

using namespace std::chrono_literals;
using scheduler::WaitResult;

// Produces the scripted tokens, then ends with "stop". With `endless`, it
// keeps producing fresh tokens; with a gate, each step waits until the gate
// opens (or the slot is cancelled, which ends it).
class ScriptedGenerator : public scheduler::TokenStream {
public:
    // An invalid gate, as a default shared_future is, means the stream never waits. The cancel
    // flag is borrowed, so it has to outlive the stream.
    ScriptedGenerator(std::vector<std::uint32_t> script, bool endless, std::shared_future<void> gate,
                      const std::atomic<bool>* cancel, std::uint32_t prefilled)
        : script_(std::move(script)), endless_(endless), gate_(std::move(gate)), cancel_(cancel), prefilled_(prefilled) {}

    // Cancellation is looked at only while the gate is shut. A stream without a gate, or with an
    // open one, keeps answering after a cancel, so it is the scheduler that has to end such a
    // slot.
    base::Result<std::optional<std::uint32_t>> next() override {
        if (gate_.valid()) {
            // Waiting in slices of 1 ms instead of for good lets a cancel be noticed when the gate
            // is never opened, as in the tests that cancel a gated slot.
            while (gate_.wait_for(1ms) != std::future_status::ready) {
                if (cancel_->load()) {
                    reason_ = "cancelled";
                    return std::nullopt;
                }
            }
        }
        std::uint32_t token;
        // The number of tokens produced so far doubles as the index of the next scripted one, so
        // no separate cursor is kept. With a script of three tokens, sizes 0 to 2 pick from it and
        // size 3 either ends the stream or starts the endless tail.
        if (out_.size() < script_.size()) {
            token = script_[out_.size()];
        } else if (endless_) {
            std::this_thread::sleep_for(100us);
            // Values rise with each step (1000, 1001, 1002 for an empty script), so the endless
            // stream has no repeating cycle that could end its slot as a loop.
            token = 1000 + static_cast<std::uint32_t>(out_.size());
        } else {
            return std::nullopt;
        }
        out_.push_back(token);
        return token;
    }
    // The view points into out_, which the next step may reallocate, so it is good only until
    // then.
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    std::string finishReason() const override { return reason_; }
    std::uint32_t prefilledLength() const override { return prefilled_; }

private:
    std::vector<std::uint32_t> script_;
    bool endless_;
    std::shared_future<void> gate_;
    const std::atomic<bool>* cancel_;
    std::uint32_t prefilled_;
    std::vector<std::uint32_t> out_;
    std::string reason_ = "stop";
};

// A text model whose generators follow the script of the prompt's first token.
class FakeBackend : public scheduler::Engine {
public:
    // No file is opened, which is why the tests can register models under paths that do not exist.
    base::Result<scheduler::CpuState> preload(const std::string&, std::uint32_t) override {
        scheduler::CpuState cpu;
        cpu.config = std::make_shared<model::ModelConfig>();
        cpu.config->num_hidden_layers = 2;
        cpu.config->hidden_size = 64;
        return cpu;
    }
    bool accepts(const std::string&) const override { return true; }
    std::uint64_t mediaPeak(const model_registry::LoadedModel&) override { return peak; }
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool) override {
        scheduler::adoptCpuState(entry, cpu);
        ++loads;
        return 4096;
    }
    // The first prompt token selects the behaviour: kEndless and kGated run on after their script,
    // kSlowPrefill holds up the start itself, and other values just play their entry in scripts.
    // Such a value without an entry gets an empty script and ends on its first step.
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel&, const scheduler::StreamRequest& request) override {
        // Counted before the slow prefill waits, so a test that sees the number rise knows the
        // start is under way and can act before it finishes.
        ++started;
        const std::uint32_t kind = request.promptTokens.empty() ? 0 : request.promptTokens[0];
        if (kind == kSlowPrefill) slowPrefill_.wait();
        std::vector<std::uint32_t> script = scripts.count(kind) ? scripts[kind] : std::vector<std::uint32_t>{};
        std::shared_future<void> gate = kind == kGated ? gate_ : std::shared_future<void>{};
        return std::make_unique<ScriptedGenerator>(script, kind == kEndless || kind == kGated, gate, request.cancel,
                                                   static_cast<std::uint32_t>(request.contextTokens.size()));
    }
    bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t>) override { return false; }

    // A promise takes one value and throws on a second, so a backend's gate can be opened once and
    // stays open for later gated slots.
    void openGate() { gatePromise_.set_value(); }
    void endSlowPrefill() { slowPrefillPromise_.set_value(); }

    static constexpr std::uint32_t kEndless = 1;
    static constexpr std::uint32_t kGated = 2;
    static constexpr std::uint32_t kSlowPrefill = 50;  // prefill lasts until endSlowPrefill()
    std::map<std::uint32_t, std::vector<std::uint32_t>> scripts;
    std::uint64_t peak = 0;
    std::atomic<int> loads{0};
    std::atomic<int> started{0};

private:
    // The promise has to stand before the future made from it, since members are initialised in
    // the order of declaration.
    std::promise<void> gatePromise_;
    std::shared_future<void> gate_ = gatePromise_.get_future().share();
    std::promise<void> slowPrefillPromise_;
    std::shared_future<void> slowPrefill_ = slowPrefillPromise_.get_future().share();
};

// A second kind of engine beside the scripted one: it serves the paths under
// "/other/", repeats the prompt's first token up to the budget and ends its
// stream on the last token itself; a prompt starting with kFail fails its
// slot alone.
class RepeatStream : public scheduler::TokenStream {
public:
    RepeatStream(std::uint32_t token, std::uint32_t budget) : token_(token), budget_(budget) {}
    // The budget is checked after the token is added, and ended() turns true together with the
    // last token: with a budget of 20 the twentieth call ends the stream and no empty step is
    // needed.
    base::Result<std::optional<std::uint32_t>> next() override {
        if (token_ == kFail) {
            ended_ = true;
            return std::nullopt;
        }
        out_.push_back(token_);
        ended_ = out_.size() >= budget_;
        return token_;
    }
    bool ended() const override { return ended_; }
    std::string finishReason() const override { return "stop"; }
    // Failure goes through an ordinary end: next() returns no token and no error, and the text
    // here is what turns the slot's result into an error.
    std::optional<std::string> slotError() const override {
        return token_ == kFail ? std::optional<std::string>("repeat_failed") : std::nullopt;
    }
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    // Sixteen equal tokens are enough for the loop check to end a slot, so without this a budget
    // of 20 would finish as a loop.
    bool watchesRepetition() const override { return false; }
    std::uint32_t prefilledLength() const override { return 1; }

    static constexpr std::uint32_t kFail = 99;

private:
    std::uint32_t token_;
    std::uint32_t budget_;
    std::vector<std::uint32_t> out_;
    bool ended_ = false;
};

// An engine whose models need nothing but a configuration.
class StubLoadEngine : public scheduler::Engine {
public:
    base::Result<scheduler::CpuState> preload(const std::string&, std::uint32_t) override {
        scheduler::CpuState cpu;
        cpu.config = std::make_shared<model::ModelConfig>();
        return cpu;
    }
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool) override {
        scheduler::adoptCpuState(entry, cpu);
        return 1;
    }
};

class RepeatEngine : public StubLoadEngine {
public:
    bool accepts(const std::string& path) const override { return path.starts_with("/other/"); }
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel&, const scheduler::StreamRequest& request) override {
        // Takes the first prompt token without a check, so prompts for this engine must not be
        // empty.
        return std::make_unique<RepeatStream>(request.promptTokens[0], request.maxTokens);
    }
};

// An engine whose streams step in whole blocks ("/canvas/" paths, as a diffusion canvas): the
// prompt's first token k hands out {k, k + 1}, then {k + 2, k + 3, k + 4},
// and ends with "stop"; with kWaitsForCancel the step waits until its slot
// is cancelled and fails with Cancelled.
class CanvasStream : public scheduler::TokenStream {
public:
    // The stepping flag belongs to the engine and is held by reference, so the engine has to
    // outlive its streams.
    CanvasStream(std::uint32_t first, const std::atomic<bool>* cancel, std::atomic<bool>& stepping)
        : first_(first), cancel_(cancel), stepping_(stepping) {}
    bool stepsInBlocks() const override { return true; }
    base::Result<std::optional<std::vector<std::uint32_t>>> nextBlock() override {
        if (first_ == kWaitsForCancel) {
            // Set before the wait begins, so a test that sees it cancels a step already under way
            // and not a slot still in the queue.
            stepping_ = true;
            while (!cancel_->load()) std::this_thread::sleep_for(1ms);
            return base::fail("Cancelled");
        }
        // Counts on from the tokens already handed out: with first_ 10 the blocks are {10, 11},
        // then k is 12 and the block {12, 13, 14}. That makes five tokens, and ended() turns true
        // with the second block.
        const std::uint32_t k = first_ + static_cast<std::uint32_t>(out_.size());
        std::vector<std::uint32_t> block = out_.empty() ? std::vector<std::uint32_t>{k, k + 1}
                                                        : std::vector<std::uint32_t>{k, k + 1, k + 2};
        out_.insert(out_.end(), block.begin(), block.end());
        ended_ = out_.size() == 5;
        return block;
    }
    base::Result<std::optional<std::uint32_t>> next() override {
        ADD_FAILURE() << "a block stream took a token step";
        return std::nullopt;
    }
    bool ended() const override { return ended_; }
    std::string finishReason() const override { return "stop"; }
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    std::uint32_t prefilledLength() const override { return 1; }

    static constexpr std::uint32_t kWaitsForCancel = 1;

private:
    std::uint32_t first_;
    const std::atomic<bool>* cancel_;
    std::atomic<bool>& stepping_;
    std::vector<std::uint32_t> out_;
    bool ended_ = false;
};

class CanvasEngine : public StubLoadEngine {
public:
    bool accepts(const std::string& path) const override { return path.starts_with("/canvas/"); }
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel&, const scheduler::StreamRequest& request) override {
        return std::make_unique<CanvasStream>(request.promptTokens[0], request.cancel, waiting);
    }
    std::atomic<bool> waiting{false};  // a kWaitsForCancel step has begun
};

// An engine whose streams can share decode steps: it serves "/batch/"
// paths; a stream counts up from its prompt's first token times 100 to its
// budget, and is batchable unless that token is kAlone. Every shared step is
// recorded (its stream count, and whether a lone stream took it); `failing`
// makes the shared steps fail.
class CountingStream : public scheduler::TokenStream {
public:
    CountingStream(std::uint32_t first, std::uint32_t budget, bool batchable)
        : first_(first), budget_(budget), batchable_(batchable) {}
    // The end takes a call of its own: a budget of 5 means five calls with a token and a sixth
    // with none. The forced batching test counts on this when it expects six shared steps.
    base::Result<std::optional<std::uint32_t>> next() override {
        if (out_.size() >= budget_) return std::nullopt;
        // The size is read before the token is added, so the first value is first_ itself: 300,
        // 301, 302 for a prompt token of 3.
        out_.push_back(first_ + static_cast<std::uint32_t>(out_.size()));
        return out_.back();
    }
    bool batchable() const override { return batchable_; }
    std::string finishReason() const override { return "length"; }
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    std::uint32_t prefilledLength() const override { return 1; }

private:
    std::uint32_t first_, budget_;
    bool batchable_;
    std::vector<std::uint32_t> out_;
};

class BatchEngine : public StubLoadEngine {
public:
    bool accepts(const std::string& path) const override { return path.starts_with("/batch/"); }
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel&, const scheduler::StreamRequest& request) override {
        const std::uint32_t kind = request.promptTokens[0];
        // Holds up the start of streams until openPrefill(), which gives a test time to queue its
        // slots first. Once opened the gate stays open, so later slots pass straight through.
        prefillGate_.wait();
        return std::make_unique<CountingStream>(kind * 100, request.maxTokens, kind != kAlone);
    }
    base::Result<std::vector<std::optional<std::uint32_t>>> nextTogether(
        model_registry::LoadedModel& entry, std::span<scheduler::TokenStream* const> streams) override {
        {
            std::lock_guard lock(mutex);
            for (scheduler::TokenStream* stream : streams) EXPECT_TRUE(stream->batchable());
            // Recorded before the failure check, so a failing shared step is counted as well.
            groups.push_back(streams.size());
        }
        if (failing) return base::fail("MlxError", "the shared forward failed");
        // Leaves the stepping itself to the base class; this override watches and can fail, but
        // does not change the tokens.
        return Engine::nextTogether(entry, streams);
    }
    void openPrefill() { prefillPromise_.set_value(); }

    static constexpr std::uint32_t kAlone = 9;
    std::mutex mutex;
    std::vector<std::size_t> groups;  // streams per shared step, in order
    std::atomic<bool> failing{false};

private:
    std::promise<void> prefillPromise_;
    std::shared_future<void> prefillGate_ = prefillPromise_.get_future().share();
};

// An engine whose streams step in blocks, as speculative decoders do: it
// serves "/blocks/" paths and hands out the scripted blocks of the prompt's
// first token, then ends with "length"; 77 is a stop id of the stream's own.
class BlockStream : public scheduler::TokenStream {
public:
    BlockStream(std::vector<std::vector<std::uint32_t>> blocks, std::atomic<int>& statsLogged)
        : blocks_(std::move(blocks)), statsLogged_(statsLogged) {}
    // Fails the step if the scheduler takes a single-token path for a stream that announces
    // blocks.
    base::Result<std::optional<std::uint32_t>> next() override { return base::fail("NotABlockStep"); }
    bool stepsInBlocks() const override { return true; }
    base::Result<std::optional<std::vector<std::uint32_t>>> nextBlock() override {
        if (at_ == blocks_.size()) return std::nullopt;
        // The whole block is recorded, including tokens the scheduler cuts off at a stop id or the
        // budget, so generatedTokens() can be longer than what the slot publishes.
        out_.insert(out_.end(), blocks_[at_].begin(), blocks_[at_].end());
        return blocks_[at_++];
    }
    bool isStopToken(std::uint32_t token) const override { return token == kOwnStop; }
    void logSpecStats() const override { ++statsLogged_; }
    std::string finishReason() const override { return "length"; }
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    std::uint32_t prefilledLength() const override { return 1; }

    static constexpr std::uint32_t kOwnStop = 77;

private:
    std::vector<std::vector<std::uint32_t>> blocks_;
    std::atomic<int>& statsLogged_;
    std::size_t at_ = 0;
    std::vector<std::uint32_t> out_;
};

class BlockEngine : public StubLoadEngine {
public:
    bool accepts(const std::string& path) const override { return path.starts_with("/blocks/"); }
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel&, const scheduler::StreamRequest& request) override {
        plan = request.speculation;
        // The script is copied into the stream, so running one leaves the table as it was for a
        // later slot. A prompt token without a script gives a stream that ends at once.
        return std::make_unique<BlockStream>(scripts[request.promptTokens[0]], statsLogged);
    }
    std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> scripts;
    std::atomic<int> statsLogged{0};
    speculation::Plan plan;  // the last stream's
};

// Holds a registry with the stub model m and a scripted backend, but starts no scheduler in SetUp:
// a test first fills in scripts, registers further models or clears loadAtStart_, then calls
// startScheduler(). Slots are submitted for entry_, so a test that works with another model swaps
// that pointer and leaves it on an entry whose reference is still held, or on null, for TearDown.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
        {
            std::lock_guard lock(registry_->mutex);
            ASSERT_TRUE(registry_->registerStubWithArch("m", "/nonexistent/m", std::nullopt, "qwen3").has_value());
        }
        backend_ = std::make_shared<FakeBackend>();
    }
    // adjust runs last on the configuration, so it can override what is set here, such as the
    // engines or the skipped memory check.
    void startScheduler(std::uint32_t maxConcurrent = 1,
                        const std::function<void(scheduler::Config&)>& adjust = nullptr) {
        scheduler::Config config;
        config.registry = registry_.get();
        config.maxConcurrent = maxConcurrent;
        config.engines = {backend_};
        // Keeps the results independent of how much memory the machine has free.
        config.skipMemPreflight = true;
        config.onSlotFinished = [this](std::string_view reason, const scheduler::SlotOutcome& outcome) {
            std::lock_guard lock(finishedMutex_);
            finished_.emplace_back(std::string(reason), outcome.generatedCount);
        };
        if (adjust) adjust(config);
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on
        // without a loaded entry_.
        ASSERT_TRUE(scheduler_->start({}).has_value());
        if (!loadAtStart_) return;
        auto entry = scheduler_->ensureLoaded("m");
        ASSERT_TRUE(entry.has_value()) << entry.error().name;
        entry_ = *entry;
    }
    // The reference is given back while the scheduler still exists. A test may already have
    // destroyed the scheduler or cleared entry_, hence both checks.
    void TearDown() override {
        if (scheduler_) {
            if (entry_ != nullptr) scheduler::Scheduler::release(*registry_, entry_);
            scheduler_.reset();
        }
    }
    scheduler::Slot* submit(std::vector<std::uint32_t> prompt, std::uint32_t maxTokens = 100) {
        // A deque leaves its elements in place as it grows, so a request or slot that refers to an
        // earlier prompt stays valid until the fixture goes.
        prompts_.push_back(std::move(prompt));
        scheduler::SubmitRequest request;
        request.entry = entry_;
        request.promptTokens = prompts_.back();
        request.maxTokens = maxTokens;
        auto slot = scheduler_->submit(request);
        EXPECT_TRUE(slot.has_value()) << (slot ? "" : slot.error().name);
        return slot ? *slot : nullptr;
    }
    static std::pair<std::vector<std::uint32_t>, WaitResult::Kind> drain(scheduler::Slot* slot) {
        return scheduler_test::drain(slot);
    }

    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::shared_ptr<FakeBackend> backend_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
    std::deque<std::vector<std::uint32_t>> prompts_;
    bool loadAtStart_ = true;
    std::mutex finishedMutex_;
    std::vector<std::pair<std::string, std::uint32_t>> finished_;
};

// Submitting does not load a model on demand; the entry has to have been through ensureLoaded()
// first.
TEST_F(SchedulerTest, SubmitOnAnEntryThatIsNotLoadedIsModelNotReady) {
    startScheduler();
    model_registry::LoadedModel* other = nullptr;
    {
        std::lock_guard lock(registry_->mutex);
        other = *registry_->registerStubWithArch("other", "/nonexistent/o", std::nullopt, "qwen3");
    }
    std::vector<std::uint32_t> prompt = {5};
    scheduler::SubmitRequest request;
    request.entry = other;
    request.promptTokens = prompt;
    EXPECT_EQ(scheduler_->submit(request).error().name, "ModelNotReady");
}

TEST_F(SchedulerTest, EachModelIsServedByTheEngineThatAcceptsIt) {
    backend_->scripts[7] = {11, 12};
    {
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("r", "/other/r", std::nullopt, "qwen3").has_value());
    }
    startScheduler(1, [](scheduler::Config& config) {
        // Goes in front of FakeBackend, which accepts every path, including those under /other/.
        config.engines.insert(config.engines.begin(), std::make_shared<RepeatEngine>());
    });
    auto repeat = scheduler_->ensureLoaded("r");
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(backend_->loads.load(), 1);  // "m" only

    scheduler::Slot* scripted = submit({7});
    EXPECT_EQ(drain(scripted).first, (std::vector<std::uint32_t>{11, 12}));
    scheduler_->complete(scripted);
    model_registry::LoadedModel* scriptedEntry = entry_;
    // Points the submit() helper at the other model. The original entry is put back at the end,
    // after this one's reference is released, so that TearDown releases the right one.
    entry_ = *repeat;
    // Twenty copies of one token: the engine keeps its output out of the loop check.
    scheduler::Slot* slot = submit({5}, 20);
    auto [tokens, end] = drain(slot);
    EXPECT_EQ(tokens, std::vector<std::uint32_t>(20, 5));
    EXPECT_EQ(end, WaitResult::Kind::done);
    EXPECT_EQ(slot->outcome().finishReason, "stop");
    EXPECT_EQ(slot->outcome().finishDetail, "");
    EXPECT_EQ(slot->outcome().generatedCount, 20u);
    scheduler_->complete(slot);

    scheduler::Slot* failing = submit({RepeatStream::kFail});
    EXPECT_EQ(drain(failing).second, WaitResult::Kind::error);
    EXPECT_EQ(failing->outcome().errorText, "repeat_failed");
    scheduler_->complete(failing);
    scheduler::Scheduler::release(*registry_, *repeat);
    entry_ = scriptedEntry;
}

TEST_F(SchedulerTest, TokensStreamInOrderAndTheSlotReportsItsFigures) {
    backend_->scripts[7] = {11, 12, 13};
    startScheduler();
    scheduler::Slot* slot = submit({7, 8, 9});
    auto [tokens, end] = drain(slot);
    EXPECT_EQ(tokens, (std::vector<std::uint32_t>{11, 12, 13}));
    EXPECT_EQ(end, WaitResult::Kind::done);
    scheduler::SlotOutcome outcome = slot->outcome();
    EXPECT_EQ(outcome.finishReason, "stop");
    EXPECT_EQ(outcome.generatedCount, 3u);
    EXPECT_EQ(outcome.promptTokensProcessed, 3u);
    EXPECT_GT(outcome.queueToFirstTokenNs, 0u);
    // The end is reported again on later calls.
    EXPECT_EQ(slot->waitNextTimeout(1ms).kind, WaitResult::Kind::done);
    scheduler_->complete(slot);
    std::lock_guard lock(finishedMutex_);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0], std::make_pair(std::string("stop"), 3u));
}

TEST_F(SchedulerTest, LiveSlotsAreCappedAtConcurrencyPlus32) {
    startScheduler(1);
    std::vector<scheduler::Slot*> slots;
    // One running slot plus 32 makes 33. Slots count as live until complete() hands them back, so
    // running out of their 100 tokens does not free a place and the next submit has to wait.
    for (int i = 0; i < 33; ++i) slots.push_back(submit({FakeBackend::kEndless}));
    std::vector<std::uint32_t> prompt = {FakeBackend::kEndless};
    scheduler::SubmitRequest request;
    request.entry = entry_;
    request.promptTokens = prompt;
    request.maxTokens = 1'000'000;
    auto blocked = std::async(std::launch::async, [&] { return scheduler_->submit(request); });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(scheduler_->counts().live, 33u);
    scheduler_->complete(slots.back());
    slots.pop_back();
    auto admitted = blocked.get();
    ASSERT_TRUE(admitted.has_value());
    slots.push_back(*admitted);

    // Shutdown wakes a blocked submit with Shutdown; the scheduler then waits
    // for every handler to hand its slot back.
    auto blockedAgain = std::async(std::launch::async, [&] { return scheduler_->submit(request); });
    EXPECT_EQ(blockedAgain.wait_for(100ms), std::future_status::timeout);
    // Runs on its own thread because deinit() does not return before the slots are handed back,
    // which this thread does below.
    auto stopping = std::async(std::launch::async, [&] { scheduler_->deinit(); });
    EXPECT_EQ(blockedAgain.get().error().name, "Shutdown");
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
    for (scheduler::Slot* slot : slots) {
        EXPECT_EQ(drain(slot).second, WaitResult::Kind::done);
        scheduler_->complete(slot);
    }
    stopping.get();
    EXPECT_EQ(scheduler_->submit(request).error().name, "Shutdown");
    // A load that can no longer be queued leaves its entry unloaded, not loading.
    EXPECT_EQ(scheduler_->ensureLoaded("m").error().name, "Shutdown");
    EXPECT_EQ(entry_->state, model_registry::State::unloaded);
}

TEST_F(SchedulerTest, WaitReturnsIdleAfterASliceAndCancelEndsTheSlotAtOnce) {
    startScheduler();
    scheduler::Slot* slot = submit({FakeBackend::kGated});
    EXPECT_EQ(slot->waitNextTimeout(30ms).kind, WaitResult::Kind::idle);
    // The cancel comes from a second thread because this one is inside the wait at that moment.
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        slot->cancel();
    });
    // Within the same call (a full slice would report idle).
    EXPECT_EQ(slot->waitNextTimeout().kind, WaitResult::Kind::done);
    // Joined before complete(), so the thread is finished with the slot pointer when the slot is
    // handed back.
    canceller.join();
    scheduler_->complete(slot);
}

// The shutdown's cancellation reaches a slot while it is being prefilled
// (no longer pending, not yet active): it never starts generating and
// reports "cancelled".
TEST_F(SchedulerTest, CancelAllReachesASlotInPrefill) {
    // The script is not empty, so tokens would show up if the slot went on to generate.
    backend_->scripts[FakeBackend::kSlowPrefill] = {7, 8, 9};
    startScheduler();
    scheduler::Slot* slot = submit({FakeBackend::kSlowPrefill});
    while (backend_->started.load() == 0) std::this_thread::sleep_for(1ms);
    // The order matters: started has risen, so the slot is in its prefill, and the cancel lands
    // before that prefill may end. The other way round, the slot could produce tokens first.
    scheduler_->cancelAll();
    backend_->endSlowPrefill();
    auto [tokens, end] = drain(slot);
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(end, WaitResult::Kind::done);
    EXPECT_EQ(slot->outcome().finishReason, "cancelled");
    scheduler_->complete(slot);
}

TEST_F(SchedulerTest, ASlotHandedBackWhilePendingIsNeverAdmitted) {
    startScheduler();
    scheduler::Slot* busy = submit({FakeBackend::kGated});
    while (backend_->started.load() == 0) std::this_thread::sleep_for(1ms);
    // With a concurrency of 1 the gated slot holds the only place, so this one has to stay
    // pending.
    scheduler::Slot* pending = submit({3});
    EXPECT_EQ(scheduler_->counts().pending, 1u);
    scheduler_->complete(pending);
    EXPECT_EQ(scheduler_->counts().pending, 0u);
    backend_->openGate();
    busy->cancel();
    EXPECT_EQ(drain(busy).second, WaitResult::Kind::done);
    scheduler_->complete(busy);
    // Let another iteration run before counting.
    scheduler::Slot* probe = submit({3});
    drain(probe);
    scheduler_->complete(probe);
    // The two starts are busy and probe; a third would mean the slot handed back was still
    // admitted.
    EXPECT_EQ(backend_->started.load(), 2);
}

TEST_F(SchedulerTest, SpeculativeBlocksStopAtAStopTokenOrTheBudget) {
    startScheduler();
    struct Case {
        std::vector<std::uint32_t> block;
        std::uint32_t maxTokens;
        std::vector<std::uint32_t> published;
        const char* reason;
    };
    // The stop id 99 is not published itself, and the 7 after it is lost with it. In the second
    // row the budget of 3 cuts the block after 7 and the reason is "length".
    const Case cases[] = {
        {{5, 6, 99, 7}, 100, {5, 6}, "stop"},
        {{5, 6, 7, 8}, 3, {5, 6, 7}, "length"},
    };
    std::vector<std::uint32_t> stops = {99};
    for (const Case& c : cases) {
        // The gated generator holds the inference thread while the block is published.
        prompts_.push_back({FakeBackend::kGated});
        scheduler::SubmitRequest request;
        request.entry = entry_;
        request.promptTokens = prompts_.back();
        request.stopTokenIds = stops;
        request.maxTokens = c.maxTokens;
        // The counter runs on across the rows, so the loop below waits for a rise and not for a
        // fixed number.
        const int before = backend_->started.load();
        scheduler::Slot* slot = *scheduler_->submit(request);
        while (backend_->started.load() == before) std::this_thread::sleep_for(1ms);
        // started rises at the beginning of startStream(), before the slot has its stream. The
        // pause gives the inference thread time to get from there to the gate.
        std::this_thread::sleep_for(5ms);
        scheduler_->publishSpeculativeBlock(*slot, c.block);
        auto [tokens, end] = drain(slot);
        EXPECT_EQ(tokens, c.published);
        EXPECT_EQ(end, WaitResult::Kind::done);
        EXPECT_EQ(slot->outcome().finishReason, c.reason);
        EXPECT_EQ(slot->outcome().generatedCount, c.published.size());
        scheduler_->complete(slot);
    }
}

// A block step publishes its tokens in order: a stop id (the slot's or the
// stream's own) ends the slot with "stop" and nothing from it on is sent; the
// budget ends it with "length" inside the block; a stream that ends finishes
// with its own reason. The summary line is logged once at the finish.
TEST_F(SchedulerTest, BlockStepsStopAtStopIdsAndTheBudgetInsideABlock) {
    auto blocks = std::make_shared<BlockEngine>();
    // Script 1 meets the stream's own stop id 77 in its second block, script 2 the request's stop
    // id 66. Script 3 runs with a budget of 5 that falls inside its second block. Script 4 runs
    // out of blocks after three tokens, far below its budget, so its "length" is the stream's own
    // reason and not the budget's.
    blocks->scripts[1] = {{1, 2, 3}, {4, BlockStream::kOwnStop, 5}, {6}};
    blocks->scripts[2] = {{1, 2, 66, 3}};
    blocks->scripts[3] = {{1, 2, 3}, {4, 5, 6}};
    blocks->scripts[4] = {{1, 2}, {3}};
    {
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("b", "/blocks/b", std::nullopt, "qwen3").has_value());
    }
    startScheduler(1, [&](scheduler::Config& config) { config.engines.insert(config.engines.begin(), blocks); });
    auto entry = scheduler_->ensureLoaded("b");
    ASSERT_TRUE(entry.has_value());
    struct Case {
        std::uint32_t script, maxTokens;
        std::vector<std::uint32_t> published;
        const char* reason;
    };
    const Case cases[] = {
        {1, 100, {1, 2, 3, 4}, "stop"},
        {2, 100, {1, 2}, "stop"},
        {3, 5, {1, 2, 3, 4, 5}, "length"},
        {4, 100, {1, 2, 3}, "length"},
    };
    const std::vector<std::uint32_t> stops = {66};
    for (const Case& c : cases) {
        prompts_.push_back({c.script});
        scheduler::SubmitRequest request;
        request.entry = *entry;
        request.promptTokens = prompts_.back();
        request.stopTokenIds = stops;
        request.maxTokens = c.maxTokens;
        request.speculation = {.mode = speculation::Mode::promptLookup, .draftLength = 7, .keyLength = 2};
        const int logged = blocks->statsLogged.load();
        scheduler::Slot* slot = *scheduler_->submit(request);
        auto [tokens, end] = drain(slot);
        EXPECT_EQ(tokens, c.published) << c.script;
        EXPECT_EQ(end, WaitResult::Kind::done);
        EXPECT_EQ(slot->outcome().finishReason, c.reason) << c.script;
        EXPECT_EQ(slot->outcome().generatedCount, c.published.size());
        // Holds right after the drain, so the summary is logged before the end of the slot is
        // reported.
        EXPECT_EQ(blocks->statsLogged.load(), logged + 1);
        scheduler_->complete(slot);
    }
    // The engine's plan reaches the stream unread.
    EXPECT_EQ(blocks->plan.mode, speculation::Mode::promptLookup);
    EXPECT_EQ(blocks->plan.draftLength, 7u);
    EXPECT_EQ(blocks->plan.keyLength, 2u);
    scheduler::Scheduler::release(*registry_, *entry);
}

// Block steps publish their tokens in order up to the budget or the stream's
// end; a step cancelled with its slot publishes nothing and fails no other slot.
TEST_F(SchedulerTest, BlockStepsPublishWholeBlocksAndACancelledStepNothing) {
    {
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("c", "/canvas/c", std::nullopt, "qwen3").has_value());
    }
    auto engine = std::make_shared<CanvasEngine>();
    startScheduler(4, [&](scheduler::Config& config) { config.engines.insert(config.engines.begin(), engine); });
    // Swaps m for the canvas model: the old reference is given back first, and TearDown then
    // releases the new one.
    scheduler::Scheduler::release(*registry_, entry_);
    entry_ = *scheduler_->ensureLoaded("c");

    scheduler::Slot* waiting = submit({CanvasStream::kWaitsForCancel});
    // The budget of 4 falls inside the second block {12, 13, 14}: 12 and 13 go out, 14 is held
    // back and the slot ends with "length".
    scheduler::Slot* cut = submit({10}, 4);
    scheduler::Slot* whole = submit({20});
    while (!engine->waiting.load()) std::this_thread::sleep_for(1ms);
    waiting->cancel();

    struct Case {
        scheduler::Slot* slot;
        std::vector<std::uint32_t> tokens;
        const char* reason;
    };
    for (const Case& c : {Case{cut, {10, 11, 12, 13}, "length"}, Case{whole, {20, 21, 22, 23, 24}, "stop"},
                          Case{waiting, {}, "cancelled"}}) {
        auto [tokens, end] = drain(c.slot);
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(end, WaitResult::Kind::done);
        EXPECT_EQ(c.slot->outcome().finishReason, c.reason);
        // The step itself fails with Cancelled, but for a slot that was cancelled this counts as
        // its end and not as an error.
        EXPECT_FALSE(c.slot->outcome().errorText);
        scheduler_->complete(c.slot);
    }
}

TEST_F(SchedulerTest, MediaJobsRunOnTheInferenceThread) {
    startScheduler();
    std::thread::id ran;
    bool busy = false;
    // The call returns after the job has run, so the job can write to locals by reference and the
    // checks below can read them.
    ASSERT_TRUE(scheduler_->runMediaJob(entry_, [&] {
        ran = std::this_thread::get_id();
        busy = entry_->media_busy;
    }).has_value());
    EXPECT_NE(ran, std::thread::id());
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_TRUE(busy);
    EXPECT_FALSE(entry_->media_busy);
    scheduler_->deinit();
    EXPECT_EQ(scheduler_->runMediaJob(entry_, [] {}).error().name, "Shutdown");
}

struct LoopCase {
    const char* name;
    std::vector<std::uint32_t> generated;
    std::string tier;
    // Index of the first repeated token, that is the head plus one copy of the block: 3 + 1 = 4
    // for the row with a head, 9 for the nine-token phrase.
    std::uint64_t trimStart;
};

// Returns head followed by the given number of copies of block; repeat({1, 2, 3}, {7}, 16) is 19
// tokens long. head is taken by value, so it can be extended and returned.
std::vector<std::uint32_t> repeat(std::vector<std::uint32_t> head, std::vector<std::uint32_t> block, int times) {
    for (int i = 0; i < times; ++i) head.insert(head.end(), block.begin(), block.end());
    return head;
}

TEST_F(SchedulerTest, RepetitionLoopsEndTheSlotWithLength) {
    const LoopCase cases[] = {
        {"sixteen identical", repeat({}, {7}, 16), "exact_cycle", 1},
        {"after a head", repeat({1, 2, 3}, {7}, 16), "exact_cycle", 4},
        {"alternating", repeat({}, {5, 6}, 16), "exact_cycle", 2},
        {"nine-token phrase", repeat({}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10), "long_cycle", 9},
    };
    fixtures::TempDir dir;
    ASSERT_TRUE(base::logging::openFile((dir / "log.txt").string()).has_value());
    backend_->scripts[100] = {};
    startScheduler();
    for (const LoopCase& c : cases) {
        backend_->scripts[10] = c.generated;
        // The budget lies far above the longest script, 90 tokens, so "length" cannot come from
        // it.
        scheduler::Slot* slot = submit({10}, 1000);
        auto [tokens, end] = drain(slot);
        // The repeated tokens have been sent by the time the loop is found; nothing is taken back,
        // and trimStart tells where the output can be cut.
        EXPECT_EQ(tokens, c.generated) << c.name;
        scheduler::SlotOutcome outcome = slot->outcome();
        EXPECT_EQ(outcome.finishReason, "length") << c.name;
        EXPECT_EQ(outcome.finishDetail, "repetition_loop") << c.name;
        EXPECT_EQ(outcome.trimStart, c.trimStart) << c.name;
        scheduler_->complete(slot);
        // The closing bracket is part of the search text, so trim_start=1 does not match a larger
        // number such as 16.
        std::string expected = "tier=" + c.tier + " trim_start=" + std::to_string(c.trimStart) + ")";
        EXPECT_NE(fixtures::readFile(dir / "log.txt").find(expected), std::string::npos) << c.name;
    }
    // Fifteen copies are not a loop yet: the generator's own end stands.
    backend_->scripts[10] = repeat({}, {7}, 15);
    scheduler::Slot* slot = submit({10}, 1000);
    drain(slot);
    EXPECT_EQ(slot->outcome().finishReason, "stop");
    EXPECT_EQ(slot->outcome().finishDetail, "");
    scheduler_->complete(slot);
    base::logging::closeFile();
}

TEST_F(SchedulerTest, LoopTrimOffKeepsTheDetailButNoTrimStart) {
    base::Switches trimOff = base::switches();
    trimOff.loop_trim = false;
    {
        // Covers only the creation and start of the scheduler. The slot runs after the old
        // switches are back and still has no trim start, so the value is taken over at that point
        // and not looked up for each slot.
        const base::ScopedSwitches scoped(trimOff);
        backend_->scripts[10] = repeat({}, {7}, 16);
        startScheduler();
    }
    scheduler::Slot* slot = submit({10}, 1000);
    drain(slot);
    EXPECT_EQ(slot->outcome().finishDetail, "repetition_loop");
    EXPECT_FALSE(slot->outcome().trimStart.has_value());
    scheduler_->complete(slot);
}

TEST_F(SchedulerTest, ConcurrentEnsureLoadedCausesOneLoad) {
    startScheduler();  // loads "m" once
    model_registry::LoadedModel* second = nullptr;
    {
        std::lock_guard lock(registry_->mutex);
        second = *registry_->registerStubWithArch("n", "/nonexistent/n", std::nullopt, "qwen3");
    }
    // Two threads ask for the same unloaded model at about the same time; whichever comes second
    // has to share the first one's load.
    auto a = std::async(std::launch::async, [&] { return scheduler_->ensureLoaded("n"); });
    auto b = std::async(std::launch::async, [&] { return scheduler_->ensureLoaded("n"); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(*ra, second);
    EXPECT_EQ(*rb, second);
    // One load for m at the start and one for n.
    EXPECT_EQ(backend_->loads.load(), 2);
    // Each caller holds a reference of its own, even if it did not cause the load, so release() is
    // due once per ensureLoaded().
    EXPECT_EQ(second->refcount.load(), 2u);
    scheduler::Scheduler::release(*registry_, second);
    scheduler::Scheduler::release(*registry_, second);
    EXPECT_EQ(second->refcount.load(), 0u);
}

TEST_F(SchedulerTest, TheMemoryPreflightRefusesAModelThatDoesNotFit) {
    fixtures::TempDir folder;
    // The weights count and the text file does not: of 5 MiB in the folder, 1 MiB is reported.
    fixtures::writeFile(folder / "model.safetensors", std::string(1 << 20, 'x'));
    fixtures::writeFile(folder / "notes.txt", std::string(4 << 20, 'x'));
    EXPECT_EQ(scheduler::modelDiskBytes(folder.path().string()), 1u << 20);
    EXPECT_EQ(scheduler::modelDiskBytes((folder / "absent").string()), 0u);
    {
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("big", folder.path().string(), std::nullopt, "qwen3"));
        ASSERT_TRUE(registry_->registerStubWithArch("media", folder.path().string(), std::nullopt, "flux2"));
    }
    fixtures::TempDir logDir;
    ASSERT_TRUE(base::logging::openFile((logDir / "log.txt").string()).has_value());
    std::atomic<std::uint64_t> available{512ull << 20};
    // Leaves m unloaded, so the log and the memory figures concern only the models named here.
    // entry_ stays null and TearDown has nothing to release.
    loadAtStart_ = false;
    startScheduler(1, [&](scheduler::Config& config) {
        config.skipMemPreflight = false;
        config.availableMemory = [&] { return available.load(); };
    });

    // 1 MiB of weights needs 1 GiB + 1 MiB + 128 KiB free.
    EXPECT_EQ(scheduler_->ensureLoaded("big").error().name, "InsufficientMemory");
    std::string log = fixtures::readFile(logDir / "log.txt");
    EXPECT_NE(log.find("[preflight] weights ~0.00 GB, available 0.50 GB"), std::string::npos);
    EXPECT_NE(log.find("\nInsufficient memory to load model: weights ~0.0 GB but only 0.5 GB free. Close other "
                       "models/apps (or wait for a prior vantor to fully exit) and retry; pass --skip-mem-preflight "
                       "to override.\n"),
              std::string::npos)
        << log;
    // A memory refusal leaves the entry unloaded: the next request tries again.
    EXPECT_EQ(registry_->peek("big")->state, model_registry::State::unloaded);
    available = 2ull << 30;
    auto big = scheduler_->ensureLoaded("big");
    ASSERT_TRUE(big.has_value());
    scheduler::Scheduler::release(*registry_, *big);

    // A media model needs its peak + 1 GiB + min(peak / 8, 6 GiB): 60 GiB needs 67 GiB.
    backend_->peak = 60ull << 30;
    // An eighth of 60 GiB is 7.5 GiB, so the cap of 6 applies and the sum is 60 + 1 + 6 = 67. One
    // GiB less is refused and exactly 67 is accepted, so the limit is inclusive.
    available = 66ull << 30;
    EXPECT_EQ(scheduler_->ensureLoaded("media").error().name, "InsufficientMemory");
    log = fixtures::readFile(logDir / "log.txt");
    EXPECT_NE(log.find("[preflight] media peak ~60.00 GB (staged residency), available 66.00 GB"), std::string::npos);
    EXPECT_NE(log.find("Insufficient memory for this media model: needs ~67.0 GB free"), std::string::npos);
    available = 67ull << 30;
    auto media = scheduler_->ensureLoaded("media");
    ASSERT_TRUE(media.has_value());
    scheduler::Scheduler::release(*registry_, *media);
    base::logging::closeFile();
}

TEST_F(SchedulerTest, SkippingThePreflightLogsNoPreflightLine) {
    fixtures::TempDir logDir;
    ASSERT_TRUE(base::logging::openFile((logDir / "log.txt").string()).has_value());
    // A single free byte would fail the check if it ran, and startScheduler() still loads m.
    startScheduler(1, [](scheduler::Config& config) { config.availableMemory = [] { return std::uint64_t{1}; }; });
    EXPECT_EQ(fixtures::readFile(logDir / "log.txt").find("[preflight]"), std::string::npos);
    base::logging::closeFile();
}

// The policy line of a load: the applied policy at info level (here only
// through the platform seam, as this machine has no GPU), a declined one at
// debug level only.
TEST(WiredPolicyLine, AppliedAtInfoDeclinedAtDebug) {
    mlx_helpers::WiredPlatform gpu;
    gpu.metal_available = true;
    gpu.recommended_working_set = [] { return std::uint64_t{12} << 30; };
    gpu.active_memory = [] { return std::uint64_t{3} << 30; };
    gpu.clear_cache = [] {};
    gpu.set_wired_limit = [](std::uint64_t) {};
    // A copy that differs in metal_available alone, so the declined rows are due to the absent
    // GPU.
    mlx_helpers::WiredPlatform cpu = gpu;
    cpu.metal_available = false;
    struct Case {
        const char* wired;
        const mlx_helpers::WiredPlatform& platform;
        base::logging::Level level;
        std::string line;
    };
    // 12 GiB are 12288 MB, the limit of max. For fit, the 3 GiB in use are 3072 MB and the limit
    // comes out 64 MB higher. The empty lines come from levels that hide the message: the applied
    // line at warn, and the declined line at info.
    const Case cases[] = {
        {"max", gpu, base::logging::Level::info, "[wired] mode=max limit=12288 MB\n"},
        {"fit", gpu, base::logging::Level::debug, "[wired] mode=fit limit=3136 MB\n"},
        {"off", gpu, base::logging::Level::info, "[wired] mode=off limit=0 MB\n"},
        {"max", gpu, base::logging::Level::warn, ""},
        {"max", cpu, base::logging::Level::debug, "[wired] mode=max declined (no gpu / empty live set)\n"},
        {"fit", cpu, base::logging::Level::info, ""},
    };
    for (const Case& c : cases) {
        base::logging::setLevel(c.level);
        fixtures::OutputCapture capture(2);
        scheduler::logWiredPolicy(mlx_helpers::applyWiredPolicyWith(c.wired, std::nullopt, c.platform));
        EXPECT_EQ(capture.finish(), c.line) << c.wired;
    }
    base::logging::setLevel(base::logging::Level::info);
}

// Batchable slots of one model share one step per tick; a slot that is not
// batchable steps alone in the same phase; every slot gets its own tokens.
class BatchingTest : public SchedulerTest {
protected:
    // The base SetUp comes first because it creates the registry used here.
    void SetUp() override {
        SchedulerTest::SetUp();
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("b", "/batch/b", std::nullopt, "llama").has_value());
    }
    void startBatching(std::uint32_t maxConcurrent) {
        // The batch engine is the only one configured and does not accept the path of m, so m must
        // not be loaded at the start.
        loadAtStart_ = false;
        startScheduler(maxConcurrent, [this](scheduler::Config& config) { config.engines = {batch_}; });
        auto entry = scheduler_->ensureLoaded("b");
        ASSERT_TRUE(entry.has_value());
        entry_ = *entry;
    }
    // Mirrors CountingStream: counting(3, 4) is 300, 301, 302, 303.
    std::vector<std::uint32_t> counting(std::uint32_t kind, std::uint32_t n) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(kind * 100 + i);
        return out;
    }
    std::shared_ptr<BatchEngine> batch_ = std::make_shared<BatchEngine>();
};

TEST_F(BatchingTest, BatchableSlotsShareOneStepPerTick) {
    startBatching(8);
    // All eight wait in the queue until the first prefill ends, so they run side by side.
    std::vector<scheduler::Slot*> slots;
    const std::vector<std::uint32_t> kinds = {1, 2, BatchEngine::kAlone, 3, 4, BatchEngine::kAlone, 5, 6};
    for (std::uint32_t kind : kinds) slots.push_back(submit({kind}, 10));
    batch_->openPrefill();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto [tokens, end] = drain(slots[i]);
        EXPECT_EQ(tokens, counting(kinds[i], 10)) << i;
        EXPECT_EQ(end, WaitResult::Kind::done);
        scheduler_->complete(slots[i]);
    }
    std::lock_guard lock(batch_->mutex);
    // The six batchable slots took each step together once they were all admitted.
    ASSERT_FALSE(batch_->groups.empty());
    // Looks at the largest group because the first and last steps may hold fewer streams, while
    // slots are still being admitted or have already ended.
    EXPECT_EQ(*std::max_element(batch_->groups.begin(), batch_->groups.end()), 6u);
}

TEST_F(BatchingTest, AFailingSharedStepFailsThePhaseAndServingGoesOn) {
    startBatching(4);
    // Set before the prefill opens, so the first shared step already fails.
    batch_->failing = true;
    // The lone slot goes first: whenever the scheduler admits the others, it
    // is still stepping when the two batchable ones first share a step.
    std::vector<scheduler::Slot*> slots;
    for (std::uint32_t kind : {BatchEngine::kAlone, 1u, 2u}) slots.push_back(submit({kind}, 1000));
    batch_->openPrefill();
    for (scheduler::Slot* slot : slots) {
        // Includes the kAlone slot, which took no part in the shared step: the failure ends the
        // slots that were being stepped together with it.
        EXPECT_EQ(drain(slot).second, WaitResult::Kind::error);
        EXPECT_EQ(slot->outcome().errorText, "MlxError");
        scheduler_->complete(slot);
    }
    batch_->failing = false;
    scheduler::Slot* later = submit({3}, 4);
    EXPECT_EQ(drain(later).first, counting(3, 4));
    scheduler_->complete(later);
}

// A lone batchable slot steps alone, unless VANTOR_FORCE_BATCHED=1, which
// the scheduler announces when it is created.
TEST_F(BatchingTest, ForcedBatchingRoutesALoneSlotThroughTheSharedStep) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "default");
        fixtures::TempDir logDir;
        ASSERT_TRUE(base::logging::openFile((logDir / "log.txt").string()).has_value());
        base::Switches switches = base::switches();
        switches.force_batched = forced;
        {
            const base::ScopedSwitches scoped(switches);
            // Each round needs a new engine: the prefill promise can be fulfilled once, and groups
            // has to start empty for the count below.
            batch_ = std::make_shared<BatchEngine>();
            startBatching(4);
        }
        batch_->openPrefill();
        scheduler::Slot* slot = submit({1}, 5);
        EXPECT_EQ(drain(slot).first, counting(1, 5));
        scheduler_->complete(slot);
        const std::string log = fixtures::readFile(logDir / "log.txt");
        EXPECT_EQ(log.find("[scheduler] force_batched=on (VANTOR_FORCE_BATCHED=1) \u2014 single-slot ticks will route "
                           "through batched kernel") != std::string::npos,
                  forced);
        base::logging::closeFile();
        std::lock_guard lock(batch_->mutex);
        EXPECT_EQ(batch_->groups.size(), forced ? 6u : 0u);  // five tokens, then the end
        // TearDown runs once, after both rounds, so each round gives back its entry and scheduler
        // itself. Clearing entry_ keeps TearDown from releasing it a second time.
        scheduler::Scheduler::release(*registry_, entry_);
        entry_ = nullptr;
        scheduler_.reset();
    }
}

}  // namespace scheduler_test
