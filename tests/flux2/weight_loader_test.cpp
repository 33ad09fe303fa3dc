// Checkpoint folders, the BFL and diffusers key mappings, and putting mapped
// weights into the transformer and the autoencoder.
#include "flux2/weight_loader.h"

#include <gtest/gtest.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2_test_models.h"
#include "mx/io.h"

namespace weight_loader_test {

using namespace pictrel_test;
using weight_loader::WeightTable;
using weight_loader::Zedu2WeightLoader;
using zedu2_transformer::Zedu2Transformer2DModel;

// The value starts as a float32 scalar and is then stored in the requested type. The tests use
// small whole numbers, which bfloat16 holds exactly, so results can be compared with ==.
mx::array filled(mx::Shape shape, float value, mx::Dtype dtype = mx::float32) {
    return mx::full(std::move(shape), mx::array(value), dtype);
}

// Rows 0 … n−1 of an [n, 2] array, row r holding (r, r).
mx::array numberedRows(int n, mx::Dtype dtype = mx::float32) {
    // Each row carries its own number, so after a split or a reorder along axis 0 the values tell
    // which source rows went where.
    return mx::astype(mx::broadcast_to(mx::reshape(mx::arange(0, n), {n, 1}), {n, 2}), dtype);
}

// Stepping by 2 through the flattened values works for arrays of exactly two columns: {{3, 3}, {4,
// 4}} flattens to 3, 3, 4, 4 and gives 3, 4.
std::vector<float> firstColumn(const mx::array& a) {
    std::vector<float> v = values(a), out;
    for (std::size_t i = 0; i < v.size(); i += 2) out.push_back(v[i]);
    return out;
}

TEST(WeightLoader, FolderShardsLoadInNameOrderAndTheLaterFileWins) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter first, second;
    // The key "shared" is in both files with a different value and type, so the table shows which
    // file won on both counts.
    first.addF32("shared", {1}, {1.0f});
    first.addF32("only.first", {2}, {1.0f, 2.0f});
    second.addBF16("shared", {1}, {2.0f});
    first.write(dir / "model-00001-of-00002.safetensors");
    second.write(dir / "model-00002-of-00002.safetensors");
    // A file with another extension must not be counted: the log below still reports 2 files.
    fixtures::writeFile(dir / "config.json", "{}");

    std::optional<base::Result<WeightTable>> loaded;
    auto log = logOf([&] { loaded = Zedu2WeightLoader::loadWeights(dir.path()); });
    ASSERT_TRUE(*loaded) << loaded->error().detail;
    // The first star opens the optional, the second the result. This is valid only after the
    // assertion above has passed.
    const WeightTable& table = **loaded;
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(values(table.at("shared")), std::vector<float>{2.0f});
    EXPECT_EQ(table.at("shared").dtype(), mx::bfloat16) << "tensors keep their stored type";
    // The per-file lines count what each file holds, 2 and 1, although the merged table has just 2
    // entries because one key repeats.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[Zedu2] Found 2 safetensor files in " + dir.path().string(),
                       "[Zedu2] Loaded 2 tensors from model-00001-of-00002.safetensors",
                       "[Zedu2] Loaded 1 tensors from model-00002-of-00002.safetensors"}));
}

TEST(WeightLoader, FoldersWithoutSafetensorsFilesOrWithABrokenOneFail) {
    // The first name ends in .json and merely contains the extension; the second differs in case.
    // Neither counts as a weight file, so the extension is matched at the end of the name and by
    // exact case.
    for (const char* only : {"model.safetensors.index.json", "weights.SAFETENSORS"}) {
        fixtures::TempDir dir;
        fixtures::writeFile(dir / only, "{}");
        auto loaded = Zedu2WeightLoader::loadWeights(dir.path());
        ASSERT_FALSE(loaded) << only;
        EXPECT_EQ(loaded.error().name, "noWeightsFound");
        EXPECT_EQ(loaded.error().detail, "No safetensors files found in: " + dir.path().string());
    }
    fixtures::TempDir dir;
    // A leading dot does not hide a file from the search. It is found and parsed, so the error
    // concerns its content and is not noWeightsFound.
    fixtures::writeFile(dir / ".hidden.safetensors", "not a safetensors file");
    auto broken = Zedu2WeightLoader::loadWeights(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "InvalidSafetensors");
    // A folder that does not exist is reported apart from a folder that exists but holds no
    // weights.
    auto missing = Zedu2WeightLoader::loadWeights(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "fileSystemError");
}

