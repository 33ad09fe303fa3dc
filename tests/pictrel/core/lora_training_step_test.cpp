// The LoRA training step on the tiny forward transformer: its pieces
// (packing, timestep forms, bell weighting), one eager step against the
// torch reference (losses, combined gradients, the clipped AdamW update),
// accumulation and its log lines, and the failures that change nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lora_gradients.h"
#include "core/lora_training_step.h"
#include "core/simple_lora_trainer.h"
#include "fixtures/temp_dir.h"
#include "flux2/latent_utils.h"
#include "lora_training_models.h"

namespace lora_training_step_test {

using lora_training_step::Mode;
using pictrel_test::ForwardFolder;
using resumable_adamw::ResumableAdamW;
using simple_lora_trainer::SimpleLoRATrainer;

// Relative bound for the comparisons with torch: losses scale it by their own size, and gradients
// and weights go through relativeError. The tests that compare two runs of the C++ code ask for
// bit equality or tighter bounds instead.
constexpr float kTolerance = 1e-4f;

// Takes an explicit key, so the values depend on shape and seed alone and not on how many random
// numbers were drawn before. Two Rigs therefore hold identical samples, which the tests comparing
// rigs or repeating a step rely on.
mx::array seededNormal(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// A trainer and a model with adapters (loraB non-zero, so that every matrix
// gets a gradient), frozen but for the adapters, and one 128 × 128 sample.
struct Rig {
    // The dtype reaches only the model; the sample arrays stay float32. The accumulation count
    // goes into the trainer's config, but whether a given call updates is decided by the flag
    // passed to step(), so a test has to keep the two in agreement.
    explicit Rig(bool dev = false, mx::Dtype dtype = mx::float32, std::int64_t accumulation = 2)
        : folder(dev), trainer(settings(accumulation), dev ? zedu2_config::Zedu2Model::dev
                                                           : zedu2_config::Zedu2Model::klein4B) {
        model = pictrel_test::loadAs(folder, dtype);
        // Rank 4 and alpha 8 repeat the values in settings(), and give the adapter scale 8 / 4 = 2
        // that the torch reference receives as "scale". The fixed key lets another test build a
        // second model with the same adapters.
        EXPECT_TRUE(lora_targets::applyLoRA(*model, 4, 8.0f, lora_targets::LoRATargetBlocks::all, mx::random::key(1)));
        pictrel_test::setLoraB(*model, "", 0.05f);
        // Freeze first, then release the adapters: in the other order the freeze would take the
        // adapters too, and trainable() would come back empty.
        model->freeze();
        lora_targets::unfreezeLoRAParameters(*model);
        // The key is the "WxH" text of the pixel size, and trainStep fails for a size that has no
        // entry. The counts must fit the sample: 24 is the length of the text embedding, and 128
        // pixels are 16 latent cells, or 8 tokens a side after 2 × 2 packing, hence the 8 × 8
        // reference grid.
        trainer.positionIdCache()["128x128"] = {latent_utils::generateTextPositionIDs(24),
                                                latent_utils::generateImagePositionIDs(128, 128),
                                                latent_utils::generateSingleReferenceImagePositionIDs(8, 8, 0)};
        // Needed before trainStep, which otherwise returns the error "Trainer not properly
        // initialized". prepareStepInputs works without it.
        trainer.installLossFunctions();
        trainer.setCurrentStep(1);
    }

    // Runs while the members are still being initialised, as an argument to the trainer's
    // constructor, so it may read only members declared before trainer. It uses out and nothing
    // else.
    simple_lora_config::SimpleLoRAConfig settings(std::int64_t accumulation) const {
        simple_lora_config::SimpleLoRAConfig c(out.path());
        c.rank = 4;
        c.alpha = 8.0f;
        c.dopMultiplier = 0.5f;
        c.gradientAccumulationSteps = accumulation;
        c.validationSeed = 11;
        return c;
    }

    // Runs one trainStep on the Rig's own sample and gradient store. With update false the
    // gradients are added to accumulated and the weights stay; with update true the cycle ends and
    // accumulated is emptied. The step number is not advanced, so calling it twice repeats the
    // same step unless the test sets a new number.
    base::Result<simple_lora_trainer::StepLosses> step(bool update, bool control = false, bool dop = true) {
        std::optional<mx::array> c;
        // The parameter hides the member of the same name, hence this->.
        if (control) c = this->control;
        std::optional<mx::array> p;
        if (dop) p = preservation;
        return trainer.trainStep(latent, embedding, p, c, 128, 128, *model, optimizer, accumulated, update);
    }

    // A snapshot by parameter path. The arrays are copied so that a later update of the model
    // cannot show through, and since only unfrozen parameters are listed, it holds just the
    // adapter matrices.
    std::map<std::string, mx::array> trainable() const {
        std::map<std::string, mx::array> out;
        for (auto& [path, p] : mx::nn::flatten(model->trainable_parameters())) out.emplace(path, mx::copy(p));
        return out;
    }

    // Members are initialised in declaration order: out must stand before trainer, whose settings
    // read its path, and folder before the model is loaded from it in the constructor body.
    fixtures::TempDir out;
    ForwardFolder folder;
    SimpleLoRATrainer trainer;
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> model;
    // eps 1e-3 keeps the first update (about lr · sign(g) for |g| ≫ eps)
    // a smooth function of the gradient, so that it compares within float32
    // tolerance.
    ResumableAdamW optimizer{1e-2f, {0.9f, 0.999f}, 1e-3f, 1e-2f};
    // The running sum of gradients between calls. It is empty before the first step and again
    // after an updating one.
    std::optional<mx::nn::Tree> accumulated;
    // 32 channels of 16 × 16 cells pack into 8 × 8 = 64 tokens of 32 × 4 = 128 values.
    mx::array latent = seededNormal({32, 16, 16}, 3);
    mx::array embedding = seededNormal({1, 24, 192}, 4);
    // Has no batch axis, unlike embedding, so the reference test reshapes it to {1, 24, 192}
    // before handing it to torch.
    mx::array preservation = seededNormal({24, 192}, 5);
    mx::array control = seededNormal({32, 16, 16}, 6);
};

TEST(LoRATrainingStep, ThePiecesOfAStep) {
    // Packing: a control latent whose values encode (c, y, x) appears as
    // tokens after the noisy ones, channel 0's 2 × 2 patch first.
    Rig rig;
    std::vector<float> codes;
    for (int c = 0; c < 32; ++c)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) codes.push_back(static_cast<float>(c * 10000 + y * 100 + x));
    const mx::array coded(codes, mx::Shape{32, 16, 16});
    auto in = rig.trainer.prepareStepInputs(rig.latent, rig.embedding, coded, 128, 128);
    ASSERT_TRUE(in.has_value());
    // Only the noisy tokens are counted here, although the sequence in list[0] is 64 noisy + 64
    // control = 128 long. The position IDs in list[3] cover both halves, and list[7] carries the
    // control count.
    EXPECT_EQ(in->noisyTokens, 64);
    EXPECT_EQ(in->list[0].shape(), (mx::Shape{1, 128, 128}));
    EXPECT_EQ(in->list[3].shape(), (mx::Shape{128, 4}));
    EXPECT_EQ(in->list[7].item<int>(), 64);
    // Skips the 64 noisy tokens and takes the first 8 of 128 values, which are the 2 × 2 patches
    // of channels 0 and 1.
    const auto token = [&](int t) { return pictrel_test::values(mx::slice(in->list[0], {0, 64 + t, 0}, {1, 65 + t, 8})); };
    EXPECT_EQ(token(0), (std::vector<float>{0, 1, 100, 101, 10000, 10001, 10100, 10101}));
    EXPECT_EQ(token(1), (std::vector<float>{2, 3, 102, 103, 10002, 10003, 10102, 10103}));
    // Token 8 starts the second row of the 8 × 8 grid, so its patch begins at y = 2, x = 0, which
    // is code 200. Tokens running down columns instead of along rows would give 2 here.
    EXPECT_EQ(token(8), (std::vector<float>{200, 201, 300, 301, 10200, 10201, 10300, 10301}));
    EXPECT_EQ(in->list[6].ndim(), 0u);  // klein: the guidance placeholder

    // Timestep forms; v exactly 0.5 takes the content form.
    const mx::array u({0.5f, 0.5f, 0.75f, 0.0f}, mx::Shape{4}), v({0.5f, 0.6f, 0.2f, 0.9f}, mx::Shape{4});
    // The content values fit 1000 · u³ cut to an integer: 0.5 gives 125 and 0.75 gives 421.875, so
    // 421. Style fits 1000 · (1 − u³): 875 and 578, with u = 0 held at 999 instead of 1000.
    // Balanced picks by v for each element: 0.5 and 0.2 take content, 0.6 and 0.9 take style.
    const struct {
        Mode mode;
        std::vector<float> t;
    } forms[] = {{Mode::content, {125, 125, 421, 0}}, {Mode::style, {875, 875, 578, 999}},
                 {Mode::balanced, {125, 875, 421, 999}}};
    for (const auto& f : forms)
        EXPECT_EQ(pictrel_test::values(lora_training_step::timestepsFrom(f.mode, u, v)), f.t) << Mode(f.mode).rawValue();
    // For uniform u the mean of u³ is 1/4, so content centres on 250 and style on 750, while
    // uniform and balanced centre on 500. With 4096 draws the standard error is below 6, so a
    // margin of 50 leaves ample room, and the fixed key makes the outcome repeatable.
    const struct {
        Mode mode;
        float low, high;  // bounds of the mean of 4096 draws
    } draws[] = {{Mode::uniform, 450, 550}, {Mode::content, 200, 300}, {Mode::style, 700, 800},
                 {Mode::balanced, 450, 550}};
    for (const auto& d : draws) {
        const mx::array t = lora_training_step::sampleTimesteps(d.mode, 4096, mx::random::key(5));
        EXPECT_EQ(t.dtype(), mx::int32);
        EXPECT_GE(mx::min(t).item<int>(), 0);
        EXPECT_LE(mx::max(t).item<int>(), 999);
        const float mean = mx::mean(mx::astype(t, mx::float32)).item<float>();
        EXPECT_GT(mean, d.low) << Mode(d.mode).rawValue();
        EXPECT_LT(mean, d.high) << Mode(d.mode).rawValue();
        EXPECT_TRUE(mx::array_equal(t, lora_training_step::sampleTimesteps(d.mode, 4096, mx::random::key(5))).item<bool>());
    }

    // Bell weighting at batch 1 is the plain mean squared error, in value
    // and gradient.
    auto plain = rig.trainer.prepareStepInputs(rig.latent, rig.embedding, std::nullopt, 128, 128);
    ASSERT_TRUE(plain.has_value());
    // Differentiates with respect to the trainable parameters only, so the gradient trees hold the
    // adapters and not the frozen base. The callback gets a plain Module&, and the cast back to
    // the transformer throws if another module type is passed.
    const auto lossWith = [&](bool bell) {
        return mx::nn::value_and_grad([bell](mx::nn::Module& m, const std::vector<mx::array>& l) {
            return lora_training_step::lossFunction(dynamic_cast<zedu2_transformer::Zedu2Transformer2DModel&>(m), l,
                                                    false, bell);
        })(*rig.model, plain->list);
    };
    const auto [bellLoss, bellGrads] = lossWith(true);
    const auto [mseLoss, mseGrads] = lossWith(false);
    EXPECT_NEAR(bellLoss[0].item<float>(), mseLoss[0].item<float>(), 1e-6f * mseLoss[0].item<float>());
    const auto a = mx::nn::flatten(bellGrads), b = mx::nn::flatten(mseGrads);
    // 56 matrices are 28 adapter pairs. The exact count keeps the loop below from passing on an
    // empty tree, and as both trees come from the same model, equal indices mean equal paths.
    ASSERT_EQ(a.size(), 56u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_LE(pictrel_test::relativeError(a[i].second, b[i].second), 1e-5f) << a[i].first;
}

// The name becomes the suffix of the generated test, so it must be unique and made of letters,
// digits and underscores.
struct ReferenceCase {
    const char* name;
    bool dev, control;
};

class StepReference : public testing::TestWithParam<ReferenceCase> {};

// The inputs are prepared once here for torch and again inside each trainStep. Both sides see the
// same noise and timestep because the draws follow from the seed and the step number, which stays
// at 1 throughout.
TEST_P(StepReference, OneEagerStepMatchesTorch) {
    const ReferenceCase c = GetParam();
    Rig rig(c.dev);
    std::optional<mx::array> control;
    if (c.control) control = rig.control;
    auto in = rig.trainer.prepareStepInputs(rig.latent, rig.embedding, control, 128, 128);
    ASSERT_TRUE(in.has_value());
    const auto& l = in->list;
    // "hyper" and "scale" repeat by hand what the C++ side takes from elsewhere: the Rig's
    // optimizer arguments, its dopMultiplier 0.5, the clip norm 1.0, and alpha / rank = 2. If one
    // of them changes in the Rig, it must change here too, or torch computes a different step.
    fixtures::ReferenceInputs ref = {
        {"hidden", l[0]},         {"text", l[1]},   {"preservation", mx::reshape(rig.preservation, {1, 24, 192})},
        {"sigma", l[2]},          {"imgIds", l[3]}, {"txtIds", l[4]},
        {"target", l[5]},         {"count", mx::reshape(l[7], {1})},
        {"hyper", mx::array({1e-2f, 1e-2f, 0.9f, 0.999f, 1e-3f, 0.5f, 1.0f}, mx::Shape{7})},
        {"scale", mx::array({2.0f}, mx::Shape{1})}};
    if (c.dev) ref.emplace_back("guidance", l[6]);
    // Taken before any step: it gives torch its starting weights and is later the baseline for the
    // size of the update.
    const auto before = rig.trainable();
    for (const auto& [path, p] : before) ref.emplace_back("lora." + path, p);
    const auto expected = fixtures::runTorchReference("pictrel/core/lora_step_reference.py", "step", rig.folder.path(),
                                                      (rig.folder.path() / "own").string(), ref,
                                                      rig.folder.geometryArgument());

    // Run without the update so that the gradients stay in accumulated, where they can be read
    // before scaling and clipping.
    const auto first = rig.step(false, c.control);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_NEAR(first->mainLoss, fixtures::referenceOutput(expected, "main").item<float>(),
                kTolerance * first->mainLoss);
    ASSERT_TRUE(first->dopLoss.has_value());
    EXPECT_NEAR(*first->dopLoss, fixtures::referenceOutput(expected, "dop").item<float>(), kTolerance * *first->dopLoss);
    ASSERT_TRUE(rig.accumulated.has_value());
    const auto grads = mx::nn::flatten(*rig.accumulated);
    ASSERT_EQ(grads.size(), 56u);
    for (const auto& [path, g] : grads)
        EXPECT_LE(pictrel_test::relativeError(g, fixtures::referenceOutput(expected, "grad." + path)), kTolerance)
            << path;
    // Nothing is updated while accumulating.
    for (const auto& [path, p] : rig.trainable()) EXPECT_TRUE(pictrel_test::bitEqual(p, before.at(path))) << path;

    // The same step again ends the cycle of two: (g + g) / 2, clipped, AdamW.
    const auto second = rig.step(true, c.control);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_FALSE(rig.accumulated.has_value());
    for (const auto& [path, p] : rig.trainable()) {
        const mx::array want = fixtures::referenceOutput(expected, "new." + path);
        EXPECT_LE(pictrel_test::relativeError(p, want), kTolerance) << path;
        // Comparing the change as well as the weight makes the check much sharper. For a weight
        // near 0.5 that moves by 0.01, a relative 1e-4 on the weight permits 5e-5, which is
        // already 0.5% of the move.
        EXPECT_LE(pictrel_test::relativeError(mx::subtract(p, before.at(path)), mx::subtract(want, before.at(path))),
                  kTolerance)
            << path;
    }
}

INSTANTIATE_TEST_SUITE_P(KleinDevControl, StepReference,
                         testing::Values(ReferenceCase{"klein", false, false}, ReferenceCase{"dev", true, false},
                                         ReferenceCase{"klein_control", false, true}),
                         [](const testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// No generator state is carried from step to step, so a trainer set straight to step 7 draws what
// one that has been through step 3 draws.
TEST(LoRATrainingStep, AStepDrawsFromItsSeedAndNumberOnly) {
    Rig a, b;
    const auto draw = [](Rig& rig, std::int64_t step) {
        rig.trainer.setCurrentStep(step);
        auto in = rig.trainer.prepareStepInputs(rig.latent, rig.embedding, std::nullopt, 128, 128);
        EXPECT_TRUE(in.has_value());
        return std::pair{in->list[0], in->list[2]};  // noisy tokens, σ
    };
    draw(a, 3);  // a's earlier steps do not move b's draws
    const auto [hiddenA, sigmaA] = draw(a, 7);
    const auto [hiddenB, sigmaB] = draw(b, 7);
    EXPECT_TRUE(pictrel_test::bitEqual(hiddenA, hiddenB));
    EXPECT_TRUE(pictrel_test::bitEqual(sigmaA, sigmaB));
    const auto [hidden8, sigma8] = draw(b, 8);
    // Guards against draws that ignore the step number, which would pass the equality checks
    // above.
    EXPECT_FALSE(pictrel_test::bitEqual(hiddenA, hidden8));
}

// Performs the final update twice from the same state: once by hand on a twin model from the
// summed gradients, once through trainStep. The results must agree bit for bit.
TEST(LoRATrainingStep, AccumulationOverFourStepsUpdatesWithAQuarterOfTheSum) {
    Rig rig(false, mx::bfloat16, 4);
    std::vector<std::string> log;
    for (int s = 1; s <= 3; ++s) {
        rig.trainer.setCurrentStep(s);
        // An ASSERT inside the lambda returns from the lambda only; the test records the failure
        // but carries on.
        const auto lines = pictrel_test::logOf([&] { ASSERT_TRUE(rig.step(false, false, false)); });
        log.insert(log.end(), lines.begin(), lines.end());
    }
    for (int s = 1; s <= 3; ++s)
        EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [Timing] Step " + std::to_string(s) +
                                                   ": clip=0.0ms, opt=0.0ms, eval=0.0ms, clear=0.0ms (accumulating)"))
            << s;
    EXPECT_EQ(pictrel_test::countContaining(log, "grad_norm"), 0u);

    // Step 4 without the update gives the sum of the four maps.
    rig.trainer.setCurrentStep(4);
    // Kept so that step 4 can run twice. The run without update yields the sum and leaves the
    // weights alone, so the second run meets the same weights and, with the same step number, the
    // same draws.
    const mx::nn::Tree afterThree = *rig.accumulated;
    ASSERT_TRUE(rig.step(false, false, false));
    const mx::nn::Tree sum = *rig.accumulated;
    auto twin = pictrel_test::loadAs(rig.folder, mx::bfloat16);
    ASSERT_TRUE(lora_targets::applyLoRA(*twin, 4, 8.0f, lora_targets::LoRATargetBlocks::all, mx::random::key(1)));
    // Applying LoRA gave the twin the same parameter tree; this call then takes over the rig's
    // current values, including the loraB that the Rig set by hand.
    twin->update(rig.model->parameters());
    ResumableAdamW manual(1e-2f, {0.9f, 0.999f}, 1e-3f, 1e-2f);
    // Average first, then clip. A sum of norm 2 averages to 0.5 and passes the limit of 1
    // untouched; clipped first, it would shrink to 1 and then to 0.25.
    manual.update(*twin, lora_gradients::clipGradNorm(lora_gradients::scaleGradients(sum, 0.25f), 1.0f));

    // The store now already contains step 4, so without going back the updating run would add that
    // step a second time.
    rig.accumulated = afterThree;
    const auto update = pictrel_test::logOf([&] { ASSERT_TRUE(rig.step(true, false, false)); });
    char norm[64];
    // The logged norm is that of the raw sum, before the division by four as well as before
    // clipping.
    std::snprintf(norm, sizeof norm, "%.4f", lora_gradients::computeGradNorm(sum));
    EXPECT_TRUE(pictrel_test::hasLine(update, std::string("[Zedu2] [Grad Debug] Step 4: grad_norm_before_clip = ") + norm));
    EXPECT_EQ(pictrel_test::countContaining(update, "(accumulating)"), 0u);
    const auto twinParams = pictrel_test::parameters(*twin);
    for (const auto& [path, p] : rig.trainable()) {
        EXPECT_EQ(p.dtype(), mx::bfloat16) << path;
        EXPECT_TRUE(pictrel_test::bitEqual(p, twinParams.at(path))) << path;
    }
    // The counter advances once for each updated matrix, so a single update of 56 matrices brings
    // it to 56.
    EXPECT_EQ(rig.optimizer.step(), 56);
}

TEST(LoRATrainingStep, GradNormLinesOnlyOnUpdateStepsOneToFiveAndEveryFiftieth) {
    Rig rig(false, mx::bfloat16, 1);
    std::vector<int> logged;
    // Beyond the first five steps the norm is logged one past a multiple of fifty: 51 and 101 are
    // logged, 50 and 52 are not.
    for (int s : {1, 2, 3, 4, 5, 6, 50, 51, 52, 101}) {
        rig.trainer.setCurrentStep(s);
        const auto lines = pictrel_test::logOf([&] { ASSERT_TRUE(rig.step(true, false, s == 2)); });
        if (pictrel_test::countContaining(lines, "[Grad Debug] Step " + std::to_string(s) + ": grad_norm_before_clip"))
            logged.push_back(s);
        // The timing lines stop after step 5 for good: 51 and 101 log the norm but no timing.
        EXPECT_EQ(pictrel_test::countContaining(lines, "[Timing]"), s <= 5 ? 2u : 0u) << s;
        EXPECT_EQ(pictrel_test::countContaining(lines, ", DOP[base="), s == 2 ? 1u : 0u) << s;
    }
    EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 4, 5, 51, 101}));
    // Step 51 would log by its number, but without an update there is no clipping and so no norm
    // line.
    rig.trainer.setCurrentStep(51);
    const auto accumulating = pictrel_test::logOf([&] { ASSERT_TRUE(rig.step(false, false, false)); });
    EXPECT_EQ(pictrel_test::countContaining(accumulating, "grad_norm"), 0u);
}

