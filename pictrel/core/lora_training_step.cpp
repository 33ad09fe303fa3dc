/*
 * Carries out one training step, from a cached latent and caption embedding to changed adapter
 * weights. prepareStepInputs draws the random parts from the seed and currentStep_ and packs eight
 * arrays into a list whose positions the loss and the preservation pass rely on. trainStep then
 * takes either the compiled path, which includes the update, or the plain path of gradients,
 * optional preservation pass, accumulation, clipping and optimizer. The position ids, the loss
 * functions and currentStep_ must be set beforehand. Arrays are lazy, so evaluations and cache
 * clearing are placed between the phases on purpose.
 */
#include "core/lora_training_step.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/lora_gradients.h"
#include "core/lora_targets.h"
#include "core/simple_lora_trainer.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace lora_training_step {
namespace {

// The SplitMix64 mixing function: neighbouring inputs such as steps 7 and 8 give unrelated 64-bit
// results, which a plain seed + step would not.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Cubing pushes uniform values towards zero: 0.5 becomes 0.125, so half of all draws fall below an
// eighth of the range.
mx::array cube(const mx::array& u) { return mx::multiply(mx::multiply(u, u), u); }

// Maps [0, 1] to whole timesteps 0 to 999. A value of 1.0 would give 1000, which the clip brings
// back to 999; the integer cast drops the fraction.
mx::array castClipped(const mx::array& f) {
    return mx::astype(mx::clip(mx::multiply(f, 1000.0f), mx::array(0.0f), mx::array(999.0f)), mx::int32);
}

}  // namespace

// The step is mixed before it meets the seed and the result is mixed again, so different seeds do
// not merely shift the same sequence. No generator state is kept, which is why a resumed run
// repeats the draws of the step it continues with.
mx::array stepKey(std::uint64_t seed, std::int64_t step) {
    return mx::random::key(splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(step))));
}

std::size_t sampleIndex(std::uint64_t seed, std::int64_t step, std::size_t count) {
    // Separates this draw from stepKey, which mixes the same seed and step; without it the sample
    // choice would share its bits with the noise key.
    constexpr std::uint64_t kSampleStream = 0x53414D504C45ull;  // "SAMPLE"
    const std::uint64_t bits = splitmix64(splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(step))) ^ kSampleStream);
    // The high 64 bits of bits · count: uniform without a modulo's bias.
    return static_cast<std::size_t>((static_cast<unsigned __int128>(bits) * count) >> 64);
}

// Turns uniform draws into timesteps by mode. For u = 0.5, content gives 125 and style 875, so one
// favours low noise and the other high noise. Balanced uses v as a coin toss per element between
// the two.
mx::array timestepsFrom(Mode mode, const mx::array& u, const mx::array& v) {
    const mx::array content = cube(u), style = mx::subtract(mx::array(1.0f), cube(u));
    switch (mode) {
        case Mode::content: return castClipped(content);
        case Mode::style: return castClipped(style);
        case Mode::balanced:
        case Mode::uniform: break;
    }
    return castClipped(mx::where(mx::greater(v, mx::array(0.5f)), style, content));
}

// Uniform mode is settled here with integers from 0 to 999, the upper bound being exclusive, and
// does not reach timestepsFrom. The split gives u and v independent keys; sharing one would tie
// the choice of side to the value.
mx::array sampleTimesteps(Mode mode, int batchSize, const mx::array& key) {
    const auto [ku, kv] = mx::random::split(key);
    if (mode == Mode::uniform) return mx::random::randint(mx::array(0), mx::array(1000), {batchSize}, mx::int32, ku);
    return timestepsFrom(mode, mx::random::uniform({batchSize}, mx::float32, ku),
                         mx::random::uniform({batchSize}, mx::float32, kv));
}