// The tiny transformer written in each layout loads to the same values; the
// element type is float16 where the mapping converts.
TEST(WeightLoader, EveryCheckpointLayoutGivesTheModelTheSameWeights) {
    const fixtures::Flux2Geometry geometry;
    const auto weights = fixtures::flux2TransformerWeights(geometry);
    struct Layout {
        const char* name;
        void (*write)(const std::filesystem::path&, const std::vector<fixtures::Flux2Tensor>&);
        const char* detected;
    };
    // The model's own key names are reported as Diffusers format too: there are two detection
    // results, and keys without the BFL form fall into the second.
    const Layout layouts[] = {
        {"own", fixtures::writeFlux2OwnCheckpoint, "Detected Diffusers format weights"},
        {"bfl", fixtures::writeFlux2BflCheckpoint, "Detected BFL native format weights"},
        {"diffusers", fixtures::writeFlux2DiffusersCheckpoint, "Detected Diffusers format weights"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        fixtures::TempDir dir;
        layout.write(dir.path(), weights);
        auto loaded = Zedu2WeightLoader::loadWeights(dir.path());
        ASSERT_TRUE(loaded);
        // Each layout gets a new model, so values left by the previous layout cannot make a later
        // one pass.
        Zedu2Transformer2DModel model(tinyTransformerConfig(geometry));
        base::Result<void> applied;
        // The info level leaves out the verbose lines. The table is passed as an lvalue and
        // consumed by the call, so it cannot be applied a second time.
        auto log = logOf([&] { applied = Zedu2WeightLoader::applyTransformerWeights(*loaded, model); },
                         zedu2_debug::Level::info);
        ASSERT_TRUE(applied) << applied.error().detail;
        EXPECT_TRUE(loaded->empty()) << "the caller's table is emptied";
        EXPECT_TRUE(hasLine(log, std::string("[Zedu2] ") + layout.detected));
        EXPECT_TRUE(hasLine(log, "[Zedu2] Applied " + std::to_string(weights.size()) +
                                     " weights to transformer (0 not found)"));

        const auto params = parameters(model);
        // Equal counts, together with the lookup of each name below, mean that no parameter of the
        // model is left without a checkpoint tensor.
        ASSERT_EQ(params.size(), weights.size());
        for (const auto& w : weights) {
            const mx::array& p = params.at(w.name);
            EXPECT_EQ(values(p), w.values) << w.name;
            // Both prefixes are needed, because "singleTransformerBlocks." does not start with
            // "transformerBlocks.".
            const bool inBlock = w.name.starts_with("transformerBlocks.") || w.name.starts_with("singleTransformerBlocks.");
            const bool blockLinear = inBlock && w.shape.size() == 2;
            // BFL loading ends in float16 throughout. In the diffusers layout just the
            // two-dimensional weights inside blocks do, so a one-dimensional norm weight in a
            // block and a matrix outside the blocks both stay bfloat16. The own layout converts
            // nothing.
            const mx::Dtype expected = std::string(layout.name) == "bfl"                     ? mx::float16
                                       : std::string(layout.name) == "diffusers" && blockLinear ? mx::float16
                                                                                                 : mx::bfloat16;
            EXPECT_EQ(p.dtype(), expected) << w.name;
        }
    }
}

TEST(WeightLoader, BflKeysMapByTheirRules) {
    const mx::Shape square = {4, 2};
    // The sizes are picked to hit uneven cases. 10 rows do not divide by 3 and 7 rows do not
    // divide by 2, while the 6 text rows split evenly. One key has "x" where the block number
    // belongs, and the last one uses diffusers naming inside a BFL table.
    WeightTable table = {
        {"double_blocks.3.img_attn.qkv.weight", numberedRows(10, mx::bfloat16)},
        {"double_blocks.3.txt_attn.qkv.weight", numberedRows(6)},
        {"double_blocks.0.img_attn.norm.query_norm.scale", filled({2}, 1)},
        {"double_blocks.x.img_attn.proj.weight", filled(square, 2)},
        {"double_blocks.12.txt_mlp.2.weight", filled(square, 3)},
        {"single_blocks.0.norm.query_norm.scale", filled({2}, 4)},
        {"single_blocks.7.linear2.weight", filled(square, 5)},
        {"final_layer.adaLN_modulation.1.weight", numberedRows(7)},
        {"time_in.out_layer.weight", filled(square, 6)},
        {"img_in.bias", filled({4}, 7)},
        {"guidance_in.in_layer.weight", filled(square, 8)},
        {"transformer_blocks.0.attn.to_q.weight", filled(square, 9)},
    };
    WeightTable mapped;
    // The default log level of logOf is used here because the checks below also look for verbose
    // lines, marked [Zedu2:V].
    auto log = logOf([&] { mapped = Zedu2WeightLoader::mapTransformerWeights(table); });
    EXPECT_TRUE(table.empty());

    // A qkv split gives q and k a third rounded down and v the rest: 10 rows become 3, 3 and 4.
    // The final layer swaps its halves at 7 / 2 = 3, so rows 3 to 6 come first and rows 0 to 2
    // follow. The block number "x" is read as 0.
    const std::map<std::string, std::vector<float>> expected = {
        {"transformerBlocks.3.attn.toQ.weight", {0, 1, 2}},
        {"transformerBlocks.3.attn.toK.weight", {3, 4, 5}},
        {"transformerBlocks.3.attn.toV.weight", {6, 7, 8, 9}},
        {"transformerBlocks.3.attn.addQProj.weight", {0, 1}},
        {"transformerBlocks.3.attn.addKProj.weight", {2, 3}},
        {"transformerBlocks.3.attn.addVProj.weight", {4, 5}},
        {"transformerBlocks.0.attn.normQ.weight", {1, 1}},
        {"transformerBlocks.0.attn.toOut.weight", {2, 2, 2, 2}},
        {"transformerBlocks.12.ffContext.linearOut.weight", {3, 3, 3, 3}},
        {"singleTransformerBlocks.0.attn.normQ.weight", {4, 4}},
        {"singleTransformerBlocks.7.attn.toOut.weight", {5, 5, 5, 5}},
        {"normOut.linear.weight", {3, 4, 5, 6, 0, 1, 2}},
        {"timeGuidanceEmbed.timestepEmbedder.linear2.weight", {6, 6, 6, 6}},
        {"timeGuidanceEmbed.guidanceEmbedder.linear1.weight", {8, 8, 8, 8}},
    };
    // Of 12 source keys, 2 are unmapped and 2 split into three, which leaves 8 + 6 = 14 entries.
    // The size check catches an unmapped key that slips through under some other name.
    ASSERT_EQ(mapped.size(), expected.size());
    for (const auto& [key, column] : expected) {
        ASSERT_TRUE(mapped.count(key)) << key;
        const mx::array& a = mapped.at(key);
        // Matrices have two equal columns, so one column describes them; the one-dimensional norm
        // scales are compared whole.
        EXPECT_EQ(a.ndim() == 2 ? firstColumn(a) : values(a), column) << key;
    }
    EXPECT_EQ(mapped.at("transformerBlocks.3.attn.toQ.weight").dtype(), mx::float16);
    EXPECT_EQ(mapped.at("normOut.linear.weight").dtype(), mx::float32) << "only bfloat16 is converted";
    EXPECT_EQ(mapped.at("normOut.linear.weight").shape(), (mx::Shape{7, 2}));

    // The three converted tensors are the q, k and v parts of the single bfloat16 source, so
    // conversion is counted after the split. Block 0 has no qkv here, and its missing probe weight
    // is logged without failing the mapping.
    for (const char* line : {"[Zedu2] BFL format: found 5 double_blocks keys",
                             "[Zedu2:V] Splitting img_attn QKV: double_blocks.3.img_attn.qkv.weight shape=[10, 2]",
                             "[Zedu2] BFL: Swapped normOut.linear.weight halves (dim=3): [7, 2] -> [7, 2]",
                             "[Zedu2] BFL: mapping time_in.out_layer -> timestepEmbedder.linear2: [4, 2]",
                             "[Zedu2:V] BFL format: unmapped key img_in.bias",
                             "[Zedu2] BFL: mapping guidance_in.in_layer -> guidanceEmbedder.linear1: [4, 2]",
                             "[Zedu2:V] BFL format: unmapped key transformer_blocks.0.attn.to_q.weight",
                             "[Zedu2] Mapped 14 BFL format weights", "[Zedu2]   - transformerBlocks keys: 9",
                             "[Zedu2]   - singleTransformerBlocks keys: 2",
                             "[Zedu2] Converted 3 bfloat16 weights to float16 (direct)",
                             "[Zedu2]   transformerBlocks.0.attn.toQ.weight: NOT FOUND"})
        EXPECT_TRUE(hasLine(log, line)) << line;
    // The trailing dot in the pattern keeps the summary line "transformerBlocks keys: 9" out of
    // the count, leaving one line for each mapped block key.
    EXPECT_EQ(countContaining(log, "  - transformerBlocks."), 9u) << "the verbose key listing";
}

TEST(WeightLoader, BflProbeLinesReportTypeAndStatistics) {
    // The statistics use magnitudes: -3 counts as 3, so the minimum is 1 and the mean is (3 + 1 +
    // 2 + 1e31) / 4 = 2.5e30. 1e31 is finite in float32 but is still counted in numInf, so that
    // count goes by size and not by a true infinity.
    std::vector<float> v = {-3, 1, 2, 1e31f};
    WeightTable table = {{"img_in.weight", mx::array(v, {2, 2})},
                         {"single_blocks.0.linear1.weight", mx::astype(mx::array({-2.0f, 2.0f}, {1, 2}), mx::bfloat16)}};
    auto log = logOf([&] { Zedu2WeightLoader::mapTransformerWeights(table); }, zedu2_debug::Level::info);
    // The probe runs before and after the type conversion. A float32 weight is not converted, so
    // the same line appears twice.
    EXPECT_EQ(countContaining(log, "[Zedu2]   xEmbedder.weight: dtype=float32, shape=[2, 2], mean=2.5e+30, max=1e+31, "
                                   "min=1.0, hasNaN=false, numInf=1"),
              2u);
    // For a bfloat16 weight the two probes differ in dtype, which gives one line here and one
    // below. The values -2 and 2 both have magnitude 2, hence min=2.0.
    EXPECT_TRUE(hasLine(log, "[Zedu2]   singleTransformerBlocks.0.attn.toQkvMlp.weight: dtype=bfloat16, shape=[1, 2], "
                             "mean=2.0, max=2.0, min=2.0, hasNaN=false, numInf=0"));
    EXPECT_TRUE(hasLine(log, "[Zedu2]   singleTransformerBlocks.0.attn.toQkvMlp.weight: dtype=float16, shape=[1, 2], "
                             "mean=2.0, max=2.0, min=2.0, hasNaN=false, numInf=0"));
}

TEST(WeightLoader, DiffusersKeysTranslateAndQuantizedPairsBecomeFloat16) {
    const mx::Shape square = {2, 2};
    // Source key on the left, expected key on the right. A leading "transformer." is dropped, the
    // index in "to_out.0" disappears, and "ff.linear_in" becomes "ff.activation.proj". Keys
    // already in the model's form and unknown keys pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> renamed = {
        {"transformer.transformer_blocks.0.attn.to_q.weight", "transformerBlocks.0.attn.toQ.weight"},
        {"single_transformer_blocks.5.attn.to_qkv_mlp_proj.weight", "singleTransformerBlocks.5.attn.toQkvMlp.weight"},
        {"transformer_blocks.2.attn.to_out.0.weight", "transformerBlocks.2.attn.toOut.weight"},
        {"transformer_blocks.1.ff.linear_in.weight", "transformerBlocks.1.ff.activation.proj.weight"},
        {"transformer_blocks.1.ff_context.linear_out.weight", "transformerBlocks.1.ffContext.linearOut.weight"},
        {"time_guidance_embed.timestep_embedder.linear_1.weight", "timeGuidanceEmbed.timestepEmbedder.linear1.weight"},
        {"transformer.single_transformer_blocks.0.attn.norm_k.weight", "singleTransformerBlocks.0.attn.normK.weight"},
        {"xEmbedder.weight", "xEmbedder.weight"},
        {"singleTransformerBlocks.0.attn.toOut.weight", "singleTransformerBlocks.0.attn.toOut.weight"},
        {"unknown.thing", "unknown.thing"},
    };
    WeightTable table;
    // Each tensor is filled with its index in the list, so a value found under a wrong key gives
    // away where it came from. The index of xEmbedder.weight is 7, which the probe line at the end
    // relies on.
    for (std::size_t i = 0; i < renamed.size(); ++i)
        table.emplace(renamed[i].first, filled(square, float(i), mx::bfloat16));
    // With 4 distinct rows a BFL-style swap would show as 2, 3, 0, 1.
    table.emplace("norm_out.linear.weight", numberedRows(4));
    // The pair is joined by the name before "._data" and "._scale". The [2, 1] scale works per
    // row: -2 and 3 times 0.5 give -1 and 1.5, then 4 and -5 times 0.25 give 1 and -1.25.
    table.emplace("transformer_blocks.0.attn.to_k.weight._data", mx::astype(mx::array({-2, 3, 4, -5}, {2, 2}), mx::int8));
    table.emplace("transformer_blocks.0.attn.to_k.weight._scale", mx::array({0.5f, 0.25f}, {2, 1}));
    table.emplace("transformer_blocks.0.attn.to_k.input_scale", mx::array(1.0f));
    table.emplace("transformer_blocks.0.attn.to_k.output_scale", mx::array(1.0f));
    table.emplace("transformer_blocks.0.attn.to_v.weight._data", mx::astype(mx::array({7, 8, 9, 10}, {2, 2}), mx::int8));
    // This key ends in "._scale" but its stem is not the name of the weight, so to_v counts as
    // having no scale. Its integers are kept unscaled, with a warning.
    table.emplace("transformer_blocks.0.attn.to_v.weight._scale_unused._scale", mx::array(1.0f));
    // A scale with 3 rows cannot match data with 2 rows, so this weight must be missing from the
    // result.
    table.emplace("transformer_blocks.0.attn.to_out.0.weight._data", mx::astype(mx::ones({2, 2}), mx::int8));
    table.emplace("transformer_blocks.0.attn.to_out.0.weight._scale", mx::ones({3, 1}));

    WeightTable mapped;
    auto log = logOf([&] { mapped = Zedu2WeightLoader::mapTransformerWeights(table); });
    EXPECT_TRUE(table.empty());
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        ASSERT_TRUE(mapped.count(renamed[i].second)) << renamed[i].first;
        EXPECT_EQ(values(mapped.at(renamed[i].second)), std::vector<float>(4, float(i))) << renamed[i].first;
        EXPECT_EQ(mapped.at(renamed[i].second).dtype(), mx::bfloat16) << "unquantized tensors keep their type";
    }
    EXPECT_EQ(firstColumn(mapped.at("normOut.linear.weight")), (std::vector<float>{0, 1, 2, 3})) << "no half swap";
    const mx::array& k = mapped.at("transformerBlocks.0.attn.toK.weight");
    EXPECT_EQ(k.dtype(), mx::float16);
    EXPECT_EQ(values(k), (std::vector<float>{-1.0f, 1.5f, 1.0f, -1.25f}));
    EXPECT_EQ(values(mapped.at("transformerBlocks.0.attn.toV.weight")), (std::vector<float>{7, 8, 9, 10}));
    // The three additional entries are normOut.linear, toK and toV.
    EXPECT_EQ(mapped.size(), renamed.size() + 3) << "activation scales and lone scales are dropped";
    EXPECT_TRUE(hasLine(log, "[Zedu2:W] No scale found for quantized weight: transformerBlocks.0.attn.toV.weight"));
    // toV is present in the result but is not counted, since no scale was applied to it.
    EXPECT_TRUE(hasLine(log, "[Zedu2] Dequantized 1 qint8 weights to float16"));
    // A scale that does not fit its data is refused rather than broadcast.
    EXPECT_FALSE(mapped.count("transformerBlocks.0.attn.toOut.weight"));
    EXPECT_TRUE(hasLine(log, "[Zedu2:W] Scale [3, 1] does not fit quantized weight transformerBlocks.0.attn.toOut.weight "
                             "[2, 2]; the weight is dropped"));
    EXPECT_TRUE(hasLine(log, "[Zedu2]   xEmbedder.weight: shape=[2, 2], mean=7.0, max=7.0, min=7.0"));
}

