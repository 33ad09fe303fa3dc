// LoRA adapter files: both layouts and their prefixes, q/k/v splitting, the
// metadata scale, the target model and what the loader passes over.
#include "core/lora_loader.h"

#include <gtest/gtest.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_test_models.h"

namespace lora_loader_test {

using namespace pictrel_test;
using lora_config::LoRAConfig;
using lora_config::LoRAInfo;
using lora_loader::LoRALoader;

// Writes pairs (A [rank, 2], B [3, rank]) under the given base names, and
// returns the file.
std::filesystem::path writePairs(const fixtures::TempDir& dir, const std::vector<std::string>& bases, int rank = 2,
                                 const std::map<std::string, std::string>& metadata = {}) {
    fixtures::SafetensorsWriter w;
    for (const auto& base : bases) {
        // A pair holds 2 × rank + 3 × rank values: 10 at the default rank 2, and 20 at rank 4,
        // which the clearing test below counts on.
        w.addF32(base + ".lora_A.weight", {rank, 2}, std::vector<float>(rank * 2, 1.0f));
        w.addF32(base + ".lora_B.weight", {3, rank}, std::vector<float>(3 * rank, 1.0f));
    }
    for (const auto& [k, v] : metadata) w.setMetadata(k, v);
    const auto path = dir / "lora.safetensors";
    w.write(path);
    return path;
}

// Uses EXPECT because the function returns a value, and gtest's ASSERT macros only work in
// functions returning void. After a failed load the test goes on with the loader as it is.
LoRALoader loaded(const std::filesystem::path& path) {
    LoRALoader loader(LoRAConfig{path.string()});
    EXPECT_TRUE(loader.load());
    return loader;
}

TEST(LoRALoader, FixtureFilesOfEachLayoutGiveTheModelsLayerPairs) {
    const fixtures::Flux2Geometry geometry;
    for (auto layout : {fixtures::Flux2LoraLayout::diffusers, fixtures::Flux2LoraLayout::peft,
                        fixtures::Flux2LoraLayout::bfl}) {
        SCOPED_TRACE(static_cast<int>(layout));
        fixtures::TempDir dir;
        // Rank 4 and alpha 2 give the metadata scale 2 / 4 = 0.5 that is checked below.
        const auto lora = fixtures::writeFlux2Lora(dir / "a.safetensors", layout, geometry, 4, 2.0f);
        LoRALoader loader(LoRAConfig{(dir / "a.safetensors").string()});
        std::vector<std::string> log;
        // The load runs inside a void lambda, so a failing ASSERT leaves only the lambda and the
        // checks after it still run.
        log = logOf([&] { ASSERT_TRUE(loader.load()); }, zedu2_debug::Level::info);

        std::vector<std::string> expectedPaths;
        std::int64_t parameters = 0;
        for (const auto& pair : lora.pairs) {
            expectedPaths.push_back(pair.layerPath);
            // Counts A for each layer pair. Where a fused q/k/v tensor was split, the same A
            // belongs to three pairs and is added three times, which is how the loader's own total
            // works.
            parameters += static_cast<std::int64_t>(pair.a.values.size() + pair.b.values.size());
            const auto* found = loader.getWeights(pair.layerPath);
            ASSERT_NE(found, nullptr) << pair.layerPath;
            EXPECT_EQ(values(found->loraA.array), pair.a.values) << pair.layerPath;
            EXPECT_EQ(values(found->loraB.array), pair.b.values) << pair.layerPath;
            EXPECT_EQ(found->rank(), 4);
        }
        // Compares order as well as content, so the fixture has to list its pairs in the sorted
        // order that layerPaths returns.
        EXPECT_EQ(loader.layerPaths(), expectedPaths);
        ASSERT_TRUE(loader.info());
        EXPECT_EQ(loader.info()->numLayers, static_cast<std::int64_t>(lora.pairs.size()));
        EXPECT_EQ(loader.info()->rank, 4);
        EXPECT_EQ(loader.info()->numParameters, parameters) << "a shared q/k/v A counts once per split";
        EXPECT_EQ(loader.info()->targetModel, LoRAInfo::TargetModel::unknown);
        EXPECT_EQ(loader.metadataScale(), 0.5f);
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Loaded " + std::to_string(lora.tensorCount) + " tensors"));
        // Only two format names exist in the log: the peft layout differs by its prefix and is
        // reported as Diffusers.
        EXPECT_TRUE(hasLine(log, std::string("[Zedu2] [LoRA] Detected format: ") +
                                     (layout == fixtures::Flux2LoraLayout::bfl ? "BFL" : "Diffusers")));
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Found metadata: alpha=2.0, rank=4.0, computed scale=0.5"));
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] loraA dtype: bfloat16, loraB dtype: bfloat16"));
    }
}