// Expects the list in the order hidden tokens, text, sigma, image ids, text ids, target, guidance,
// noisy-token count. The model takes guidance before the ids, so the positions are reordered in
// the call.
std::vector<mx::array> lossFunction(zedu2_transformer::Zedu2Transformer2DModel& model,
                                    const std::vector<mx::array>& l, bool usesGuidance, bool bellShaped) {
    std::optional<mx::array> guidance;
    if (usesGuidance) guidance = l[6];
    auto predicted = model({l[0], l[1], l[2], guidance, l[3], l[4]});
    // Thrown because the return type has no room for an error.
    if (!predicted) throw std::runtime_error(predicted.error().text());
    mx::array p = *predicted;
    const int n = l[7].item<int>();
    // With control tokens appended, the prediction covers them too. The target holds the noisy
    // tokens alone, so the first n are kept; a count of 0 means nothing was appended and the whole
    // prediction is used.
    if (n > 0) p = mx::slice(p, {0, 0, 0}, {p.shape(0), n, p.shape(2)});
    const mx::array d = mx::square(mx::subtract(p, l[5]));
    if (!bellShaped) return {mx::mean(d)};
    // Centres the timestep on 500: sigma 0.5 gives z = 0 and weight 1, while sigma 0 gives z =
    // -0.5 and weight exp(-0.5), about 0.61. Middle timesteps thus count more than the ends.
    const mx::array z = mx::divide(mx::subtract(mx::multiply(l[2], 1000.0f), mx::array(500.0f)), mx::array(1000.0f));
    const mx::array w = mx::exp(mx::multiply(mx::multiply(z, z), mx::array(-2.0f)));
    const mx::array weighted = mx::sum(mx::multiply(mx::reshape(w, {p.shape(0), 1, 1}), d));
    // Dividing by the sum of the weights times the elements per sample makes this a weighted mean,
    // on the same scale as the plain mean above.
    const float elements = static_cast<float>(p.shape(1)) * static_cast<float>(p.shape(2));
    return {mx::divide(weighted, mx::multiply(mx::sum(w), elements))};
}

}  // namespace lora_training_step

