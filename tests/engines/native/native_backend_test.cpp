// The scheduler serving a tiny native decoder model through the generate backend.
#include "engines/native/native_backend.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <vector>

#include <gtest/gtest.h>

#include "base/switches.h"
#include "fixtures/bert_model.h"
#include "fixtures/dense_model.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/switches.h"
#include "generate/embeddings.h"
#include "transformer/bert_encoder.h"
#include "fixtures/temp_dir.h"
#include "tokenizer/tokenizer.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"

namespace native_backend_test {

using Tokens = std::vector<std::uint32_t>;

// The native engine, recording the streams of every shared decode step.
class RecordingBackend : public engines::native::NativeTextBackend {
public:
    base::Result<std::vector<std::optional<std::uint32_t>>> nextTogether(
        model_registry::LoadedModel& entry, std::span<scheduler::TokenStream* const> streams) override {
        {
            std::lock_guard lock(mutex);
            for (scheduler::TokenStream* stream : streams) {
                EXPECT_TRUE(stream->batchable());
                rode.insert(stream);
            }
            groups.push_back(streams.size());
        }
        return NativeTextBackend::nextTogether(entry, streams);
    }
    std::mutex mutex;
    std::vector<std::size_t> groups;
    std::set<const scheduler::TokenStream*> rode;  // every stream of a shared step
};

class NativeServing : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::writeDenseModel(dir_.path() / "llama", fixtures::tinyLlamaSpec());
        fixtures::writeDenseModel(dir_.path() / "llama64", fixtures::tinyHeadDim64Model(4));
        // The accept-all walk without its end-of-turn token goes round for good.
        fixtures::DenseModelSpec walk = fixtures::acceptAllTrunkSpec();
        walk.head_walk.pop_back();
        fixtures::writeDenseModel(dir_.path() / "acceptall", walk);
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
        std::lock_guard lock(registry_->mutex);
        ASSERT_TRUE(registry_->registerStubWithArch("tiny", (dir_.path() / "llama").string(), std::nullopt, "llama"));
        ASSERT_TRUE(
            registry_->registerStubWithArch("tiny64", (dir_.path() / "llama64").string(), std::nullopt, "llama"));
        ASSERT_TRUE(registry_->registerStubWithArch("acceptall", (dir_.path() / "acceptall").string(), std::nullopt,
                                                    "llama"));
        for (const fixtures::HybridModelSpec& hybrid : {fixtures::tinyLfm2Spec(), fixtures::tinyNemotronHSpec()}) {
            fixtures::writeHybridModel(dir_.path() / hybrid.model_type, hybrid);
            ASSERT_TRUE(registry_->registerStubWithArch(hybrid.model_type, (dir_.path() / hybrid.model_type).string(),
                                                        std::nullopt, hybrid.model_type));
        }
        fixtures::writeBertModelFolder(dir_.path() / "bert");
        ASSERT_TRUE(registry_->registerStubWithArch("bert", (dir_.path() / "bert").string(), std::nullopt, "bert"));
    }
    void TearDown() override {
        if (entry_) scheduler::Scheduler::release(*registry_, entry_);
        scheduler_.reset();
    }

    void start(std::uint32_t maxConcurrent, const char* model = "tiny") {
        scheduler::Config config;
        config.registry = registry_.get();
        config.maxConcurrent = maxConcurrent;
        config.engines = {backend_};
        config.skipMemPreflight = true;
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}));
        auto entry = scheduler_->ensureLoaded(model);
        ASSERT_TRUE(entry) << entry.error().name;
        entry_ = *entry;
    }

    scheduler::Slot* submit(const Tokens& prompt, std::uint32_t maxTokens, std::uint32_t logprobs = 0) {
        scheduler::SubmitRequest request;
        request.entry = entry_;
        request.promptTokens = prompt;
        request.maxTokens = maxTokens;
        request.topLogprobs = logprobs;
        auto slot = scheduler_->submit(request);
        EXPECT_TRUE(slot) << slot.error().name;
        return *slot;
    }

    Tokens drain(scheduler::Slot* slot) {
        Tokens tokens;
        for (;;) {
            scheduler::WaitResult r = slot->waitNextTimeout();
            if (r.kind == scheduler::WaitResult::Kind::token) tokens.push_back(r.token);
            else if (r.kind != scheduler::WaitResult::Kind::idle) break;
        }
        scheduler_->complete(slot);
        return tokens;
    }

    scheduler::Slot* submit(const scheduler::SubmitRequest& request) {
        scheduler::SubmitRequest r = request;
        r.entry = entry_;
        auto slot = scheduler_->submit(r);
        EXPECT_TRUE(slot) << slot.error().name;
        return *slot;
    }

    fixtures::TempDir dir_;
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
};