TEST(WeightLoader, AnEmptyTableMapsToNothingWithFiveProbeLines) {
    WeightTable table;
    WeightTable mapped;
    // An empty table is not an error here. Without a BFL key it takes the Diffusers path and logs
    // each step with zero counts.
    auto log = logOf([&] { mapped = Zedu2WeightLoader::mapTransformerWeights(table); }, zedu2_debug::Level::info);
    EXPECT_TRUE(mapped.empty());
    // The whole log is compared, so the order matters as well: the source entries are released
    // before dequantization begins.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[Zedu2] Detected Diffusers format weights",
                       "[Zedu2] Input dict cleared \u2014 freed raw weight entries",
                       "[Zedu2] Dequantized 0 qint8 weights to float16",
                       "[Zedu2] === Diffusers Weight Statistics ===",
                       "[Zedu2]   xEmbedder.weight: NOT FOUND",
                       "[Zedu2]   contextEmbedder.weight: NOT FOUND",
                       "[Zedu2]   transformerBlocks.0.attn.toQ.weight: NOT FOUND",
                       "[Zedu2]   transformerBlocks.0.ff.activation.proj.weight: NOT FOUND",
                       "[Zedu2]   singleTransformerBlocks.0.attn.toQkvMlp.weight: NOT FOUND"}));
}

