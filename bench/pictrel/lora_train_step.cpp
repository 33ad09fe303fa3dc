// One LoRA training step of Pictrel's FLUX.2 transformer at a tiny but
// measurable geometry: 8 heads of 128 (width 1024), 2 double and 4 single
// blocks, text width 3072, 1,024 image tokens (a 512 × 512 latent) and 512
// text tokens, rank-16 adapters on every position, random bf16 bases.
//
// Figures, each against its anchor measured in the same run:
//   backward ÷ forward of the loss (target ≤ 3×; ≤ 4× with checkpointing),
//   peak memory above the weights with ÷ without checkpointing (≤ 0.6),
//   the whole trainStep ÷ (forward + backward) (≤ 1.1×).
//
//   bench_lora_train_step [rounds]   (default 2, after one warm-up)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../mx/timing.h"
#include "core/lora_targets.h"
#include "core/lora_training_step.h"
#include "core/simple_lora_trainer.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_transformer.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "random_weights.h"

namespace {

using simple_lora_trainer::SimpleLoRATrainer;
using zedu2_transformer::Zedu2Transformer2DModel;

constexpr int kHeads = 8, kHeadDim = 128, kJoint = 3072, kText = 512, kPixels = 512;

zedu2_config::Zedu2TransformerConfig geometry() {
    auto c = zedu2_config::Zedu2TransformerConfig::klein4B();
    c.numAttentionHeads = kHeads;
    c.attentionHeadDim = kHeadDim;
    c.numLayers = 2;
    c.numSingleLayers = 4;
    c.jointAttentionDim = kJoint;
    c.guidanceEmbeds = false;
    return c;
}

std::size_t parameterBytes(const mx::nn::Module& model) {
    std::size_t bytes = 0;
    for (const auto& [path, p] : mx::nn::flatten(model.parameters())) bytes += p.nbytes();
    return bytes;
}

template <class T>
T must(base::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

double timed(int rounds, const std::function<void()>& run) {
    run();  // warm-up
    return bench::best_seconds(rounds, run);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    zedu2_debug::Zedu2Debug::setEnabled(false);
    std::printf("building random bf16 weights...\n");
    Zedu2Transformer2DModel model(geometry());
    bench::randomScaledWeights(model, mx::bfloat16);
    if (!lora_targets::applyLoRA(model, 16, 16.0f, lora_targets::LoRATargetBlocks::all, mx::random::key(5))) return 1;
    // Non-zero up-projections, as after some training.
    std::vector<std::pair<std::string, mx::array>> ups;
    std::uint64_t seed = 200;
    for (const auto& [path, p] : mx::nn::flatten(model.parameters()))
        if (path.ends_with(".loraB"))
            ups.emplace_back(path,
                             mx::astype(mx::multiply(bench::seededNormal(p.shape(), seed++), 0.01f), mx::bfloat16));
    model.update(mx::nn::unflatten(ups));
    model.freeze();
    lora_targets::unfreezeLoRAParameters(model);
    const std::size_t weights = parameterBytes(model);

    simple_lora_config::SimpleLoRAConfig settings("/tmp");
    settings.rank = 16;
    settings.alpha = 16.0f;
    SimpleLoRATrainer trainer(settings, zedu2_config::Zedu2Model::klein4B);
    trainer.positionIdCache()["512x512"] = {latent_utils::generateTextPositionIDs(kText),
                                            latent_utils::generateImagePositionIDs(kPixels, kPixels), std::nullopt};
    trainer.installLossFunctions();
    trainer.setCurrentStep(1);
    const mx::array latent = bench::seededNormal({32, kPixels / 8, kPixels / 8}, 1);
    const mx::array embedding = bench::seededNormal({1, kText, kJoint}, 2);
    const auto in = must(trainer.prepareStepInputs(latent, embedding, std::nullopt, kPixels, kPixels), "inputs");
    std::printf("%d image and %d text tokens, %zu adapter matrices, bases %.0f MB\n", in.list[0].shape(1), kText,
                mx::nn::flatten(model.trainable_parameters()).size(), weights / 1e6);

    const auto forward = [&] { mx::eval(lora_training_step::lossFunction(model, in.list, false, true)); };
    const auto gradient = mx::nn::value_and_grad([](mx::nn::Module& m, const std::vector<mx::array>& l) {
        return lora_training_step::lossFunction(dynamic_cast<Zedu2Transformer2DModel&>(m), l, false, true);
    });
    const auto forwardBackward = [&] {
        auto [loss, grads] = gradient(model, in.list);
        std::vector<mx::array> out = loss;
        for (const auto& [path, g] : mx::nn::flatten(grads)) out.push_back(g);
        mx::eval(out);
    };
    const auto peakAboveWeights = [&] {
        mx::clear_cache();
        mx::reset_peak_memory();
        forwardBackward();
        return static_cast<double>(mx::get_peak_memory()) - static_cast<double>(weights);
    };

    double peaks[2];
    for (bool checkpointing : {false, true}) {
        model.setGradientCheckpointing(checkpointing);
        const double f = timed(rounds, forward), fb = timed(rounds, forwardBackward);
        peaks[checkpointing] = peakAboveWeights();
        std::printf("%s checkpointing: forward %.3f s, forward+backward %.3f s: backward / forward %.2f "
                    "(target <= %d)\n",
                    checkpointing ? "with" : "without", f, fb, (fb - f) / f, checkpointing ? 4 : 3);
        if (checkpointing) continue;

        mx::optimizers::AdamW optimizer(1e-4f, {0.9f, 0.999f}, 1e-8f, 1e-4f);
        std::optional<mx::nn::Tree> accumulated;
        const double step = timed(rounds, [&] {
            must(trainer.trainStep(latent, embedding, std::nullopt, std::nullopt, kPixels, kPixels, model, optimizer,
                                   accumulated, true),
                 "trainStep");
        });
        std::printf("whole trainStep %.3f s: / (forward + backward) %.2f (target <= 1.1)\n", step, step / fb);
    }
    std::printf("peak above the weights: %.0f MB without, %.0f MB with checkpointing: ratio %.2f (target <= 0.6)\n",
                peaks[0] / 1e6, peaks[1] / 1e6, peaks[1] / peaks[0]);
}
