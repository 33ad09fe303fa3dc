// The DSpark step over scripted DeepSeek-V4 draft stages: which requests get
// it, what a round keeps and emits, and how the step drives the stages.
#include "generate/dspark_step.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/switches.h"
#include "constrained/json_grammar.h"
#include "fixtures/output_capture.h"
#include "generate/generator.h"
#include "constrained/schema_constraint.h"
#include "generate/speculation_plan.h"
#include "mx/ops.h"

namespace dspark_step_test {

constexpr int kVocab = 16;
constexpr std::uint32_t kFirst = 5;  // the token the prefill's logits pick

std::vector<float> oneHotRow(std::uint32_t best, float high = 10.0f) {
    std::vector<float> row(kVocab, 0.0f);
    row[best] = high;
    return row;
}

// The DeepSeek-V4 model as the generator sees it: its prefill picks kFirst.
class Dsv4Model : public generate::ForwardModel {
public:
    Dsv4Model() { config_.model_type = "deepseek_v4"; }
    base::Result<mx::array> forward(const mx::array& tokens) override {
        const int L = tokens.shape(1);
        std::vector<float> all;
        for (int i = 0; i < L; ++i) {
            auto row = oneHotRow(kFirst);
            all.insert(all.end(), row.begin(), row.end());
        }
        return mx::array(all, {1, L, kVocab});
    }
    std::vector<mx::array> stateArrays() const override { return {}; }
    const model::ModelConfig& config() const override { return config_; }
    void setPosition(std::uint64_t p) override { position = p; }

    std::uint64_t position = 0;

private:
    model::ModelConfig config_;
};

struct CountedSnapshot : generate::DsparkSnapshot {
    explicit CountedSnapshot(int& freed) : freed_(freed) {}
    ~CountedSnapshot() override { ++freed_; }
    int& freed_;
};

// Draft stages that draft and verify from scripts, one entry per round.
class ScriptedStages : public generate::DsparkStages {
public:
    struct Round {
        std::vector<std::uint32_t> drafts;
        std::vector<std::vector<float>> verifyRows;  // n + 1 rows
    };
    std::deque<Round> rounds;
    std::uint32_t stages = 2;
    bool profile = false;
    std::uint64_t committed = 40;  // the prompt's tokens
    struct Finished {
        std::uint32_t kept, next;
    };
    std::vector<Finished> finished;
    int observed = 0, stamped = 0, snapshotsFreed = 0;

    std::uint32_t draftStageCount() const override { return stages; }
    std::uint32_t blockSize() const override { return 4; }
    std::uint32_t vocabSize() const override { return kVocab; }
    std::uint64_t position() const override { return committed; }
    bool profiling() const override { return profile; }

    base::Result<generate::DsparkDraft> draft(std::uint32_t pending) override {
        generate::DsparkDraft d;
        d.tokens = {pending};
        d.tokens.insert(d.tokens.end(), rounds.front().drafts.begin(), rounds.front().drafts.end());
        for (std::size_t i = 0; i < rounds.front().drafts.size(); ++i) {
            d.scores.push_back(1.5f);
            d.confidence.push_back(0.25f);
        }
        return d;
    }
    base::Result<generate::DsparkBegin> beginWith(std::uint32_t, const generate::DsparkDraft& d) override {
        Round round = std::move(rounds.front());
        rounds.pop_front();
        std::vector<float> all;
        for (const auto& row : round.verifyRows) all.insert(all.end(), row.begin(), row.end());
        generate::DsparkBegin b;
        b.verifyLogits = mx::array(all, {static_cast<int>(round.verifyRows.size()), kVocab});
        b.drafts = static_cast<std::uint32_t>(d.tokens.size() - 1);
        b.tokens = d.tokens;
        b.snapshot = std::make_unique<CountedSnapshot>(snapshotsFreed);
        b.profiled = profile;
        return b;
    }
    void stampVerifyEnd(generate::DsparkBegin&) override { ++stamped; }
    base::Result<generate::DsparkFinish> finish(generate::DsparkBegin b, std::uint32_t kept,
                                                std::uint32_t next) override {
        finished.push_back({kept, next});
        generate::DsparkFinish f;
        f.emitted.assign(b.tokens.begin(), b.tokens.begin() + kept + 1);
        f.next = next;
        f.accepted = kept;
        committed += kept + 1;
        return f;
    }
    void observe(const generate::DsparkRoundStats&) override { ++observed; }
};

generate::SamplingParams greedy() {
    generate::SamplingParams s;
    s.temperature = 0.0f;
    return s;
}

generate::SamplingParams nucleus() {
    generate::SamplingParams s;
    s.temperature = 0.7f;
    s.topP = 0.9f;
    return s;
}

struct DsparkRun {
    Dsv4Model model;
    ScriptedStages stages;
    std::optional<generate::Generator> gen;
    std::string log;

