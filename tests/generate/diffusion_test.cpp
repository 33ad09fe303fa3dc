// Block-diffusion decoding on the tiny diffusion_gemma fixture: the commit
// rule, canvas sizes against the budget, the cache while denoising, seeded
// reproducibility, the early stop, cancellation and the stream the scheduler
// steps.
#include "generate/diffusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "fixtures/moe_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "generate/diffusion_stream.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "mx/ops.h"
#include "scheduler/scheduler.h"

namespace diffusion_test {

// A written fixture folder loaded as the server loads it.
struct CanvasModel {
    // Members are destroyed in reverse order, so the model goes first, then the weights it was
    // built from, and the folder last.
    fixtures::TempDir dir;
    weight_map::WeightMap weights;
    transformer::Transformer model;

    // Stops at the first failing step and returns that step's error, so a test can check how a bad
    // spec is refused. The weight prefix is resolved from the config and the loaded weights before
    // init builds the transformer from both.
    static base::Result<std::unique_ptr<CanvasModel>> load(const fixtures::MoeModelSpec& desc) {
        auto out = std::make_unique<CanvasModel>();
        fixtures::writeMoeModel(out->dir.path(), desc);
        auto config = model::parseConfig(out->dir.path().string());
        if (!config) return std::unexpected(config.error());
        auto weights = model::loadWeightsOpt(out->dir.path().string(), false);
        if (!weights) return std::unexpected(weights.error());
        // The map moves into the heap object before init reads it. The model is then built from
        // the map that lives beside it, not from a local that dies on return.
        out->weights = std::move(*weights);
        model::resolveWeightPrefix(*config, out->weights);
        auto built = transformer::Transformer::init(*config, out->weights);
        if (!built) return std::unexpected(built.error());
        out->model = std::move(*built);
        return out;
    }
};

// One request's sequence state and runner.
struct Request {
    // A stand-by value, because the member needs a cache to start from. The constructor replaces
    // it with one sized to the model's own layer count.
    kv::KVCache cache = *kv::KVCache::initWithConfigAndHeadDim(8, {});
    std::vector<kv::HybridState> states;
    std::uint64_t position = 0;
    // Holds pointers to the cache, states and position of this same object. A copied or moved
    // Request would leave its context pointing into the old one, so the tests build each Request
    // in place.
    transformer::ForwardCtx ctx;
    std::optional<diffusion::Runner> runner;