TEST(WeightLoader, VerificationAndSummary) {
    // With no keys at all, the seven required prefixes are returned in a fixed order, which the
    // comparison depends on.
    auto empty = Zedu2WeightLoader::verifyTransformerWeights({});
    EXPECT_FALSE(empty.complete);
    EXPECT_EQ(empty.missing, (std::vector<std::string>{"xEmbedder", "contextEmbedder", "timeGuidanceEmbed",
                                                       "transformerBlocks.0", "singleTransformerBlocks.0", "normOut",
                                                       "projOut"}));
    WeightTable table;
    // One key below a prefix is enough, as the made-up "timeGuidanceEmbed.x" shows. The check
    // finds missing sections, not single missing weights.
    for (const char* key : {"xEmbedder.weight", "contextEmbedder.weight", "timeGuidanceEmbed.x",
                            "transformerBlocks.0.attn.toQ.weight", "normOut.linear.weight", "projOut.weight"})
        table.emplace(key, mx::array(1.0f));
    auto partial = Zedu2WeightLoader::verifyTransformerWeights(table);
    EXPECT_FALSE(partial.complete);
    EXPECT_EQ(partial.missing, std::vector<std::string>{"singleTransformerBlocks.0"});
    table.emplace("singleTransformerBlocks.0.attn.toOut.weight", mx::array(1.0f));
    EXPECT_TRUE(Zedu2WeightLoader::verifyTransformerWeights(table).complete);

    // Weights are grouped by the first part of the key: a.x and a.y give 6 + 4 = 10 parameters. A
    // key without a dot is its own group, and a leading dot is skipped, so ".big" becomes "big".
    WeightTable sizes = {{"a.x", mx::zeros({2, 3})}, {"a.y", mx::zeros({4})}, {"b", mx::array(1.0f)},
                         {".big", mx::zeros({500000, 3000})}};
    auto log = logOf([&] { Zedu2WeightLoader::summarizeWeights(sizes); });
    // Groups are listed from largest to smallest. The size assumes 2 bytes per parameter and
    // decimal gigabytes, whatever the stored type: 1.5e9 × 2 / 1e9 = 3.00.
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] Weight Summary:", "[Zedu2]   big: 1500000000 params (~3.00GB)",
                                             "[Zedu2]   a: 10 params (~0.00GB)", "[Zedu2]   b: 1 params (~0.00GB)",
                                             "[Zedu2] Total: 1500000011 parameters"}));
}