    void start(generate::SamplingParams sampling, std::uint32_t maxTokens = 64, bool asked = true) {
        // Prompt lookup asked for by name, as any speculative mode a DeepSeek-V4 request asks for.
        speculation::Ask ask;
        ask.promptLookup = asked;
        ask.promptLookupNamed = true;
        ask.schema = sampling.schema != nullptr;
        ask.penalties = sampling.hasPenalties();
        ask.greedy = sampling.temperature < 0.01f || sampling.topK == 1;
        const std::vector<std::uint32_t> prompt(40, 3);
        fixtures::OutputCapture err(2);
        generate::GenerateOptions options;
        options.speculation = generate::planSpeculation(ask, {.dspark = &stages}, prompt);
        options.drafts.dspark = &stages;
        auto made = generate::Generator::initWithOptions(model, nullptr, prompt, maxTokens, sampling, {}, options);
        log = err.finish();
        ASSERT_TRUE(made) << made.error().name;
        gen.emplace(std::move(*made));
    }
    generate::StepBlock step() {
        auto block = gen->nextBlock();
        EXPECT_TRUE(block && *block) << (block ? "ended" : block.error().name);
        return block && *block ? **block : generate::StepBlock{};
    }
};

TEST(DsparkChoice, WhichRequestsGetTheDraftStages) {
    generate::SamplingParams penalised = greedy(), topOne = nucleus();
    penalised.repetitionPenalty = 1.1f;
    topOne.topP = 1.0f;
    topOne.topK = 1;
    struct Case {
        const char* what;
        generate::SamplingParams sampling;
        bool stochOn, dsparkOn;
        std::uint32_t stages;
        bool asked;
        const char* line;  // empty: no line
        bool speculates;
    };
    const char* kGreedy = "  spec=dspark (deepseek_v4 native draft stages, block=4)\n";
    const char* kStochastic = "  spec=dspark (stochastic; deepseek_v4 native draft stages, block=4)\n";
    const char* kSerial = "  spec=disabled (deepseek_v4 serves serial-only)\n";
    for (const Case& c : {Case{"greedy", greedy(), true, true, 2, true, kGreedy, true},
                          Case{"top-k 1", topOne, true, true, 2, true, kGreedy, true},
                          Case{"repetition penalty 1.1", penalised, true, true, 2, true, kSerial, false},
                          Case{"top-p 0.9", nucleus(), true, true, 2, true, kStochastic, true},
                          Case{"top-p 0.9, stochastic off", nucleus(), false, true, 2, true, kSerial, false},
                          Case{"DSpark switched off", greedy(), true, false, 2, true, kSerial, false},
                          Case{"no draft stages", greedy(), true, true, 0, true, kSerial, false},
                          Case{"nothing asked for", greedy(), true, true, 2, false, "", false}}) {
        base::Switches s = base::switches();
        s.dsv4_dspark = c.dsparkOn ? std::nullopt : std::optional<std::string>("0");
        s.dsv4_dspark_stoch = c.stochOn;
        base::ScopedSwitches scoped(s);
        DsparkRun run;
        run.stages.stages = c.stages;
        run.start(c.sampling, 64, c.asked);
        EXPECT_EQ(run.gen->speculates(), c.speculates) << c.what;
        if (*c.line) EXPECT_NE(run.log.find(c.line), std::string::npos) << c.what << ": " << run.log;
        else EXPECT_EQ(run.log.find("spec="), std::string::npos) << c.what;
    }
    // --dspark allows the stages whatever the environment says.
    base::Switches off = base::switches();
    off.dsv4_dspark = "0";
    base::ScopedSwitches scoped(off);
    base::settings::Settings forced;
    forced.dspark = true;
    base::settings::install(forced);
    DsparkRun run;
    run.start(greedy());
    EXPECT_TRUE(run.gen->speculates());
    base::settings::install({});
}

// Prompt lookup switched on for the server and a prompt that never repeats
// itself: the repetition gate that would turn prompt lookup off leaves a
// DeepSeek-V4 request its draft stages.
TEST(DsparkChoice, TheRepetitionGateLeavesTheDraftStages) {
    ScriptedStages stages;
    speculation::Ask ask;
    ask.promptLookup = true;
    ask.greedy = true;
    std::vector<std::uint32_t> prompt;
    for (std::uint32_t i = 0; i < 40; ++i) prompt.push_back(i);
    fixtures::OutputCapture err(2);
    const speculation::Plan plan = generate::planSpeculation(ask, {.dspark = &stages}, prompt);
    const std::string log = err.finish();
    EXPECT_EQ(plan.mode, speculation::Mode::dspark) << log;
    EXPECT_EQ(log.find("pld=disabled"), std::string::npos) << log;
}

TEST(DsparkChoice, StochasticSwitchRule) {
    // On unless the value begins with "0"; an empty value is on.
    for (auto [value, on] : {std::pair{"", true}, std::pair{"1", true}, std::pair{"0", false}, std::pair{"off", true},
                             std::pair{"00", false}}) {
        const base::Switches s = base::readSwitches([value = value](const char* name) {
            return std::string_view(name) == "VANTOR_DSV4_DSPARK_STOCH" ? value : nullptr;
        });
        EXPECT_EQ(s.dsv4_dspark_stoch, on) << "'" << value << "'";
    }
}

TEST(DsparkRound, AllDraftsMatch) {
    DsparkRun run;
    run.stages.rounds.push_back({{7, 8, 9}, {oneHotRow(7), oneHotRow(8), oneHotRow(9), oneHotRow(11)}});
    run.start(greedy());
    const generate::StepBlock block = run.step();
    EXPECT_EQ(block.tokens, (std::vector<std::uint32_t>{kFirst, 7, 8, 9}));
    EXPECT_EQ(block.accepted, 3u);
    EXPECT_EQ(run.gen->lastToken, 11u);  // the arg-max of the last row
    EXPECT_EQ(run.gen->outputTokens, block.tokens);
    EXPECT_EQ(run.gen->generatedCount, 4u);
    EXPECT_EQ(run.gen->speculation.dsparkRounds, 1u);
    EXPECT_EQ(run.gen->speculation.dsparkAccepted, 3u);
    EXPECT_EQ(run.model.position, 44u);  // the generator's position follows the stages'
    EXPECT_EQ(run.stages.snapshotsFreed, 1);
    EXPECT_EQ(run.stages.observed, 0);  // greedy rounds reach the profiler only while it profiles
}

TEST(DsparkRound, FirstDraftWrongEmitsThePendingTokenOnly) {
    DsparkRun run;
    run.stages.rounds.push_back({{7, 8}, {oneHotRow(12), oneHotRow(8), oneHotRow(9)}});
    run.stages.rounds.push_back({{1}, {oneHotRow(1), oneHotRow(2)}});
    run.start(greedy());
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{kFirst}));
    EXPECT_EQ(run.stages.finished.back().kept, 0u);
    EXPECT_EQ(run.gen->lastToken, 12u);  // the arg-max of row 0
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{12, 1}));
}

