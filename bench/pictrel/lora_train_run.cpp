// A whole LoRA training run against its steps alone, on a small FLUX.2
// transformer (4 heads of 64, 2 double and 2 single blocks, 256 image and
// 64 text tokens, rank-8 adapters, random bf16 bases).
//
// Figures, each against its anchor measured in the same run:
//   a run of N steps with a controller (marker checks every step), a log
//   line, the learning curve (SVG and PNG) and a checkpoint every 10
//   steps ÷ N bare trainStep calls (target ≤ 1.3);
//   the compiled run ÷ the eager run (target ≤ 1.05: compiling must not
//   cost);
//   one chart of 1,000 points (SVG and PNG written) ÷ one step.
//
//   bench_lora_train_run [steps]   (default 20)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/learning_curve.h"
#include "core/lora_targets.h"
#include "core/simple_lora_trainer.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_transformer.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "random_weights.h"

namespace {

namespace fs = std::filesystem;
using simple_lora_trainer::SimpleLoRATrainer;
using zedu2_transformer::Zedu2Transformer2DModel;

constexpr int kJoint = 256, kText = 64, kPixels = 256;

zedu2_config::Zedu2TransformerConfig geometry() {
    auto c = zedu2_config::Zedu2TransformerConfig::klein4B();
    c.numAttentionHeads = 4;
    c.attentionHeadDim = 64;
    c.axesDimsRope = {16, 16, 16, 16};
    c.numLayers = 2;
    c.numSingleLayers = 2;
    c.jointAttentionDim = kJoint;
    c.guidanceEmbeds = false;
    return c;
}

std::unique_ptr<Zedu2Transformer2DModel> model() {
    auto m = std::make_unique<Zedu2Transformer2DModel>(geometry());
    bench::randomScaledWeights(*m, mx::bfloat16);
    return m;
}

void must(const base::Result<void>& r, const char* what) {
    if (r) return;
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
    std::exit(1);
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of `work` with the run's console lines sent nowhere.
double quietly(const std::function<void()>& work) {
    std::fflush(stdout);
    const int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const double s = seconds(work);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    return s;
}

simple_lora_config::SimpleLoRAConfig settings(const fs::path& out, std::int64_t steps, bool compiled) {
    simple_lora_config::SimpleLoRAConfig s(out);
    s.rank = 8;
    s.alpha = 8.0f;
    s.maxSteps = steps;
    s.saveEveryNSteps = 10;
    s.logEveryNSteps = 1;
    s.dopEnabled = false;
    s.compileTraining = compiled;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t steps = argc > 1 ? std::atoll(argv[1]) : 20;
    zedu2_debug::Zedu2Debug::setEnabled(false);
    const fs::path out = fs::temp_directory_path() / "bench_lora_train_run";
    const mx::array latent = bench::seededNormal({32, kPixels / 8, kPixels / 8}, 1);
    const mx::array embedding = bench::seededNormal({1, kText, kJoint}, 2);
    const std::vector<simple_lora_trainer::CachedLatentEntry> latents{{"a.png", latent, kPixels, kPixels, std::nullopt}};
    const std::map<std::string, simple_lora_trainer::CachedEmbeddingEntry> embeddings{{"a", {"a", embedding}}};

    // The anchor: the steps alone.
    auto bare = model();
    must(lora_targets::applyLoRA(*bare, 8, 8.0f, lora_targets::LoRATargetBlocks::all, mx::random::key(5)), "applyLoRA");
    bare->freeze();
    lora_targets::unfreezeLoRAParameters(*bare);
    SimpleLoRATrainer stepper(settings(out, steps, false), zedu2_config::Zedu2Model::klein4B);
    stepper.positionIdCache()["256x256"] = {latent_utils::generateTextPositionIDs(kText),
                                            latent_utils::generateImagePositionIDs(kPixels, kPixels), std::nullopt};
    stepper.installLossFunctions();
    mx::optimizers::AdamW optimizer(1e-4f, {0.9f, 0.999f}, 1e-8f, 1e-4f);
    std::optional<mx::nn::Tree> accumulated;
    const double stepsAlone = seconds([&] {
        for (std::int64_t n = 1; n <= steps; ++n) {
            stepper.setCurrentStep(n);
            auto stepped = stepper.trainStep(latent, embedding, std::nullopt, std::nullopt, kPixels, kPixels, *bare,
                                             optimizer, accumulated, true);
            if (!stepped) must(std::unexpected(stepped.error()), "trainStep");
        }
    });

    double runs[2];
    for (const bool compiled : {false, true}) {
        fs::remove_all(out);
        auto m = model();
        SimpleLoRATrainer trainer(settings(out, steps, compiled), zedu2_config::Zedu2Model::klein4B,
                                  std::make_shared<training_controller::TrainingController>(out));
        runs[compiled] = quietly([&] {
            must(trainer.train(*m, latents, embeddings, {}, 0, std::nullopt), "train");
        });
    }
    std::printf("%lld steps: alone %.3f s, as a run %.3f s: ratio %.2f (target <= 1.3)\n",
                 static_cast<long long>(steps), stepsAlone, runs[0], runs[0] / stepsAlone);
    std::printf("compiled run %.3f s / eager run %.3f s: ratio %.2f (target <= 1.05)\n", runs[1], runs[0],
                 runs[1] / runs[0]);

    std::vector<learning_curve::LossPoint> history;
    for (int i = 0; i < 1000; ++i) history.push_back({i + 1, 0.5f + 0.1f * std::sin(static_cast<float>(i) * 0.1f)});
    fs::create_directories(out);
    const double chart = seconds([&] { learning_curve::writeLearningCurve(history, 20, out); });
    std::printf("chart of 1000 points %.4f s / one step %.4f s: ratio %.2f\n", chart, stepsAlone / steps,
                 chart / (stepsAlone / steps));
    fs::remove_all(out);
}