TEST(LoRALoader, TrickyBasePathsMapToLayerPaths) {
    // The prefixes "transformer.", "base_model.model." and both together are removed before
    // mapping. A few names such as img_in and time_in.out_layer are mapped in this table too. In
    // the last row the block part is translated but "ff.linear_in" has no mapping, so the rest of
    // the path stays as written.
    const std::vector<std::pair<std::string, std::string>> diffusers = {
        {"transformer.transformer_blocks.0.attn.to_q", "transformerBlocks.0.attn.toQ"},
        {"base_model.model.single_transformer_blocks.5.attn.to_out", "singleTransformerBlocks.5.attn.toOut"},
        {"base_model.model.transformer.transformer_blocks.1.attn.to_add_out", "transformerBlocks.1.attn.toAddOut"},
        {"transformer_blocks.2.ff_context.linear_out", "transformerBlocks.2.ffContext.linearOut"},
        {"single_transformer_blocks.3.attn.to_qkv_mlp", "singleTransformerBlocks.3.attn.toQkvMlp"},
        {"double_stream_modulation_img.lin", "doubleStreamModulationImg.linear"},
        {"time_text_embed.guidance_embedder.linear_2", "timeGuidanceEmbed.guidanceEmbedder.linear2"},
        {"norm_out.linear", "normOut.linear"},
        {"img_in", "xEmbedder"},
        {"time_in.out_layer", "timeGuidanceEmbed.timestepEmbedder.linear2"},
        {"transformer_blocks.1.ff.linear_in", "transformerBlocks.1.ff.linear_in"},
    };
    // Fused and numbered names get their model names here, for example txt_mlp.2 becomes
    // ffContext.linearOut. The last row has no mapping at all and keeps its whole base name as the
    // layer path, block part included, with a verbose log line.
    const std::vector<std::pair<std::string, std::string>> bfl = {
        {"diffusion_model.double_blocks.4.txt_mlp.2", "transformerBlocks.4.ffContext.linearOut"},
        {"single_blocks.0.linear1", "singleTransformerBlocks.0.attn.toQkvMlp"},
        {"double_blocks.7.img_attn.proj", "transformerBlocks.7.attn.toOut"},
        {"double_blocks.1.img_mlp.0", "transformerBlocks.1.ff.activation.proj"},
        {"single_stream_modulation.lin", "singleStreamModulation.linear"},
        {"time_in.in_layer", "timeGuidanceEmbed.timestepEmbedder.linear1"},
        {"final_layer.linear", "projOut"},
        {"double_blocks.0.img_attn.norm.query_norm", "double_blocks.0.img_attn.norm.query_norm"},
    };
    // Each table is written as one file, so all its rows are loaded together under a single
    // detected format.
    for (const auto* table : {&diffusers, &bfl}) {
        fixtures::TempDir dir;
        std::vector<std::string> bases, expected;
        for (const auto& [base, path] : *table) {
            bases.push_back(base);
            expected.push_back(path);
        }
        // layerPaths returns its paths sorted, so the rows above may stand in any order.
        std::sort(expected.begin(), expected.end());
        // The optional lets the loader be built inside the logged lambda and still be used after
        // it.
        std::optional<LoRALoader> loader;
        auto log = logOf([&] { loader.emplace(loaded(writePairs(dir, bases))); });
        EXPECT_EQ(loader->layerPaths(), expected);
        if (table == &bfl)
            EXPECT_TRUE(hasLine(log, "[Zedu2:V] [LoRA] No mapping for: double_blocks.0.img_attn.norm.query_norm"));
    }
}