TEST(LoRATrainingStep, DopRunsOnlyWithAPreservationEmbeddingOnItsSteps) {
    Rig rig(false, mx::bfloat16, 1);
    // A copy, so the dropout changed further down does not reach the rig's own trainer.
    auto settings = rig.trainer.config();
    // A missing embedding is not an error: the step succeeds and dopLoss is left empty instead of
    // being set to zero.
    const struct {
        std::int64_t step;
        bool preservation, ran;
    } cases[] = {{1, true, true}, {1, false, false}, {2, true, true}};
    for (const auto& c : cases) {
        rig.trainer.setCurrentStep(c.step);
        const auto losses = rig.step(false, false, c.preservation);
        ASSERT_TRUE(losses.has_value());
        EXPECT_EQ(losses->dopLoss.has_value(), c.ran) << c.step;
    }
    // A control dropout of 1.0 never uses the control.
    settings.controlDropout = 1.0f;
    SimpleLoRATrainer dropping(settings, zedu2_config::Zedu2Model::klein4B);
    // The position IDs are all this second trainer needs, since only its inputs are prepared and
    // no loss is computed.
    dropping.positionIdCache() = rig.trainer.positionIdCache();
    auto in = dropping.prepareStepInputs(rig.latent, rig.embedding, rig.control, 128, 128);
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(in->controlUsed);
    // With the control dropped the sequence shrinks to the 64 noisy tokens, against 128 when it is
    // used, and the control count is 0.
    EXPECT_EQ(in->list[0].shape(1), 64);
    EXPECT_EQ(in->list[7].item<int>(), 0);
}