const std::vector<Tokens> kPrompts = {{72, 101, 108, 108, 111}, {40, 41}, {100, 33, 64, 90, 91, 92, 93}};

TEST_F(NativeServing, ConcurrentGreedyRequestsMatchEachAlone) {
    start(3);
    std::vector<Tokens> alone;
    for (const Tokens& p : kPrompts) alone.push_back(drain(submit(p, 12)));
    for (const Tokens& t : alone) EXPECT_EQ(t.size(), 12u);

    std::vector<scheduler::Slot*> slots;
    for (const Tokens& p : kPrompts) slots.push_back(submit(p, 12));
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(drain(slots[i]), alone[i]) << i;
}

// Slots decoding side by side share one forward pass per tick and get, token
// for token, what each gets alone: greedy and seeded sampled ones, with
// penalties, over dense and 4-bit KV caches (one read in place, as its own
// steps read it); a log-probability slot steps alone beside them.
TEST_F(NativeServing, SharedDecodeStepsGiveWhatEachSlotGivesAlone) {
    start(8, "tiny64");
    auto request = [](const Tokens& prompt) {
        scheduler::SubmitRequest r;
        r.promptTokens = prompt;
        r.maxTokens = 24;
        return r;
    };
    std::vector<Tokens> prompts = {{72, 101, 108, 108, 111}, {40, 41}, {100, 33, 64, 90, 91, 92, 93}};
    Tokens long_prompt;
    for (std::uint32_t i = 0; i < 300; ++i) long_prompt.push_back(30 + (i * 7) % 90);
    prompts.push_back(long_prompt);
    std::vector<scheduler::SubmitRequest> requests;
    for (const Tokens& p : prompts) requests.push_back(request(p));
    scheduler::SubmitRequest four_bit = request(prompts[0]);
    four_bit.kv.quant = kv_quant::Options{64, kv_quant::Scheme::affine, 4};
    requests.push_back(four_bit);
    // Past the in-place reader's least cached length, read in place.
    Tokens longer_prompt;
    for (std::uint32_t i = 0; i < 1100; ++i) longer_prompt.push_back(30 + (i * 7) % 90);
    scheduler::SubmitRequest in_place = request(longer_prompt);
    in_place.kv.quant = kv_quant::Options{64, kv_quant::Scheme::affine, 4};
    in_place.kv.fused = true;
    requests.push_back(in_place);
    scheduler::SubmitRequest sampled = request(prompts[1]);
    sampled.sampling.temperature = 0.9f;
    sampled.sampling.topP = 0.95f;
    sampled.sampling.seed = 7;
    requests.push_back(sampled);
    scheduler::SubmitRequest penalised = sampled;
    penalised.promptTokens = prompts[2];
    penalised.sampling.seed = 11;
    penalised.sampling.repeatPenalty = 1.3f;
    penalised.sampling.presencePenalty = 0.5f;
    requests.push_back(penalised);
    scheduler::SubmitRequest logprobs = request(prompts[3]);
    logprobs.topLogprobs = 2;
    requests.push_back(logprobs);

    std::vector<Tokens> alone;
    for (const auto& r : requests) alone.push_back(drain(submit(r)));
    {
        std::lock_guard lock(backend_->mutex);
        EXPECT_TRUE(backend_->groups.empty());
    }
    std::vector<scheduler::Slot*> slots;
    for (const auto& r : requests) slots.push_back(submit(r));
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(drain(slots[i]), alone[i]) << i;
        EXPECT_GE(alone[i].size(), 8u) << i;
    }
    std::lock_guard lock(backend_->mutex);
    ASSERT_FALSE(backend_->groups.empty());
    EXPECT_GE(*std::max_element(backend_->groups.begin(), backend_->groups.end()), 2u);
    // Every slot but the log-probability one rode a shared step, the 4-bit
    // ones among them.
    EXPECT_EQ(backend_->rode.size(), requests.size() - 1);
}