TEST(LoRALoader, FusedQkvPairsSplitIntoThreeLayersSharingA) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    std::vector<float> b(10 * 2);
    // Integer division makes both columns of a row equal to the row number (0, 0, 1, 1, up to 9,
    // 9), so the split parts show which rows they took.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i / 2);  // row r holds r
    w.addF32("diffusion_model.double_blocks.2.txt_attn.qkv.lora_A.weight", {2, 8}, std::vector<float>(16, 1.0f));
    // Ten rows do not divide by three: q takes rows 0 to 2, k rows 3 to 5, and v the remaining
    // rows 6 to 9.
    w.addF32("diffusion_model.double_blocks.2.txt_attn.qkv.lora_B.weight", {10, 2}, b);
    w.write(dir / "q.safetensors");
    const auto loader = loaded(dir / "q.safetensors");
    EXPECT_EQ(loader.layerPaths(), (std::vector<std::string>{"transformerBlocks.2.attn.addKProj",
                                                             "transformerBlocks.2.attn.addQProj",
                                                             "transformerBlocks.2.attn.addVProj"}));
    const auto* q = loader.getWeights("transformerBlocks.2.attn.addQProj");
    const auto* v = loader.getWeights("transformerBlocks.2.attn.addVProj");
    EXPECT_EQ(values(q->loraB.array), (std::vector<float>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(values(v->loraB.array), (std::vector<float>{6, 6, 7, 7, 8, 8, 9, 9})) << "v keeps the extra row";
    // Equal ids mean that the layers hold the very same array, not equal copies of it.
    EXPECT_EQ(q->loraA.array.id(), v->loraA.array.id());
    // That is 48 + 20 = 68. The rows of B are divided among the layers and count once, while the
    // shared A counts for each of the three.
    EXPECT_EQ(loader.info()->numParameters, 16 * 3 + 20) << "3 × A plus the rows of B";
}

TEST(LoRALoader, MetadataGivesTheScale) {
    struct Case {
        std::map<std::string, std::string> metadata;
        float scale;
    };
    // The scale is alpha / rank, and alpha may be negative or zero: 0 / 4 gives 0, not the
    // default. The rank must be present, positive and a number from first to last character. " 32"
    // and "32x" fall back to 1.0, although std::stof would accept both, so a change of parser
    // shows up here.
    const std::vector<Case> cases = {
        {{{"lora_alpha", "16"}, {"lora_rank", "32"}}, 0.5f},
        {{{"lora_alpha", "-8"}, {"lora_rank", "32"}}, -0.25f},
        {{{"lora_alpha", "0"}, {"lora_rank", "4"}}, 0.0f},
        {{{"lora_alpha", "16"}}, 1.0f},
        {{{"lora_alpha", "16"}, {"lora_rank", "0"}}, 1.0f},
        {{{"lora_alpha", "16"}, {"lora_rank", "-4"}}, 1.0f},
        {{{"lora_alpha", "16"}, {"lora_rank", " 32"}}, 1.0f},
        {{{"lora_alpha", "16"}, {"lora_rank", "32x"}}, 1.0f},
        {{}, 1.0f},
    };
    for (const auto& [metadata, scale] : cases) {
        fixtures::TempDir dir;
        std::optional<LoRALoader> loader;
        // The tensors have rank 2 whatever the metadata says, so 16 / 32 = 0.5 shows that the
        // scale comes from the metadata alone.
        auto log = logOf([&] { loader.emplace(loaded(writePairs(dir, {"x_embedder"}, 2, metadata))); });
        EXPECT_EQ(loader->metadataScale(), scale) << (metadata.empty() ? "" : metadata.begin()->second);
        // In this table 1.0 arises only from the fallback. A new case with equal alpha and rank
        // would also reach this check, but with a computed scale.
        if (scale == 1.0f)
            EXPECT_TRUE(hasLine(log, "[Zedu2:V] [LoRA] No alpha/rank metadata found, using default scale=1.0"));
    }
    fixtures::TempDir dir;
    auto log = logOf([&] { loaded(writePairs(dir, {"x_embedder"}, 2, {{"format", "pt"}, {"software", "trainer"}})); });
    EXPECT_TRUE(hasLine(log, "[Zedu2:V] [LoRA] Format: pt"));
    EXPECT_TRUE(hasLine(log, "[Zedu2:V] [LoRA] Created with: trainer"));
}

TEST(LoRALoader, TheHighestBlockIndicesNameTheTargetModel) {
    // The two numbers are the highest indices, not counts: 4 and 19 write blocks 0 to 4 and 0 to
    // 19, which the loader reports as 5 and 20.
    auto blocks = [](const char* doubleKind, int doubles, const char* singleKind, int singles) {
        std::vector<std::string> bases;
        for (int i = 0; i <= doubles; ++i) bases.push_back(std::string(doubleKind) + std::to_string(i) + ".img_attn.proj");
        for (int i = 0; i <= singles; ++i) bases.push_back(std::string(singleKind) + std::to_string(i) + ".linear2");
        return bases;
    };
    // Both counts have to match. Eight double blocks occur in klein9B (24 single) and dev (48
    // single), and 31 single blocks match neither. The count is the highest index plus one, with
    // the index starting at 0, so a file without any block keys still reports 1 and 1.
    const std::vector<std::tuple<std::vector<std::string>, LoRAInfo::TargetModel::Case, std::string>> cases = {
        {blocks("double_blocks.", 4, "single_blocks.", 19), LoRAInfo::TargetModel::klein4B, "5 double blocks, 20 single"},
        {blocks("double_blocks.", 7, "single_blocks.", 23), LoRAInfo::TargetModel::klein9B, "8 double blocks, 24 single"},
        {blocks("double_blocks.", 7, "single_blocks.", 47), LoRAInfo::TargetModel::dev, "8 double blocks, 48 single"},
        {blocks("double_blocks.", 7, "single_blocks.", 30), LoRAInfo::TargetModel::unknown, "8 double blocks, 31 single"},
        {blocks("transformer_blocks.", 4, "single_transformer_blocks.", 19), LoRAInfo::TargetModel::klein4B,
         "5 double blocks, 20 single"},
        {{"img_in", "txt_in"}, LoRAInfo::TargetModel::unknown, "1 double blocks, 1 single"},
    };
    for (const auto& [bases, target, structure] : cases) {
        fixtures::TempDir dir;
        std::optional<LoRALoader> loader;
        auto log = logOf([&] { loader.emplace(loaded(writePairs(dir, bases))); });
        EXPECT_EQ(loader->info()->targetModel, target) << structure;
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Detected structure: " + structure + " blocks")) << structure;
    }
}

TEST(LoRALoader, UnusableTensorsArePassedOver) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    // Blocks 10 and 2 are both present to pin down the order of the paths: they sort as text.
    w.addF32("transformer_blocks.10.attn.to_q.lora_A.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("transformer_blocks.10.attn.to_q.lora_B.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("transformer_blocks.2.attn.to_q.lora_A.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("transformer_blocks.2.attn.to_q.lora_B.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("single_transformer_blocks.0.attn.to_out.lora_A.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("single_transformer_blocks.0.attn.to_out.lora_B.weight", {2, 2}, {1, 1, 1, 1});
    // A lora_A without its lora_B gives a warning and no layer. The alpha tensor next to it is not
    // part of a pair and is skipped with a verbose line.
    w.addF32("transformer_blocks.3.attn.to_k.lora_A.weight", {2, 2}, {1, 1, 1, 1});
    w.addF32("transformer_blocks.3.attn.to_k.alpha", {}, {8});
    w.addF32("__metadata_tensor__", {1}, {0});
    // Here both halves exist, but A has one dimension. The pair is left out as a whole and the
    // warning names both shapes.
    w.addF32("transformer_blocks.4.attn.to_k.lora_A.weight", {4}, {1, 1, 1, 1});
    w.addF32("transformer_blocks.4.attn.to_k.lora_B.weight", {2, 2}, {1, 1, 1, 1});
    w.write(dir / "l.safetensors");
    std::optional<LoRALoader> loader;
    auto log = logOf([&] { loader.emplace(loaded(dir / "l.safetensors")); });
    // Text order puts "10" before "2" because '1' sorts before '2'. A switch to numeric order
    // would break this list.
    EXPECT_EQ(loader->layerPaths(), (std::vector<std::string>{"singleTransformerBlocks.0.attn.toOut",
                                                              "transformerBlocks.10.attn.toQ",
                                                              "transformerBlocks.2.attn.toQ"}));
    // Three usable pairs with 4 + 4 values each make 24, the number that the summary line below
    // also prints.
    EXPECT_EQ(loader->info()->numParameters, 3 * 8) << "the half pair and the malformed pair add nothing";
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Warning: Missing pair for transformer_blocks.3.attn.to_k"));
    EXPECT_TRUE(hasLine(log, "[Zedu2:V] [LoRA] Skipping non-LoRA key: transformer_blocks.3.attn.to_k.alpha"));
    // Keys of this kind are passed over without a log line, unlike the alpha tensor.
    EXPECT_EQ(countContaining(log, "__metadata_tensor__"), 0u);
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Warning: Skipping transformer_blocks.4.attn.to_k: lora_A [4] and lora_B "
                             "[2, 2] are not both matrices"));
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Info: 3 layers, rank=2, params=24, target=unknown"));
}

TEST(LoRALoader, MissingAndBrokenFilesLeaveTheLoaderAsConstructed) {
    fixtures::TempDir dir;
    LoRALoader missing(LoRAConfig{(dir / "none.safetensors").string()});
    auto result = missing.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().name, "fileNotFound");
    EXPECT_EQ(result.error().detail, "LoRA file not found: " + (dir / "none.safetensors").string());
    // A failed load leaves info empty, which sets it apart from a successful load of a file
    // without pairs, where info is present with zeros.
    EXPECT_FALSE(missing.info());

    // Four bytes are less than the 8-byte header length that a safetensors file starts with, so
    // the file exists but cannot be parsed.
    fixtures::writeFile(dir / "bad.safetensors", "junk");
    LoRALoader broken(LoRAConfig{(dir / "bad.safetensors").string()});
    ASSERT_FALSE(broken.load());
    EXPECT_FALSE(broken.info());
    EXPECT_FALSE(broken.hasWeightsInMemory());
    EXPECT_EQ(broken.metadataScale(), 1.0f);

    // A file without tensors is no error: the load succeeds, and the summary exists with 0 layers
    // and rank 0.
    auto empty = loaded(writePairs(dir, {}));
    ASSERT_TRUE(empty.info());
    EXPECT_EQ(empty.info()->numLayers, 0);
    EXPECT_EQ(empty.info()->rank, 0);
}

TEST(LoRALoader, ClearingAfterFusionKeepsTheSummary) {
    fixtures::TempDir dir;
    // Rank 4 gives A 4 × 2 = 8 and B 3 × 4 = 12 values, the 20 parameters that info must still
    // report once the arrays are gone.
    auto loader = loaded(writePairs(dir, {"x_embedder"}, 4));
    ASSERT_TRUE(loader.hasWeightsInMemory());
    auto log = logOf([&] { loader.clearWeightsAfterFusion(); });
    EXPECT_FALSE(loader.hasWeightsInMemory());
    // After clearing, a lookup of a path that was loaded returns null, so weights have to be
    // fetched before this call.
    EXPECT_EQ(loader.getWeights("xEmbedder"), nullptr);
    EXPECT_EQ(loader.info()->numParameters, 20);
    // Compares the whole log, so clearing prints exactly one line. Twenty values take at most 80
    // bytes, which rounds to 0.0 MB.
    EXPECT_EQ(log, std::vector<std::string>{"[Zedu2] [LoRA] Cleared weights after fusion, freed ~0.0 MB"});
}

}  // namespace lora_loader_test