TEST(WeightLoader, KeysWithoutAParameterAreCountedAndOnlyTenAreListed) {
    // 10 is exactly the listing limit and must give no closing line; 13 lists ten keys and sums up
    // the other 3.
    for (int unmatched : {10, 13}) {
        Zedu2Transformer2DModel model(tinyTransformerConfig());
        WeightTable table = {{"projOut.weight", mx::zeros({64, 64})}};
        for (int i = 0; i < unmatched; ++i) table.emplace("nowhere." + std::to_string(i) + ".weight", mx::zeros({1}));
        // Unmatched keys are warnings, so the call still succeeds. An ASSERT inside the lambda
        // leaves just the lambda, and the checks after it still run.
        auto log = logOf([&] { ASSERT_TRUE(Zedu2WeightLoader::applyTransformerWeights(table, model)); },
                         zedu2_debug::Level::info);
        EXPECT_EQ(countContaining(log, "[Zedu2] Warning: No parameter found for key: nowhere."), 10u);
        EXPECT_EQ(hasLine(log, "[Zedu2] ... and 3 more missing parameters"), unmatched == 13);
        EXPECT_EQ(countContaining(log, "more missing parameters"), unmatched == 13 ? 1u : 0u);
        EXPECT_TRUE(hasLine(log, "[Zedu2] Applied 1 weights to transformer (" + std::to_string(unmatched) + " not found)"));
        EXPECT_TRUE(hasLine(log, "[Zedu2]   Weight projOut.weight: shape=[64, 64], dtype=float32"));
        // The one matching key is applied despite the unmatched ones around it.
        EXPECT_EQ(values(model.child_as<mx::nn::Linear>("projOut").weight()), std::vector<float>(64 * 64, 0.0f));
    }
}