TEST(DsparkRound, OneTokenOfBudgetKeepsNoDraft) {
    DsparkRun run;
    run.stages.rounds.push_back({{7, 8, 9}, {oneHotRow(7), oneHotRow(8), oneHotRow(9), oneHotRow(11)}});
    run.start(greedy(), 1);
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{kFirst}));
    EXPECT_EQ(run.stages.finished.back().kept, 0u);
    EXPECT_EQ(run.stages.finished.back().next, 7u);
}

TEST(DsparkRound, GreedyVerificationLeavesSuppressedTokensOut) {
    DsparkRun run;
    // Row 0's highest logit is the suppressed id 7: the draft 7 is refused
    // and the next token is the best id left, 9.
    std::vector<float> row0 = oneHotRow(7);
    row0[9] = 5.0f;
    run.stages.rounds.push_back({{7}, {row0, oneHotRow(2)}});
    generate::SamplingParams sampling = greedy();
    std::vector<std::uint8_t> mask(kVocab, 0);
    mask[7] = 1;
    sampling.suppressMask = mx::astype(mx::array(std::vector<std::int32_t>(mask.begin(), mask.end()), {kVocab}), mx::bool_);
    sampling.hasSuppressMask = true;
    run.start(sampling);
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{kFirst}));
    EXPECT_EQ(run.gen->lastToken, 9u);
}