TEST(LoRATrainingStep, FailuresChangeNothing) {
    Rig rig(false, mx::bfloat16, 1);
    rig.accumulated = mx::nn::Tree(mx::nn::Tree::Map{{"x", mx::nn::Tree(mx::array({1.0f}, mx::Shape{1}))}});
    const auto before = rig.trainable();
    std::optional<mx::nn::Tree> acc = rig.accumulated;
    // No position IDs are cached for 64 × 48. The update flag is true, so a step that went on past
    // the error would show in the weights and the optimizer's counter.
    auto missing = rig.trainer.trainStep(rig.latent, rig.embedding, std::nullopt, std::nullopt, 64, 48, *rig.model,
                                         rig.optimizer, acc, true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "noPositionIds");
    EXPECT_EQ(missing.error().detail, "No position IDs cached for resolution: 64x48");
    EXPECT_EQ(mx::nn::flatten(*acc).size(), 1u);

    SimpleLoRATrainer bare(rig.trainer.config(), zedu2_config::Zedu2Model::klein4B);
    // With the IDs present, the only thing this trainer lacks is its loss functions, so the second
    // error cannot come from the cache lookup.
    bare.positionIdCache() = rig.trainer.positionIdCache();
    auto uninstalled =
        bare.trainStep(rig.latent, rig.embedding, std::nullopt, std::nullopt, 128, 128, *rig.model, rig.optimizer, acc, true);
    ASSERT_FALSE(uninstalled.has_value());
    EXPECT_EQ(uninstalled.error().detail, "Trainer not properly initialized");
    EXPECT_EQ(mx::nn::flatten(*acc).size(), 1u);
    for (const auto& [path, p] : rig.trainable()) EXPECT_TRUE(pictrel_test::bitEqual(p, before.at(path))) << path;
    EXPECT_EQ(rig.optimizer.step(), 0);
}

}  // namespace lora_training_step_test
