// Model-type words, folder detection, the stub CPU state and the memory estimate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "media/memory_estimate.h"
#include "media/modality.h"
#include "chat/chat_config.h"
#include "models/model.h"
#include "tokenizer/tokenizer.h"

namespace modality_test {

using fixtures::kGiB;
using gen::Modality;

TEST(Modality, WordTable) {
    const std::vector<std::pair<std::string, std::optional<Modality>>> words = {
        {"pictrel_dev", Modality::image}, {"zedu2-klein", std::nullopt}, {"krea", Modality::image},
        {"krea-v2", Modality::image},     {"riro_zadu_x", Modality::image}, {"rirozadu", Modality::image},
        {"rirozadux", std::nullopt},       {"kokoro", Modality::audio},      {"Kokoro", std::nullopt},
        {"acestep", Modality::audio},      {"qwen3_tts", Modality::audio},   {"AudioVideo", Modality::video},
        {"minimax_h3", Modality::video},   {"hunyuan3d_2_1", Modality::mesh}, {"hunyuan3d", Modality::mesh},
        {"hunyuan3", std::nullopt},         {"", std::nullopt},                {"qwen3", std::nullopt},
    };
    for (const auto& [word, modality] : words) EXPECT_EQ(gen::modalityFromType(word), modality) << word;
}

TEST(Modality, FolderDetection) {
    fixtures::TempDir root;
    fixtures::writeMediaConfigFolder(root / "qwen", "qwen3");
    fixtures::writeFile(root / "qwen" / "model_index.json", R"({"_class_name":"RiroZaduPipeline"})");
    fixtures::writeModelIndexFolder(root / "riro", R"({"_class_name":"RiroZaduPipeline"})");
    fixtures::writeModelIndexFolder(root / "riro-version", R"({"_riro_zadu_version":"1"})");
    fixtures::writeFile(root / "numeric" / "config.json", R"({"model_type":3})");
    fixtures::writeFile(root / "numeric" / "model_index.json", R"({"_class_name":"RiroZaduPipeline"})");
    fixtures::writeFlux2MfluxPack(root / "flux");
    fixtures::writeMediaConfigFolder(root / "mesh", "hunyuan3d_2_1");
    fixtures::writeFile(root / "huge" / "config.json",
                        R"({"model_type":"krea",)" + std::string(5 << 20, ' ') + "\"x\":1}");

    EXPECT_EQ(gen::peekModelType((root / "qwen").string()), "qwen3");
    EXPECT_EQ(gen::detectModality((root / "qwen").string()), std::nullopt);
    EXPECT_EQ(gen::peekModelType((root / "riro").string()), "riro_zadu");
    EXPECT_EQ(gen::detectModality((root / "riro-version").string()), Modality::image);
    EXPECT_EQ(gen::peekModelType((root / "numeric").string()), "riro_zadu");
    EXPECT_EQ(gen::peekModelType((root / "flux").string()), "zedu2-klein");
    EXPECT_EQ(gen::detectModality((root / "mesh").string()), Modality::mesh);
    EXPECT_EQ(gen::peekModelType((root / "huge").string()), std::nullopt);
    EXPECT_EQ(gen::peekModelType("relative/mesh"), std::nullopt);
    EXPECT_TRUE(gen::dirHasConfig((root / "mesh").string()));
    EXPECT_FALSE(gen::dirHasConfig("/" + std::string(1020, 'x')));
}

TEST(Modality, PacksThatNeedAWeightFile) {
    fixtures::TempDir root;
    fixtures::writeAudioVideoPack(root / "av", false);
    fixtures::writeAudioVideoPack(root / "av-full", true);
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(gen::detectModality((root / "av").string()), std::nullopt);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[gen] AudioVideo at " + (root / "av").string() +
                              " is missing connector.safetensors; not treating it as a media model"),
              std::string::npos)
        << log;
    EXPECT_EQ(gen::detectModality((root / "av-full").string()), Modality::video);
}

TEST(Modality, StubCpuState) {
    scheduler::CpuState cpu = gen::buildStubCpuState(Modality::video);
    ASSERT_TRUE(cpu.config && cpu.tokenizer && cpu.templates);
    EXPECT_EQ(cpu.config->model_type, "AudioVideo");
    EXPECT_TRUE(cpu.tokenizer->vocab.empty());
    EXPECT_TRUE(cpu.templates->template_text.empty());
    EXPECT_FALSE(cpu.templates->bos_token.has_value());
}

std::uint64_t estimate(const std::filesystem::path& folder, std::string_view type) {
    return gen::estimatePeakResidentBytes(folder.string(), type);
}

TEST(MemoryEstimate, MinimaxH3StagesItsFiles) {
    fixtures::TempDir root;
    fixtures::writeMinimaxH3Pack(root / "h3");
    EXPECT_EQ(estimate(root / "h3", "minimax_h3"), 20 * kGiB);
    {
        const base::ScopedSwitches full(fixtures::switchesWith("MINIMAX_H3_ADALN_PRECOMPUTE", "0"));
        EXPECT_EQ(estimate(root / "h3", "minimax_h3"), 27 * kGiB);
    }
    fixtures::writeMediaPack(root / "encoder-only", "minimax_h3", {{"text_encoder.safetensors", 30 * kGiB}});
    EXPECT_EQ(estimate(root / "encoder-only", "minimax_h3"), 30 * kGiB);
    fixtures::writeMediaConfigFolder(root / "empty", "minimax_h3");
    EXPECT_EQ(estimate(root / "empty", "minimax_h3"), 0u);
}

TEST(MemoryEstimate, LtxDropsTheSmallerTransformerAndAddsItsEncoder) {
    fixtures::TempDir root;
    fixtures::writeAudioVideoPack(root / "ltx", true);
    fixtures::writeMediaPack(root / "gemma", "gemma3", {{"model.safetensors", 2 * kGiB}});
    const base::ScopedSwitches encoder(fixtures::switchesWith("LTX_GEMMA_DIR", (root / "gemma").c_str()));
    EXPECT_EQ(estimate(root / "ltx", "AudioVideo"), 30 * kGiB + 2 * kGiB);
    fixtures::writeMediaPack(root / "dev-only", "AudioVideo",
                             {{"transformer-dev.safetensors", 20 * kGiB}, {"connector.safetensors", kGiB}});
    EXPECT_EQ(estimate(root / "dev-only", "AudioVideo"), 21 * kGiB + 2 * kGiB);
}

TEST(MemoryEstimate, WhatTheFolderSumCounts) {
    fixtures::TempDir root;
    const auto pack = root / "pack";
    fixtures::writeMediaPack(pack, "krea", {{".safetensors", 100}, {"a.safetensor", 1000}, {"x.bin", 1000}});
    fixtures::writeSparseFile(pack / "one" / "b.safetensors", 10);
    fixtures::writeSparseFile(pack / "one" / "two" / "deep.safetensors", 1000);
    fixtures::writeSparseFile(root / "target.bin", 5000);
    std::filesystem::create_symlink(root / "target.bin", pack / "linked.safetensors");
    EXPECT_EQ(estimate(pack, "krea"), 100u + 10u + 5000u);
    EXPECT_EQ(estimate("relative", "krea"), 0u);
    EXPECT_EQ(estimate(root / "missing", "krea"), 0u);
}

}  // namespace modality_test