TEST(DsparkRound, SampledRoundWithoutDrafts) {
    DsparkRun run;
    run.stages.rounds.push_back({{}, {oneHotRow(6, 40.0f)}});
    run.start(nucleus());
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{kFirst}));
    EXPECT_EQ(run.stages.finished.back().kept, 0u);
    EXPECT_EQ(run.gen->lastToken, 6u);  // drawn from row 0, all of whose mass is on 6
    EXPECT_EQ(run.stages.observed, 1);  // sampled rounds always reach the profiler
}

TEST(DsparkRound, SampledRoundKeepsCertainDrafts) {
    DsparkRun run;
    // Top-p keeps only each row's best id: drafts equal to it are always kept.
    run.stages.rounds.push_back({{7, 8}, {oneHotRow(7, 40.0f), oneHotRow(8, 40.0f), oneHotRow(3, 40.0f)}});
    run.start(nucleus());
    EXPECT_EQ(run.step().tokens, (std::vector<std::uint32_t>{kFirst, 7, 8}));
    EXPECT_EQ(run.gen->lastToken, 3u);
}

TEST(DsparkRound, ProfilingStampsAndObservesAndTraceLogs) {
    base::Switches s = base::switches();
    s.dspark_trace = true;
    base::ScopedSwitches scoped(s);
    DsparkRun run;
    run.stages.profile = true;
    run.stages.rounds.push_back({{7, 8}, {oneHotRow(7), oneHotRow(2), oneHotRow(3)}});
    run.start(greedy());
    fixtures::OutputCapture err(2);
    run.step();
    const std::string log = err.finish();
    EXPECT_EQ(run.stages.stamped, 1);
    EXPECT_EQ(run.stages.observed, 1);
    EXPECT_NE(log.find("[dspark-trace] n=40 t1=5 draft={ 7, 8 } verify_am={ 7, 2 } accepted=1 next=2 "
                       "conf={ 0.25, 0.25 } nan(verify)=0/48 nan(draft)=0/2\n"),
              std::string::npos) << log;
}

TEST(DsparkRound, SchemaOrLogprobsAreRefusedWhileDsparkIsOn) {
    DsparkRun run;
    run.stages.rounds.push_back({{7}, {oneHotRow(7), oneHotRow(2)}});
    run.start(greedy());
    run.gen->logprobCount = 2;
    auto refused = run.gen->nextBlock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "SpecDecodeUnsupported");
    EXPECT_TRUE(run.stages.finished.empty());
}

TEST(DsparkRound, WithoutDsparkTheStepIsPlainEvenWithASchema) {
    std::vector<std::string> vocab;
    for (int i = 0; i < kVocab; ++i) vocab.push_back(i < 10 ? std::to_string(i) : std::string(1, static_cast<char>('a' + i - 10)));
    auto table = constrained::TokenTable::build(vocab, {0});
    auto schema =
        constrained::SchemaConstraint::initFromValue(nlohmann::ordered_json::parse(R"({"type":"integer"})"), table);
    ASSERT_TRUE(schema);
    generate::SamplingParams sampling = greedy();
    sampling.schema = schema->get();
    DsparkRun run;
    run.start(sampling, 3);
    EXPECT_FALSE(run.gen->speculates());
    for (int i = 0; i < 3; ++i) {
        auto block = run.gen->nextBlock();
        ASSERT_TRUE(block);
        if (!*block) break;
        EXPECT_EQ((*block)->tokens.size(), 1u);
    }
    EXPECT_TRUE(run.stages.finished.empty());
}

}  // namespace dspark_step_test
