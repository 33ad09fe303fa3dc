// train-lora's training run through the real binary over the tiny models:
// a whole run with no network, an adapter that changes the pipeline's
// picture, steering from other `pictrel training` processes, the exact
// resume, and what becomes of a pause checkpoint.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/models_directory.h"
#include "core/training_state.h"
#include "fixtures/temp_dir.h"
#include "training_world.h"

namespace {

using namespace pictrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// The "Step n/N | Loss: x" lines from step `from` on.
std::vector<std::string> lossLines(const std::string& text, int from) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Step ") || line.find(" | Loss: ") == std::string::npos) continue;
        if (std::stoi(line.substr(5)) >= from) lines.push_back(line.substr(0, line.find(" | ETA")));
    }
    return lines;
}

TEST(TrainLoRARun, TrainsEndToEndWithoutNetwork) {
    TrainingWorld world;
    const fs::path out = world.root() / "O";
    const auto run = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 6, 3)),
                                          world.sandbox().environment());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {"Loading VAE...", "  VAE loaded ✓", "  Text encoder loaded ✓",
                             "  Using BASE model (bf16) for LoRA training ✓", "  Transformer loaded ✓",
                             "  Loaded 3 samples", "  Encoding: 3/3", "  Cached 3 latents ✓", "  Cached 2 embeddings ✓",
                             "Output saved to: "})
        EXPECT_TRUE(run.out.find(line) != std::string::npos) << line << "\n" << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("downloading")));
    EXPECT_THAT(run.out, Not(HasSubstr("Found existing checkpoint")));
    EXPECT_EQ(count(run.out, "\nTraining complete!\n"), 2u) << run.out;
    EXPECT_TRUE(hasLine(run.out, "Output saved to: " + out.string()));
    EXPECT_EQ(lossLines(run.out, 1).size(), 6u);
    for (const char* name : {"p0_256x256_latent.safetensors", "p1_256x256_latent.safetensors",
                             "p2_256x256_latent.safetensors"})
        EXPECT_TRUE(fs::exists(out / ".latent_cache" / name)) << name;
    for (const char* name : {"checkpoint_000003/lora.safetensors", "checkpoint_000006/training_state.json",
                             "lora_final.safetensors"})
        EXPECT_TRUE(fs::exists(out / name)) << name;

    // The adapter changes what the pipeline draws.
    models_directory::configureModelsDirectory(world.models().string());
    const auto draw = [&](bool withAdapter) {
        zedu2_pipeline::Zedu2Pipeline pipeline(
            zedu2_config::Zedu2Model::klein4B,
            {quantization_config::MistralQuantization::mlx8bit, quantization_config::TransformerQuantization::bf16},
            memory_config::MemoryOptimizationConfig::disabled, std::nullopt, world.pipelineGeometry());
        if (withAdapter) EXPECT_TRUE(pipeline.loadLoRA({(out / "lora_final.safetensors").string(), 1.0f}).has_value());
        zedu2_pipeline::GenerationRequest request;
        request.prompt = "a photo of a dog";
        request.width = request.height = 64;
        request.steps = 2;
        request.seed = 5;
        auto image = pipeline.generateTextToImage(request);
        EXPECT_TRUE(image.has_value()) << image.error().text();
        return image ? image->rgba : std::vector<std::uint8_t>{};
    };
    const auto plain = draw(false);
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(plain, draw(true));
}

}  // namespace