    // Uses EXPECT because a constructor cannot return from an ASSERT. When init fails the runner
    // stays empty, and the failure message carries the error. Encoding the prompt is left to the
    // test, so it can look at the state before and after.
    Request(transformer::Transformer& model, const diffusion::Settings& settings) {
        cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
        ctx.cache = &cache;
        ctx.hybrid_states = &states;
        ctx.position = &position;
        auto made = diffusion::Runner::init(model, ctx, settings);
        EXPECT_TRUE(made) << made.error().describe();
        if (made) runner.emplace(std::move(*made));
    }
};

// Seven ids. The cache checks count from this length: 7 positions after the prompt, and 7 + 32 =
// 39 once one full block of 32 has been encoded.
const std::vector<std::uint32_t> kPrompt = {5, 17, 42, 99, 3, 61, 8};

// Applies `change` to a fresh copy of the tiny spec, so a test names just the fields that differ
// and leaves the fixture's defaults alone for the others.
fixtures::MoeModelSpec spec(auto change) {
    fixtures::MoeModelSpec d = fixtures::tinyDiffusionGemmaSpec();
    change(d);
    return d;
}

// Runs the commit rule on one row of shape {1, n} and copies the mask out as plain bools. The mask
// is made contiguous first because the copy walks the data pointer from end to end.
std::vector<bool> accepted(const std::vector<float>& entropy, float bound) {
    mx::array mask = diffusion::acceptMask(mx::array(entropy, {1, static_cast<int>(entropy.size())}), bound);
    mask = mx::contiguous(mask);
    // Arrays are lazy: the buffer holds nothing to read until eval has run.
    mask.eval();
    return std::vector<bool>(mask.data<bool>(), mask.data<bool>() + mask.size());
}

// A position is kept when the entropies of the positions more confident than it add up to no more
// than the bound. Its own entropy does not count, which is why the most confident one passes at
// bound 0.
TEST(DiffusionCommitRule, KeepsPositionsWhoseMoreConfidentEntropiesFitTheBound) {
    struct Case {
        std::vector<float> entropy;
        float bound;
        std::vector<bool> kept;
    };
    // Third case, in order of confidence: 0.01, 0.05, 0.2, 0.4. The sums before each are 0, 0.01,
    // 0.06 and 0.26, so with bound 0.1 the first three stay and 0.4 is dropped. The mask comes
    // back in the original position order, not in sorted order.
    const Case cases[] = {
        // Bound 0: the positions whose more confident entropies sum to 0.
        {{0.3f, 0.0f, 0.0f, 0.5f}, 0.0f, {true, true, true, false}},
        // The most confident position is always kept.
        {{0.5f, 0.7f}, 0.0f, {true, false}},
        {{0.2f, 0.05f, 0.4f, 0.01f}, 0.1f, {true, true, false, true}},
        {{0.2f, 0.05f, 0.4f, 0.01f}, 1.0f, {true, true, true, true}},
        // A negative bound keeps nothing.
        {{0.2f, 0.05f}, -1.0f, {false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(c.entropy, c.bound), c.kept) << "bound " << c.bound;
}

// Four equal logits give four probabilities of 1/4, whose entropy is ln 4, about 1.386. In the
// second row one logit leads by 50, so nearly the whole probability sits on it and the entropy is
// close to 0.
TEST(DiffusionCommitRule, EntropyOfEachRow) {
    const mx::array logits({0.0f, 0.0f, 0.0f, 0.0f, 50.0f, 0.0f, 0.0f, 0.0f}, {1, 2, 4});
    mx::array h = mx::contiguous(diffusion::rowEntropy(logits));
    h.eval();
    EXPECT_NEAR(h.data<float>()[0], std::log(4.0f), 1e-5);
    EXPECT_NEAR(h.data<float>()[1], 0.0f, 1e-5);
}

// Loads one model for the whole suite and gives each test its own Request, so tests share weights
// and config but no sequence state. A test that changes the config has to put it back.
class DiffusionRunner : public ::testing::Test {
protected:
    // A failed load returns here with model_ still null. On success the raw pointer takes over
    // ownership, and TearDownTestSuite deletes it; deleting null is harmless. A derived suite runs
    // this pair again for itself.
    static void SetUpTestSuite() {
        auto loaded = CanvasModel::load(fixtures::tinyDiffusionGemmaSpec());
        ASSERT_TRUE(loaded) << loaded.error().describe();
        model_ = loaded->release();
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    transformer::Transformer& model() { return model_->model; }

    // The first committed canvas of a fresh request.
    std::vector<std::uint32_t> firstCanvas(const diffusion::Settings& settings) {
        // A new Request per call means two calls have nothing in common but the model and the
        // settings, so equal canvases show that the settings alone fix the outcome.
        Request r(model(), settings);
        EXPECT_TRUE(r.runner->encodeTokens(kPrompt));
        auto canvas = r.runner->nextCanvas();
        EXPECT_TRUE(canvas && *canvas);
        return canvas && *canvas ? (*canvas)->tokens : std::vector<std::uint32_t>{};
    }

    static CanvasModel* model_;
};
CanvasModel* DiffusionRunner::model_ = nullptr;

// The length is min(C, max(budget, min(C, 64))). With C = 256 and budget 10 that is max(10, 64) =
// 64; with budget 100 it is 100; with C = 32 it is 32 either way. `generated` counts the whole
// canvas, even the part beyond the budget.
TEST_F(DiffusionRunner, CanvasLengthFollowsTheBudget) {
    struct Case {
        std::uint32_t canvas, budget;
        std::size_t length;
    };
    // A full canvas when the budget allows, never fewer than min(C, 64) positions.
    const Case cases[] = {{256, 10, 64}, {32, 10, 32}, {256, 100, 100}, {32, 100, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("canvas " + std::to_string(c.canvas) + ", budget " + std::to_string(c.budget));
        model().config.canvas_length = c.canvas;
        Request r(model(), {.budget = c.budget, .seed = 1});
        ASSERT_TRUE(r.runner->encodeTokens(kPrompt));
        auto canvas = r.runner->nextCanvas();
        ASSERT_TRUE(canvas && *canvas);
        EXPECT_EQ((*canvas)->tokens.size(), c.length);
        EXPECT_EQ(r.runner->generated, c.length);
    }
    // The model is shared, and other tests in this suite count on blocks of 32.
    model().config.canvas_length = 32;
}

TEST_F(DiffusionRunner, OnlyCommittedBlocksEnterTheCache) {
    for (int bits : {0, 4}) {
        SCOPED_TRACE(bits);
        auto q = bits == 0 ? nullptr : CanvasModel::load(spec([&](fixtures::MoeModelSpec& d) { d.quant_bits = bits; }))
                                           .value_or(nullptr);
        transformer::Transformer& m = q ? q->model : model();
        Request r(m, {.temperature = 0.7f, .budget = 40, .seed = 3});
        ASSERT_TRUE(r.runner->encodeTokens(kPrompt));
        // Puts the cache's overall offset first and then the length of each layer, so one
        // comparison also catches a layer that has drifted from the others.
        auto lengths = [&] {
            std::vector<std::uint64_t> out{r.cache.offset};
            for (const kv::KVEntry& e : r.cache.layers) out.push_back(e.len);
            return out;
        };
        const std::vector<std::uint64_t> prompt_only(4, kPrompt.size());
        EXPECT_EQ(lengths(), prompt_only);
        auto first = r.runner->nextCanvas();
        ASSERT_TRUE(first && *first) << (first ? "" : first.error().describe());
        // Denoising read the cache and did not grow it.
        EXPECT_EQ(lengths(), prompt_only);
        EXPECT_EQ((*first)->steps, 3u);
        // This call first encodes the 32 tokens of the first canvas, taking the cache from 7 to
        // 39, and then denoises the second. Of the budget of 40, 8 are left, yet the canvas still
        // has 32 positions, the minimum for this length.
        auto second = r.runner->nextCanvas();
        ASSERT_TRUE(second && *second);
        EXPECT_EQ(lengths(), std::vector<std::uint64_t>(4, kPrompt.size() + 32));
        // The budget is used up: nothing more is denoised or encoded.
        auto none = r.runner->nextCanvas();
        // A used-up budget is a success holding an empty optional, unlike a cancel, which is an
        // error. The second canvas is not encoded, since no later canvas would read it, so the
        // cache stays at 39.
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_EQ(lengths(), std::vector<std::uint64_t>(4, kPrompt.size() + 32));
        EXPECT_EQ(r.runner->canvases, 2u);
        EXPECT_EQ(r.runner->steps, 6u);
    }
}

TEST_F(DiffusionRunner, SeededAndGreedyRequestsRepeatTheirCanvases) {
    const std::vector<std::uint32_t> a = firstCanvas({.temperature = 0.8f, .budget = 32, .seed = 11});
    EXPECT_EQ(firstCanvas({.temperature = 0.8f, .budget = 32, .seed = 11}), a);
    EXPECT_NE(firstCanvas({.temperature = 0.8f, .budget = 32, .seed = 12}), a);
    // A greedy request needs no seed to repeat: its canvases start alike.
    const diffusion::Settings greedy{.budget = 32, .seed = std::nullopt};
    EXPECT_EQ(firstCanvas(greedy), firstCanvas(greedy));
}

TEST_F(DiffusionRunner, AStableConfidentPredictionStopsEarly) {
    auto echo = CanvasModel::load(spec([](fixtures::MoeModelSpec& d) {
        d.branch_norm = 0.02f;
        d.t_min = d.t_max = 0.02;
    }));
    ASSERT_TRUE(echo) << echo.error().describe();
    struct Case {
        transformer::Transformer* model;
        std::uint32_t steps;
    };
    // The echo model reads its canvas back with near-zero entropy, so the
    // second prediction repeats the first; the plain one stays unsure.
    for (const Case& c : {Case{&(*echo)->model, 2}, Case{&model(), 3}}) {
        SCOPED_TRACE(c.steps);
        Request r(*c.model, {.budget = 32, .seed = 5});
        ASSERT_TRUE(r.runner->encodeTokens(kPrompt));
        // The capture covers just the denoising call, so the line searched for below comes from
        // this canvas. In `steps=2/3` the first number is the steps taken and the second the
        // configured maximum.
        fixtures::OutputCapture capture(2);
        auto canvas = r.runner->nextCanvas();
        const std::string log = capture.finish();
        ASSERT_TRUE(canvas && *canvas);
        EXPECT_EQ((*canvas)->steps, c.steps);
        const std::string line = "[diffusion] canvas=1 len=32 steps=" + std::to_string(c.steps) + "/3 (tokens/forward=";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

// The runner keeps a pointer to the flag and reads it while it works, so the flag has to outlive
// the Request. A cancel is not sticky: once the flag is lowered, the same runner carries on.
TEST_F(DiffusionRunner, ACancelBetweenStepsCommitsNothing) {
    std::atomic<bool> cancel{false};
    Request r(model(), {.budget = 64, .seed = 2, .cancel = &cancel});
    ASSERT_TRUE(r.runner->encodeTokens(kPrompt));
    cancel = true;
    auto cancelled = r.runner->nextCanvas();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(r.runner->generated, 0u);
    EXPECT_EQ(r.runner->steps, 0u);
    // Nothing was committed, so the next canvas encodes nothing first.
    cancel = false;
    ASSERT_TRUE(r.runner->nextCanvas());
    // Still the prompt alone: the canvas just committed waits for the following call before it
    // enters the cache.
    EXPECT_EQ(r.cache.offset, kPrompt.size());
}

// Any value of VANTOR_DIFFUSION_TRACE, even an empty one, traces every step.
TEST_F(DiffusionRunner, TheTraceShowsEveryStep) {
    // Stays in force until the test ends, so it covers the building of the runner as well as its
    // steps.
    const base::ScopedSwitches traced(fixtures::switchesWith("VANTOR_DIFFUSION_TRACE", ""));
    Request r(model(), {.budget = 32, .seed = 4});
    fixtures::OutputCapture capture(2);
    ASSERT_TRUE(r.runner->encodeTokens(kPrompt));
    ASSERT_TRUE(r.runner->nextCanvas());
    const std::string log = capture.finish();
    for (const char* line : {"[diffusion-trace] step=1 mean_ent=", "[diffusion-trace] step=2 mean_ent=", "sc sig:",
                             "sc normed:", "sc signal:", "sc out:", "embed+sc:", "layer0 normed:", "layer0 attn_out:",
                             "after layer 0:", "after layer 1:", "tail residual:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Two steps refine the canvas; the third commits it.
    EXPECT_EQ(log.find("[diffusion-trace] step=3"), std::string::npos) << log;
}

// Loads its own model, as the load is meant to fail. The error's name gives the class of failure,
// while its detail and the log name the setting at fault.
TEST(DiffusionModel, ZeroDenoisingStepsAreRefusedAtLoad) {
    fixtures::OutputCapture capture(2);
    auto loaded = CanvasModel::load(spec([](fixtures::MoeModelSpec& d) { d.denoising_steps = 0; }));
    const std::string log = capture.finish();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().name, "InvalidConfig");
    EXPECT_NE(loaded.error().detail.find("max_denoising_steps"), std::string::npos) << loaded.error().detail;
    EXPECT_NE(log.find("\"max_denoising_steps\" is 0"), std::string::npos) << log;
}

class DiffusionStreamSteps : public DiffusionRunner {
protected:
    // Starts a stream over a fresh cache with a fixed seed, so two calls with the same budget
    // denoise the same canvas and can differ just in where they are cut. Returns null after a
    // failed start, which the EXPECT has already reported.
    std::unique_ptr<scheduler::TokenStream> start(std::uint32_t maxTokens, std::vector<std::uint32_t> stops,
                                                  const std::atomic<bool>* cancel = nullptr) {
        sampling_.seed = 21;
        sampling_.temperature = 0.5f;
        scheduler::StreamRequest request;
        request.sampling = &sampling_;
        request.maxTokens = maxTokens;
        request.cancel = cancel;
        auto stream = generate::startDiffusionStream(
            model(), *kv::KVCache::initWithConfigAndHeadDim(model().config.num_hidden_layers, {}), kPrompt, stops,
            request);
        EXPECT_TRUE(stream) << stream.error().describe();
        return stream ? std::move(*stream) : nullptr;
    }
    // The request holds a pointer to these options, so they live in the fixture and not in
    // start(), whose locals are gone when the stream is stepped.
    scheduler::SamplingOptions sampling_;
};

TEST_F(DiffusionStreamSteps, BlocksEndAtTheBudgetOrAStopId) {
    model().config.canvas_length = 256;
    fixtures::OutputCapture capture(2);
    auto budget = start(10, {});
    ASSERT_TRUE(budget && budget->stepsInBlocks());
    auto block = budget->nextBlock();
    const std::string log = capture.finish();
    // Put back before the block is checked, so a failed check on it does not leave the long canvas
    // to later tests.
    model().config.canvas_length = 32;
    ASSERT_TRUE(block && *block);
    // A canvas of 64 positions, of which the budget hands out 10.
    EXPECT_NE(log.find("[diffusion] canvas=1 len=64 steps=3/3"), std::string::npos) << log;
    EXPECT_EQ((*block)->size(), 10u);
    EXPECT_TRUE(budget->ended());
    EXPECT_EQ(budget->finishReason(), "length");
    EXPECT_EQ(budget->prefilledLength(), kPrompt.size());

    // The same request cut at the third token of that canvas.
    const std::vector<std::uint32_t> whole = **block;
    // The stop id must not occur earlier in the canvas, or the stream would end there. If the
    // tokens began 7, 9, 7, 4, index 2 repeats the 7 at index 0, so the cut moves on to index 3.
    std::size_t cut = 2;
    while (std::find(whole.begin(), whole.begin() + cut, whole[cut]) != whole.begin() + cut) ++cut;
    model().config.canvas_length = 256;
    auto stopped = start(10, {whole[cut]});
    auto part = stopped->nextBlock();
    model().config.canvas_length = 32;
    ASSERT_TRUE(part && *part);
    // The stop id itself is not handed out: the block ends just before it, and generatedTokens
    // counts the same `cut` tokens.
    EXPECT_EQ(**part, std::vector<std::uint32_t>(whole.begin(), whole.begin() + cut));
    EXPECT_TRUE(stopped->ended());
    EXPECT_EQ(stopped->finishReason(), "stop");
    EXPECT_EQ(stopped->generatedTokens().size(), cut);
}

// The flag is up before the stream starts, yet starting succeeds; the error comes from the first
// block. A cancelled stream does not count as ended, so the caller has to look at the error and
// not at ended().
TEST_F(DiffusionStreamSteps, ACancelledStepHandsOutNothing) {
    std::atomic<bool> cancel{true};
    auto stream = start(32, {}, &cancel);
    auto block = stream->nextBlock();
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().name, "Cancelled");
    EXPECT_TRUE(stream->generatedTokens().empty());
    EXPECT_FALSE(stream->ended());
}

}  // namespace diffusion_test