namespace simple_lora_trainer {
namespace {

using Clock = std::chrono::steady_clock;
using lora_training_step::stepKey;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string ms(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Adds a leading axis of 1 when exactly one axis is missing: rank 4 turns [C, H, W] into [1, C, H,
// W]. An array of any other rank passes unchanged.
mx::array withBatch(const mx::array& a, int rank) {
    if (static_cast<int>(a.ndim()) != rank - 1) return a;
    mx::Shape shape = a.shape();
    shape.insert(shape.begin(), 1);
    return mx::reshape(a, shape);
}

// Forces the pending updates to be computed. Without it the graph of one step would hang on to the
// next and keep its memory alive.
void evalTrainable(const Zedu2Transformer2DModel& transformer) {
    std::vector<mx::array> arrays;
    for (auto& [path, p] : mx::nn::flatten(transformer.trainable_parameters())) arrays.push_back(p);
    mx::eval(arrays);
}

std::vector<mx::array> leaves(const mx::nn::Tree& tree) {
    std::vector<mx::array> out;
    for (auto& [path, g] : mx::nn::flatten(tree)) out.push_back(g);
    return out;
}

// The loss and LoRA gradients of one list, the gradients evaluated and the
// cache cleared.
base::Result<std::pair<float, mx::nn::Tree>> lossAndLoRAGradients(const LossAndGrad& fn,
                                                                   Zedu2Transformer2DModel& transformer,
                                                                   const std::vector<mx::array>& list,
                                                                   double* forwardMs, double* filterMs,
                                                                   double* evalMs, double* clearMs) {
    // Evaluation is lazy, so this first time is mostly that of building the graph; the bulk of the
    // computation shows up in evalMs.
    auto start = Clock::now();
    auto result = mx::capture([&] { return fn(transformer, list); });
    if (!result) return std::unexpected(result.error());
    *forwardMs = msSince(start);
    start = Clock::now();
    // Filtered before the evaluation, so gradients that are not LoRA's are left out of what gets
    // computed below. The four times are written only as far as the call succeeds.
    mx::nn::Tree grads = lora_gradients::filterLoRAGradients(result->second);
    *filterMs = msSince(start);
    start = Clock::now();
    auto loss = mx::capture([&] {
        const float value = result->first[0].item<float>();
        mx::eval(leaves(grads));
        return value;
    });
    if (!loss) return std::unexpected(loss.error());
    *evalMs = msSince(start);
    start = Clock::now();
    mx::clear_cache();
    *clearMs = msSince(start);
    return std::pair{*loss, std::move(grads)};
}

}  // namespace

base::Result<StepInputs> SimpleLoRATrainer::prepareStepInputs(const mx::array& latent, const mx::array& embedding,
                                                              const std::optional<mx::array>& controlLatent,
                                                              int width, int height) const {
    // Must have the form cachePositionIds uses, width first: "1024x768". A size that was not in
    // the dataset at preparation time ends in noPositionIds.
    const std::string sizeKey = std::to_string(width) + "x" + std::to_string(height);
    const auto entry = positionIdCache_.find(sizeKey);
    if (entry == positionIdCache_.end()) return std::unexpected(noPositionIds(sizeKey));
    return mx::capture([&] {
        const mx::array x0 = withBatch(latent, 4), text = withBatch(embedding, 3);
        const int batch = x0.shape(0);
        // Three independent keys per step: timestep, noise and control dropout. All are split off
        // whether or not a control latent exists, so the dropout draw does not shift the other
        // two. currentStep_ must already be the step being trained.
        const auto keys = mx::random::split(stepKey(config_.validationSeed, currentStep_), 3);
        const auto key = [&](int i) { return mx::reshape(mx::slice(keys, {i, 0}, {i + 1, 2}), {2}); };
        const mx::array t = lora_training_step::sampleTimesteps(config_.timestepSampling, batch, key(0));
        // Sigma is the share of noise. Timestep 250 gives 0.25, so the mix below is 0.75 of the
        // latent and 0.25 of the noise.
        const mx::array sigma = mx::divide(mx::astype(t, mx::float32), mx::array(1000.0f));
        const mx::array noise = mx::random::normal(x0.shape(), mx::float32, 0.0f, 1.0f, key(1));
        const mx::array s = mx::reshape(sigma, {batch, 1, 1, 1});
        const mx::array noisy = mx::add(mx::multiply(mx::subtract(mx::array(1.0f), s), x0), mx::multiply(s, noise));
        mx::array hidden = latent_utils::packLatents(noisy, 2);
        const int n = hidden.shape(1);
        // The target is the direction from the clean latent to the noise, independent of sigma,
        // packed the same way as the input so that both line up token by token.
        const mx::array target = latent_utils::packLatents(mx::subtract(noise, x0), 2);
        mx::array imgIds = mx::astype(entry->second.imgIds, mx::int32);
        int count = 0;
        bool controlUsed = false;
        // The draw lies in [0, 1): a dropout of 0 keeps every control latent and a dropout of 1
        // drops every one. A dropped control leaves the step identical to plain text-to-image.
        if (controlLatent &&
            mx::random::uniform({}, mx::float32, key(2)).item<float>() >= config_.controlDropout) {
            // Appended behind the noisy tokens, never before them, since the loss keeps the first
            // n tokens. The ids are extended in the same order.
            hidden = mx::concatenate({hidden, latent_utils::packLatents(withBatch(*controlLatent, 4), 2)}, 1);
            if (entry->second.refImgIds)
                imgIds = mx::concatenate({imgIds, mx::astype(*entry->second.refImgIds, mx::int32)}, 0);
            count = n;
            controlUsed = true;
        }
        // Models without guidance get a scalar placeholder, so that the positions after it in the
        // list stay the same; it is not passed on to them.
        const mx::array guidance =
            modelType_.usesGuidanceEmbeds() ? mx::full({batch}, mx::array(1.0f, mx::float32)) : mx::array(0.0f);
        std::vector<mx::array> list{hidden,  text,   sigma, imgIds, mx::astype(entry->second.txtIds, mx::int32),
                                    target,  guidance, mx::array(count, mx::int32)};
        return StepInputs{std::move(list), n, controlUsed};
    });
}

// Measures how far the adapters change the output for the class caption. The model without LoRA
// predicts from the same noisy input, and that prediction becomes the target of a second loss with
// LoRA on.
base::Result<std::pair<float, mx::nn::Tree>> SimpleLoRATrainer::preservationPass(Zedu2Transformer2DModel& transformer,
                                                                                 const StepInputs& in,
                                                                                 const mx::array& embedding,
                                                                                 std::string& timing) {
    const mx::array text = withBatch(embedding, 3);
    const std::vector<mx::array>& l = in.list;
    auto start = Clock::now();
    lora_targets::disableLoRA(transformer);
    std::optional<mx::array> guidance;
    if (modelType_.usesGuidanceEmbeds()) guidance = l[6];
    auto base = transformer({l[0], text, l[2], guidance, l[3], l[4]});
    // Restored before the error test, so a failed prediction does not leave the adapters switched
    // off.
    lora_targets::restoreLoRAScales(transformer);
    if (!base) return std::unexpected(base.error());
    mx::array prediction = *base;
    // Cut to the noisy tokens, as the loss cuts its own prediction by the count in the list;
    // otherwise the two shapes would differ.
    if (in.controlUsed)
        prediction = mx::slice(prediction, {0, 0, 0}, {prediction.shape(0), in.noisyTokens, prediction.shape(2)});
    // The base prediction is a fixed target, so no gradient may flow into it. Evaluating it at
    // once ends its graph before the second pass is built.
    prediction = mx::stop_gradient(prediction);
    if (auto evaluated = mx::capture([&] { prediction.eval(); }); !evaluated) return std::unexpected(evaluated.error());
    const double baseMs = msSince(start);
    start = Clock::now();
    double forwardMs, filterMs, evalMs, clearMs;
    auto dop = lossAndLoRAGradients(cachedDOPLossAndGrad_, transformer,
                                    {l[0], text, l[2], l[3], l[4], prediction, l[6], l[7]}, &forwardMs, &filterMs,
                                    &evalMs, &clearMs);
    // Leaves the bracket open; trainStep adds the time of combining the gradients and closes it.
    timing = ", DOP[base=" + ms("%.1f", baseMs) + "ms, fwd=" + ms("%.1f", msSince(start)) + "ms";
    return dop;
}

// The closure holds its own copy of the loss function but references to the transformer and the
// optimizer, so both must stay alive for as long as the compiled step is called.
void SimpleLoRATrainer::installCompiledStep(Zedu2Transformer2DModel& transformer, mx::optimizers::AdamW& optimizer) {
    compiledTrainingStep_ = std::make_shared<mx::CompiledFunction>(
        [lossAndGrad = cachedLossAndGrad_, &transformer, &optimizer](const std::vector<mx::array>& list) {
            auto [losses, grads] = lossAndGrad(transformer, list);
            const mx::nn::Tree clipped = lora_gradients::clipGradNormLazy(lora_gradients::filterLoRAGradients(grads), 1.0f);
            optimizer.update(transformer, clipped);
            return std::vector<mx::array>{losses[0]};
        });
}

base::Result<StepLosses> SimpleLoRATrainer::compiledStep(Zedu2Transformer2DModel& transformer, const StepInputs& in) {
    // The control tokens never reach a compiled step (no image-to-image
    // dataset compiles), so the noisy-token count is always 0 here.
    using zedu2_debug::Zedu2Debug;
    const std::string step = std::to_string(currentStep_);
    auto start = Clock::now();
    // Reading the loss runs the computation, so stepMs covers real work and not just the building
    // of a graph.
    auto loss = mx::capture([&] { return (*compiledTrainingStep_)(in.list)[0].item<float>(); });
    if (!loss) return std::unexpected(loss.error());
    const double stepMs = msSince(start);
    start = Clock::now();
    if (auto evaluated = mx::capture([&] { evalTrainable(transformer); }); !evaluated)
        return std::unexpected(evaluated.error());
    mx::clear_cache();
    if (currentStep_ <= 5)
        Zedu2Debug::info("[Timing] Step " + step + " (compiled): step=" + ms("%.1f", stepMs) + "ms, eval+clear=" +
                         ms("%.1f", msSince(start)) + "ms");
    // Steps 1 to 5, then 51, 101 and so on, the same rhythm as the norm logged by the plain path.
    if (currentStep_ % 50 == 1 || currentStep_ <= 5)
        Zedu2Debug::info("[Grad Debug] Step " + step + ": grad_norm not available in compiled mode");
    return StepLosses{*loss, std::nullopt};
}

// Adds the gradients of one sample to accumulatedGrads and, when shouldUpdate is set, turns the
// sum into a weight change. The caller owns the sum and must pass the same object from step to
// step.
base::Result<StepLosses> SimpleLoRATrainer::trainStep(const mx::array& latent, const mx::array& embedding,
                                                      const std::optional<mx::array>& preservationEmbedding,
                                                      const std::optional<mx::array>& controlLatent, int width,
                                                      int height, Zedu2Transformer2DModel& transformer,
                                                      mx::optimizers::AdamW& optimizer,
                                                      std::optional<mx::nn::Tree>& accumulatedGrads,
                                                      bool shouldUpdate) {
    auto in = prepareStepInputs(latent, embedding, controlLatent, width, height);
    if (!in) return std::unexpected(in.error());
    if (!cachedLossAndGrad_ && !compiledTrainingStep_) return std::unexpected(notInitialized());
    const std::string step = std::to_string(currentStep_);
    const bool early = currentStep_ <= 5;
    using zedu2_debug::Zedu2Debug;
    // Returns before accumulation, preservation and shouldUpdate are looked at. prepareRun
    // installs the compiled step only for runs that need none of them.
    if (compiledTrainingStep_) return compiledStep(transformer, *in);

    double forwardMs, filterMs, evalMs, clearMs;
    auto main = lossAndLoRAGradients(cachedLossAndGrad_, transformer, in->list, &forwardMs, &filterMs, &evalMs,
                                     &clearMs);
    if (!main) return std::unexpected(main.error());
    if (early)
        Zedu2Debug::info("[Timing] Step " + step + ": fwd+bwd=" + ms("%.2f", forwardMs) + "ms, filter=" +
                         ms("%.2f", filterMs) + "ms, eval=" + ms("%.2f", evalMs) + "ms, clear=" + ms("%.2f", clearMs) +
                         "ms");

    StepLosses losses{main->first, std::nullopt};
    mx::nn::Tree grads = std::move(main->second);
    std::string dopTiming;
    if (currentStep_ % config_.dopEveryNSteps == 0 && preservationEmbedding && cachedDOPLossAndGrad_) {
        auto dop = preservationPass(transformer, *in, *preservationEmbedding, dopTiming);
        if (!dop) return std::unexpected(dop.error());
        losses.dopLoss = dop->first;
        const auto start = Clock::now();
        // The multiplier is applied to the gradients here; dopLoss was taken before it, so the
        // logged value does not include it.
        grads = lora_gradients::combineGradients(grads, dop->second, config_.dopMultiplier);
        dopTiming += ", comb=" + ms("%.1f", msSince(start)) + "ms]";
    }

    auto start = Clock::now();
    accumulatedGrads = accumulatedGrads ? lora_gradients::addGradients(*accumulatedGrads, grads) : grads;
    double clipMs = 0, optMs = 0, updateEvalMs = 0, updateClearMs = 0;
    if (shouldUpdate) {
        if (currentStep_ % 50 == 1 || early)
            Zedu2Debug::info("[Grad Debug] Step " + step + ": grad_norm_before_clip = " +
                             ms("%.4f", lora_gradients::computeGradNorm(*accumulatedGrads)));
        // The sum becomes an average before clipping, so the limit of 1.0 applies to the averaged
        // gradient: with 4 accumulation steps the sum is multiplied by 0.25 first. Clipping the
        // raw sum would make the limit tighter the longer the window.
        const mx::nn::Tree scaled = lora_gradients::scaleGradients(
            *accumulatedGrads, 1.0f / static_cast<float>(config_.gradientAccumulationSteps));
        const mx::nn::Tree clipped = lora_gradients::clipGradNorm(scaled, 1.0f);
        clipMs = msSince(start);
        start = Clock::now();
        if (auto updated = mx::capture([&] { optimizer.update(transformer, clipped); }); !updated)
            return std::unexpected(updated.error());
        optMs = msSince(start);
        start = Clock::now();
        if (auto evaluated = mx::capture([&] { evalTrainable(transformer); }); !evaluated)
            return std::unexpected(evaluated.error());
        updateEvalMs = msSince(start);
        start = Clock::now();
        mx::clear_cache();
        updateClearMs = msSince(start);
        // Cleared only after the update has been evaluated, so the next window starts from
        // nothing; on an error the sum stays as it was.
        accumulatedGrads.reset();
    }
    if (early)
        Zedu2Debug::info("[Timing] Step " + step + ": clip=" + ms("%.1f", clipMs) + "ms, opt=" + ms("%.1f", optMs) +
                         "ms, eval=" + ms("%.1f", updateEvalMs) + "ms, clear=" + ms("%.1f", updateClearMs) + "ms" +
                         dopTiming + (shouldUpdate ? "" : " (accumulating)"));
    return losses;
}

}  // namespace simple_lora_trainer
