#pragma once
// Shared by the training-run tests: the tiny bf16 transformer, cached
// latents at two image sizes, caption embeddings keyed by a stem and by a
// file name, the run's settings, and a run whose console output is kept.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/simple_lora_trainer.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_debug.h"
#include "lora_training_models.h"
#include "mx/random.h"

namespace pictrel_test {

using simple_lora_trainer::CachedEmbeddingEntry;
using simple_lora_trainer::CachedLatentEntry;
using simple_lora_trainer::SimpleLoRATrainer;

inline mx::array seeded(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// One forward folder for the whole test program (writing it is the slow part).
inline const ForwardFolder& sharedFolder() {
    static const ForwardFolder folder(false);
    return folder;
}

struct RunData {
    std::vector<CachedLatentEntry> latents{{"photos/cat.png", seeded({32, 16, 16}, 3), 128, 128, std::nullopt},
                                           {"dog.png", seeded({32, 8, 16}, 4), 128, 64, std::nullopt}};
    std::map<std::string, CachedEmbeddingEntry> embeddings{
        {"cat", {"a photo of sks cat", seeded({1, 24, 192}, 5)}},
        {"dog.png", {"a photo of dog cat", seeded({1, 24, 192}, 6)}}};
};

inline simple_lora_config::SimpleLoRAConfig runSettings(const std::filesystem::path& out) {
    simple_lora_config::SimpleLoRAConfig c(out);
    c.rank = 4;
    c.alpha = 8.0f;
    c.learningRate = 1e-3f;
    c.maxSteps = 12;
    c.saveEveryNSteps = 4;
    c.logEveryNSteps = 5;
    c.dopEnabled = false;
    c.validationSeed = 11;
    return c;
}

// A trainer's run on a fresh transformer with its printed lines.
struct RunOutcome {
    base::Result<void> result;
    std::vector<std::string> printed;
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> model;
};

inline RunOutcome runTrainer(SimpleLoRATrainer& trainer, const RunData& data, std::int64_t startStep = 0,
                             const std::optional<std::filesystem::path>& optimizerState = std::nullopt,
                             const simple_lora_trainer::TextEncoder& encoder = {}) {
    zedu2_debug::Zedu2Debug::setEnabled(false);
    RunOutcome outcome{{}, {}, loadAs(sharedFolder())};
    fixtures::OutputCapture out(1);
    outcome.result = trainer.train(*outcome.model, data.latents, data.embeddings, encoder, startStep, optimizerState);
    outcome.printed = lines(out.finish());
    return outcome;
}

inline bool printedLine(const RunOutcome& o, const std::string& line) {
    return std::find(o.printed.begin(), o.printed.end(), line) != o.printed.end();
}

// The lines that start with `prefix`.
inline std::vector<std::string> printedStarting(const RunOutcome& o, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : o.printed)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

}  // namespace pictrel_test