// Departure: a mapped array whose shape differs from its parameter's is
// refused before the model changes.
TEST(WeightLoader, AnArrayOfTheWrongShapeFailsAndChangesNothing) {
    Zedu2Transformer2DModel model(tinyTransformerConfig());
    const mx::array before = model.child_as<mx::nn::Linear>("projOut").weight();
    // The projOut entry fits, the xEmbedder entry does not. If weights were set one by one as they
    // are checked, the good entry could already have replaced its parameter.
    WeightTable table = {{"projOut.weight", mx::zeros({64, 64})}, {"xEmbedder.weight", mx::zeros({64, 3})}};
    auto applied = Zedu2WeightLoader::applyTransformerWeights(table, model);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().name, "incompatibleShape");
    EXPECT_EQ(applied.error().detail, "Incompatible shape for xEmbedder.weight: expected [64, 64], got [64, 3]");
    // Comparing array ids shows that the parameter is still the same array, which is stricter than
    // comparing values.
    EXPECT_EQ(model.child_as<mx::nn::Linear>("projOut").weight().id(), before.id());
}

TEST(WeightLoader, AutoencoderWeightsArriveTranslatedAndTransposed) {
    const fixtures::Flux2VaeGeometry geometry;
    const auto weights = fixtures::flux2VaeWeights(geometry);
    fixtures::TempDir dir;
    fixtures::writeFlux2VaeCheckpoint(dir.path(), weights);
    auto table = Zedu2WeightLoader::loadWeights(dir.path());
    ASSERT_TRUE(table);
    autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(tinyVaeConfig(geometry));
    base::Result<void> applied;
    auto log = logOf([&] { applied = Zedu2WeightLoader::applyVAEWeights(*table, vae); }, zedu2_debug::Level::info);
    ASSERT_TRUE(applied) << applied.error().detail;

    const auto params = parameters(vae);
    std::size_t applicable = 0;
    // The stored tensor is the source of truth: its expected form is worked out here and compared
    // exactly, since moving axes does no arithmetic.
    for (const auto& w : weights) {
        SCOPED_TRACE(w.stored.name);
        ASSERT_TRUE(params.count(w.modelPath)) << w.modelPath;
        mx::array expected = fromTensor(w.stored);
        // Four-dimensional kernels are stored as [o, i, h, w] and the model wants [o, h, w, i],
        // hence the axis order 0, 2, 3, 1.
        if (w.stored.shape.size() == 4) expected = mx::transpose(expected, {0, 2, 3, 1});
        EXPECT_EQ(params.at(w.modelPath).shape(), expected.shape());
        EXPECT_EQ(maxAbsDifference(params.at(w.modelPath), expected), 0.0f);
        // Running statistics are set on the batch norm separately and are not part of the applied
        // count in the log.
        if (w.modelPath.find("running") == std::string::npos) ++applicable;
    }
    // The 4 are the running mean and variance, left out of the count above, plus the weight and
    // bias.
    EXPECT_EQ(params.size(), applicable + 4) << "the batch norm's weight and bias have no checkpoint tensor";
    EXPECT_TRUE(hasLine(log, "[Zedu2] VAE Warning: No parameter found for key: latentBatchNorm.numBatchesTracked"));
    EXPECT_TRUE(hasLine(log, "[Zedu2] Applied " + std::to_string(applicable) + " weights to VAE (1 not found)"));
}