// The server's default plan (prompt lookup on) for a prompt that repeats
// itself enough to pass the repetition gate.
speculation::Plan defaultPlan(const RecordingBackend& backend, const model_registry::LoadedModel& entry,
                              const Tokens& prompt) {
    speculation::Ask ask;
    ask.server.promptLookup = true;
    ask.promptLookup = true;
    ask.logGateScore = false;
    return backend.planSpeculation(entry, ask, prompt);
}

// Sixteen greedy requests of the default configuration served at once all
// take the shared decode step and give, token for token, what each gives
// alone (with prompt lookup armed).
TEST_F(NativeServing, DefaultRequestsServedTogetherShareTheDecodeStep) {
    start(16, "tiny64");
    std::vector<Tokens> prompts(16);
    std::vector<scheduler::SubmitRequest> requests;
    for (std::uint32_t i = 0; i < 16; ++i) {
        for (std::uint32_t k = 0; k < 3; ++k) prompts[i].insert(prompts[i].end(), {40 + i, 70 + i, 90 - i});
        scheduler::SubmitRequest r;
        r.promptTokens = prompts[i];
        r.maxTokens = 24;
        r.speculation = defaultPlan(*backend_, *entry_, prompts[i]);
        ASSERT_EQ(r.speculation.mode, speculation::Mode::promptLookup) << i;
        requests.push_back(std::move(r));
    }
    std::vector<Tokens> alone;
    for (const auto& r : requests) alone.push_back(drain(submit(r)));
    {
        std::lock_guard lock(backend_->mutex);
        EXPECT_TRUE(backend_->groups.empty());
    }
    std::vector<scheduler::Slot*> slots;
    for (const auto& r : requests) slots.push_back(submit(r));
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(drain(slots[i]), alone[i]) << i;
        EXPECT_FALSE(alone[i].empty()) << i;
    }
    std::lock_guard lock(backend_->mutex);
    EXPECT_EQ(backend_->rode.size(), 16u);
    EXPECT_GE(*std::max_element(backend_->groups.begin(), backend_->groups.end()), 8u);
}

// A prompt-lookup stream takes the shared step while its yield gate has it
// parked and steps alone again when it looks at the text and drafts: on the
// accept-all trunk from a line feed it is parked after 8 plain steps, shares
// 31 steps, and re-arms at its 32nd parked step. Both streams give what they
// give alone.
TEST_F(NativeServing, ParkedPromptLookupRejoinsTheSharedStep) {
    start(2, "acceptall");
    const Tokens lookupPrompt = {10};
    const Tokens plainPrompt = {40, 41};
    const scheduler::SamplingOptions greedy;
    auto open = [&](const Tokens& prompt, speculation::Plan plan) {
        scheduler::StreamRequest request;
        request.sampling = &greedy;
        request.promptTokens = prompt;
        request.maxTokens = 80;
        request.speculation = plan;
        auto stream = backend_->startStream(*entry_, request);
        EXPECT_TRUE(stream) << stream.error().name;
        return std::move(*stream);
    };
    const speculation::Plan lookup{.mode = speculation::Mode::promptLookup, .draftLength = 5, .keyLength = 3};
    // One step of a stream alone, as the scheduler takes it; false once it has ended.
    auto stepAlone = [](scheduler::TokenStream& stream) {
        if (stream.stepsInBlocks()) {
            auto block = stream.nextBlock();
            EXPECT_TRUE(block) << block.error().name;
            return block && block->has_value();
        }
        auto token = stream.next();
        EXPECT_TRUE(token) << token.error().name;
        return token && token->has_value();
    };
    auto alone = [&](const Tokens& prompt, speculation::Plan plan) {
        auto stream = open(prompt, plan);
        while (stepAlone(*stream)) {
        }
        const auto tokens = stream->generatedTokens();
        return Tokens(tokens.begin(), tokens.end());
    };
    const Tokens lookupAlone = alone(lookupPrompt, lookup);
    const Tokens plainAlone = alone(plainPrompt, {});
    ASSERT_EQ(lookupAlone.size(), 80u);

    auto drafting = open(lookupPrompt, lookup);
    auto plain = open(plainPrompt, {});
    std::vector<bool> shared;  // per step of the lookup stream: taken in the shared step
    bool lookupLive = true;
    bool plainLive = true;
    while (lookupLive || plainLive) {
        if (lookupLive && plainLive && drafting->batchable()) {
            scheduler::TokenStream* both[] = {drafting.get(), plain.get()};
            auto tokens = backend_->nextTogether(*entry_, both);
            ASSERT_TRUE(tokens) << tokens.error().name;
            lookupLive = (*tokens)[0].has_value();
            plainLive = (*tokens)[1].has_value();
            shared.push_back(true);
            continue;
        }
        if (lookupLive) {
            lookupLive = stepAlone(*drafting);
            shared.push_back(false);
        }
        if (plainLive) plainLive = stepAlone(*plain);
    }
    EXPECT_EQ(Tokens(drafting->generatedTokens().begin(), drafting->generatedTokens().end()), lookupAlone);
    EXPECT_EQ(Tokens(plain->generatedTokens().begin(), plain->generatedTokens().end()), plainAlone);
    ASSERT_GT(shared.size(), 41u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(shared[i], i >= 8 && i < 39) << i;
    EXPECT_FALSE(std::any_of(shared.begin() + 39, shared.end(), [](bool s) { return s; }));
}

// Admitted beside other slots of its model, a batchable request leaves prompt
// lookup out of its plan; alone, or when it cannot share the step (log
// probabilities), it keeps it.
TEST_F(NativeServing, PromptLookupIsLeftOutBesideOtherSlots) {
    start(4, "acceptall");
    const speculation::Plan lookup{.mode = speculation::Mode::promptLookup, .draftLength = 5, .keyLength = 3};
    auto open = [&](bool besideOthers, std::uint32_t logprobs) {
        scheduler::StreamRequest request;
        const Tokens prompt = {10};
        request.promptTokens = prompt;
        request.maxTokens = 4;
        request.topLogprobs = logprobs;
        request.speculation = lookup;
        request.sharesModel = besideOthers;
        auto stream = backend_->startStream(*entry_, request);
        EXPECT_TRUE(stream) << stream.error().name;
        return (*stream)->stepsInBlocks();
    };
    EXPECT_TRUE(open(false, 0));
    EXPECT_FALSE(open(true, 0));
    EXPECT_TRUE(open(true, 2));
}

// Each slot of a hybrid model carries its own recurrent state: requests
// decoded side by side give what each gives alone.
TEST_F(NativeServing, HybridSlotsKeepTheirOwnState) {
    for (const char* model : {"lfm2", "nemotron_h"}) {
        SCOPED_TRACE(model);
        start(3, model);
        std::vector<Tokens> alone;
        for (const Tokens& p : kPrompts) alone.push_back(drain(submit(p, 12)));
        std::vector<scheduler::Slot*> slots;
        for (const Tokens& p : kPrompts) slots.push_back(submit(p, 12));
        for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(drain(slots[i]), alone[i]) << i;
        // Different prompts lead somewhere different, so a shared state would show.
        EXPECT_NE(alone[0], alone[1]);
        scheduler::Scheduler::release(*registry_, entry_);
        entry_ = nullptr;
        scheduler_.reset();
    }
}

// The loader's switches: the forward is compiled only for exactly "1"; the
// micro-benchmark runs at load and leaves requests what a plain load gives.
TEST_F(NativeServing, LoadSwitchesCompileAndBenchTheForward) {
    start(1);
    const Tokens plain = drain(submit(kPrompts[0], 8));
    struct Case {
        const char* variable;
        const char* value;
        const char* line;  // logged at load, or null
    };
    const Case cases[] = {
        {"VANTOR_COMPILE_FORWARD", "1", "Forward pass compiled (Metal kernel fusion enabled)\n"},
        {"VANTOR_COMPILE_FORWARD", "true", nullptr},
        {"VANTOR_COMPILE_FORWARD", "1x", nullptr},
        {"VANTOR_DECODE_FWD_UBENCH", "2", "[fwd-ubench] done\n"},
    };
    for (const Case& c : cases) {
        scheduler::Scheduler::release(*registry_, entry_);
        entry_ = nullptr;
        scheduler_.reset();
        const base::ScopedSwitches on(fixtures::switchesWith(c.variable, c.value));
        testing::internal::CaptureStderr();
        start(1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Forward pass compiled") != std::string::npos,
                  std::string_view(c.variable) == "VANTOR_COMPILE_FORWARD" && c.line)
            << c.value << log;
        if (c.line) EXPECT_NE(log.find(c.line), std::string::npos) << c.value << log;
        EXPECT_EQ(drain(submit(kPrompts[0], 8)), plain) << c.variable << "=" << c.value;
    }
}

TEST_F(NativeServing, SlotsCarryLogprobsAndFinishReasons) {
    start(1);
    scheduler::Slot* slot = submit(kPrompts[0], 3, 2);
    Tokens tokens;
    std::size_t withLogprobs = 0;
    for (;;) {
        scheduler::WaitResult r = slot->waitNextTimeout();
        if (r.kind == scheduler::WaitResult::Kind::token) {
            tokens.push_back(r.token);
        } else if (r.kind != scheduler::WaitResult::Kind::idle) {
            break;
        }
    }
    const scheduler::SlotOutcome outcome = slot->outcome();
    EXPECT_EQ(outcome.finishReason, "length");
    EXPECT_EQ(outcome.generatedCount, 3u);
    EXPECT_EQ(outcome.promptTokensProcessed, kPrompts[0].size());
    const auto entries = slot->takeLogprobs();
    withLogprobs = entries.size();
    for (const auto& e : entries) EXPECT_EQ(e.alternatives.size(), 2u);
    EXPECT_EQ(withLogprobs, 3u);
    scheduler_->complete(slot);
    EXPECT_EQ(tokens.size(), 3u);
}

TEST_F(NativeServing, SchemaConstrainedRequestsFollowTheSchema) {
    start(2);
    // No stop ids in the request: the model's end-of-sequence ids end the reply.
    std::vector<scheduler::Slot*> slots;
    for (std::uint64_t seed : {1u, 2u}) {
        scheduler::SubmitRequest request;
        request.entry = entry_;
        request.promptTokens = kPrompts[0];
        request.maxTokens = 400;
        // A near-flat distribution walks every path the schema allows.
        request.sampling.temperature = 20.0f;
        request.sampling.seed = seed;
        request.sampling.schema = R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})";
        auto slot = scheduler_->submit(request);
        ASSERT_TRUE(slot);
        slots.push_back(*slot);
    }
    for (scheduler::Slot* slot : slots) {
        const std::string text = entry_->tokenizer->decode(drain(slot));
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_TRUE(parsed.at("ok").is_boolean()) << text;
    }
}

TEST_F(NativeServing, EmbeddingsRunOnTheInferenceThread) {
    start(1, "bert");
    const std::vector<Tokens> inputs = {{5, 6, 7}, {8}, {9, 10, 11, 12}};
    auto vectors = scheduler_->computeEmbeddings(entry_, inputs);
    ASSERT_TRUE(vectors) << vectors.error().name << " " << vectors.error().detail;

    auto config = model::parseConfig((dir_.path() / "bert").string());
    auto weights = model::loadWeightsOpt((dir_.path() / "bert").string(), false);
    ASSERT_TRUE(config && weights);
    auto direct = transformer::initBertTransformer(*config, *weights);
    ASSERT_TRUE(direct);
    auto expected = generate::computeEmbeddingsBatch(*direct, inputs);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*vectors, *expected);

    auto empty = scheduler_->computeEmbeddings(entry_, std::vector<Tokens>{{}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "EmbedFailed");
    EXPECT_EQ(empty.error().detail, "EmptyInput");

    // An encoder cannot generate: the slot ends with the engine's error.
    scheduler::Slot* slot = submit({5, 6}, 4);
    EXPECT_TRUE(drain(slot).empty());
}

}  // namespace native_backend_test