TEST(WeightLoader, AutoencoderKeysAndStatisticsFollowTheirRules) {
    const mx::array kernel = mx::reshape(mx::arange(0, 24), {2, 3, 2, 2});
    // Covers nested block names, kernels of two and four dimensions, and a four-dimensional array
    // whose name does not end in ".weight".
    WeightTable source = {
        {"encoder.conv_in.weight", kernel},
        {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight", mx::zeros({2, 2})},
        {"decoder.up_blocks.0.upsamplers.0.conv.bias", mx::zeros({2})},
        {"decoder.mid_block.attentions.0.to_out.0.weight", mx::zeros({2, 2})},
        {"encoder.mid_block.resnets.1.norm1.weight", mx::zeros({2})},
        {"quant_conv.bias", mx::zeros({2})},
        {"post_quant_conv.bias", mx::zeros({2})},
        {"encoder.stats", mx::zeros({1, 2, 3, 4})},
        {"bn.running_var", mx::zeros({2})},
    };
    const WeightTable mapped = Zedu2WeightLoader::mapVAEWeights(source);
    // Unlike mapTransformerWeights, which empties its argument, this mapping only reads it.
    EXPECT_EQ(source.size(), 9u) << "the source table is left as it was";
    std::vector<std::string> keys;
    for (const auto& [key, value] : mapped) keys.push_back(key);
    // The middle block becomes one numbered list with the attention at index 1, so resnets.1 moves
    // to 2. In a down block resnets.0 becomes "0.0", and in an up block the upsampler becomes
    // child 1.
    EXPECT_EQ(keys, (std::vector<std::string>{"decoder.midBlock.1.toOut.weight", "decoder.upBlocks.0.1.conv.bias",
                                              "encoder.convIn.weight", "encoder.downBlocks.1.0.0.convShortcut.weight",
                                              "encoder.midBlock.2.norm1.weight", "encoder.stats",
                                              "latentBatchNorm.runningVar", "postQuantConv.bias", "quantConv.bias"}));
    EXPECT_EQ(mapped.at("encoder.convIn.weight").shape(), (mx::Shape{2, 2, 2, 3}));
    // In the stored order this is input channel 1 at the first pixel. Each channel holds 2 × 2 = 4
    // values, so the number there is 4.
    EXPECT_EQ(values(mapped.at("encoder.convIn.weight"))[1], 4.0f) << "[o, h, w, i] element (0, 0, 0, 1)";
    EXPECT_EQ(mapped.at("encoder.stats").shape(), (mx::Shape{1, 2, 3, 4})) << "only .weight kernels are transposed";

    // Statistics are set only when both are present, and never applied as parameters.
    autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(tinyVaeConfig());
    WeightTable meanOnly = {{"bn.running_mean", filled({16}, 3)}};
    auto log = logOf([&] { ASSERT_TRUE(Zedu2WeightLoader::applyVAEWeights(meanOnly, vae)); }, zedu2_debug::Level::info);
    // The mean still has its initial 4 zeros, so a lone statistic is ignored. The log below counts
    // it neither as applied nor as not found.
    EXPECT_EQ(values(vae.latentBatchNorm().parameter("runningMean")), std::vector<float>(4, 0.0f));
    EXPECT_EQ(log, std::vector<std::string>{"[Zedu2] Applied 0 weights to VAE (0 not found)"});
    WeightTable both = {{"bn.running_mean", filled({16}, 3)}, {"bn.running_var", filled({16}, 5)}};
    ASSERT_TRUE(Zedu2WeightLoader::applyVAEWeights(both, vae));
    // The stored arrays of 16 replace the initial ones of 4, so the statistics take their length
    // from the checkpoint.
    EXPECT_EQ(values(vae.latentBatchNorm().parameter("runningMean")), std::vector<float>(16, 3.0f));
    EXPECT_EQ(values(vae.latentBatchNorm().parameter("runningVar")), std::vector<float>(16, 5.0f));

    // The kernel is written in stored order and reported after the transpose: [8, 3, 3, 2] becomes
    // [8, 3, 2, 3]. The statistics in this table are valid, so just the kernel can cause the
    // refusal.
    WeightTable wrong = {{"encoder.conv_in.weight", mx::zeros({8, 3, 3, 2})}, {"bn.running_mean", filled({16}, 1)},
                         {"bn.running_var", filled({16}, 1)}};
    auto refused = Zedu2WeightLoader::applyVAEWeights(wrong, vae);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Incompatible shape for encoder.convIn.weight: expected [8, 3, 3, 3], got [8, 3, 2, 3]");
    // The value 3 comes from the successful call above; the 1 from the refused table must not show
    // up. This check depends on the same vae being used throughout.
    EXPECT_EQ(values(vae.latentBatchNorm().parameter("runningMean")), std::vector<float>(16, 3.0f))
        << "a refused update sets no statistics either";
}

TEST(WeightLoader, QuantizedTransformerLoadsLogTheirQuantization) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    // A single unrelated tensor is enough, because this function loads the table without checking
    // it for transformer keys.
    w.addF32("x", {1}, {1});
    w.write(dir / "m.safetensors");
    using quantization_config::TransformerQuantization;
    // bf16 is the case that adds no quantization line.
    auto quiet = logOf([&] { ASSERT_TRUE(Zedu2WeightLoader::loadQuantizedTransformer(dir.path(), TransformerQuantization::bf16)); });
    EXPECT_EQ(countContaining(quiet, "quantized weights"), 0u);
    auto int4 = logOf([&] { ASSERT_TRUE(Zedu2WeightLoader::loadQuantizedTransformer(dir.path(), TransformerQuantization::int4)); });
    // back() requires this to be the last line, so it is written after the folder has been loaded.
    EXPECT_EQ(int4.back(), "[Zedu2] Loading int4 quantized weights");
    // With a missing folder the error is returned before anything is logged, the quantization line
    // included.
    auto failed = logOf([&] { EXPECT_FALSE(Zedu2WeightLoader::loadQuantizedTransformer(dir / "none", TransformerQuantization::qint8)); });
    EXPECT_TRUE(failed.empty());
}

}  // namespace weight_loader_test
