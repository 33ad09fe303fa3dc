// Loading encoder folders: file order, quantization before the weights,
// strict parameters, tying, refused configurations and inputs, and the
// plain weight loader.
#include <gtest/gtest.h>

#include <fstream>

#include "encoder_models.h"
#include "encoders/flux_debug.h"
#include "encoders/text_encoder_weight_loader.h"
#include "fixtures/output_capture.h"
#include "mx/io.h"

namespace encoder_loading_test {

using encoder_test::WrittenEncoder;

// Two layers keep the folders small, and the tests below count on them: the number of linear
// layers, the tensors missing with layer 1 and the cache list that is one short. Zero bits writes
// plain, unpacked weights.
fixtures::Qwen3EncoderSpec smallSpec(int bits = 0) {
    fixtures::Qwen3EncoderSpec spec = fixtures::teQwen3Spec();
    spec.layers = 2;
    spec.quantBits = bits;
    return spec;
}

// Rewrites model.safetensors through `edit`.
void editWeights(const std::filesystem::path& folder,
                 const std::function<void(std::vector<std::pair<std::string, mx::array>>&)>& edit) {
    std::vector<std::pair<std::string, mx::array>> tensors;
    {
        // Copies, so the mapped file may be replaced.
        auto file = mx::load_safetensors((folder / "model.safetensors").string());
        // A failed ASSERT returns from this helper only, so the calling test carries on with the
        // folder unedited.
        ASSERT_TRUE(file.has_value());
        std::vector<mx::array> all;
        for (auto& [name, value] : file->tensors) {
            tensors.emplace_back(name, mx::copy(value));
            all.push_back(tensors.back().second);
        }
        // Arrays are lazy, so the copies must be computed while the file is still loaded. Left
        // pending, they would read their data only during the save, from the very file being
        // overwritten. The list shares its arrays with `tensors`, so evaluating one evaluates
        // both.
        mx::eval(all);
    }
    edit(tensors);
    ASSERT_TRUE(mx::save_safetensors((folder / "model.safetensors").string(), tensors).has_value());
}

void editConfig(const std::filesystem::path& folder, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(folder / "config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    edit(config);
    fixtures::writeFile(folder / "config.json", config.dump());
}

// An unexpected success is recorded as a test failure and yields an empty error, so the caller's
// text checks fail too and nothing reads an error that isn't there.
base::Error loadFailure(const std::filesystem::path& folder) {
    auto model = qwen3_model::Qwen3ForCausalLM::load(folder);
    EXPECT_FALSE(model.has_value());
    return model ? base::Error{} : model.error();
}

TEST(Qwen3Loading, ShardsLoadInNameOrder) {
    WrittenEncoder encoder(smallSpec());
    std::filesystem::rename(encoder.folder() / "model.safetensors", encoder.folder() / "model-00001-of-00002.safetensors");
    // The first shard is the complete model; this one repeats a single tensor with a recognizable
    // value. Its 64 entries match the norm's shape, since another shape would make the load fail.
    ASSERT_TRUE(mx::save_safetensors((encoder.folder() / "model-00002-of-00002.safetensors").string(),
                                     {{"model.norm.weight", mx::full({64}, mx::array(2.0f), mx::bfloat16)}}));
    auto model = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(model);
    const auto norm = encoder_test::floats(model->model().child("norm")->parameter("weight"));
    EXPECT_EQ(norm, std::vector<float>(64, 2.0f)) << "the later shard's tensor replaces the earlier one's";
}

TEST(Qwen3Loading, AQuantizationRecordQuantizesTheWholeTreeFirst) {
    WrittenEncoder encoder(smallSpec(8));
    auto model = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(model);
    int linears = 0;
    for (const auto& [path, module] : model->leaf_modules()) {
        if (auto* linear = dynamic_cast<mx::nn::Linear*>(module.get())) {
            // The quantized classes derive from the plain ones, so the outer cast finds both kinds
            // and this one returns null for a layer that was left unquantized.
            auto* q = dynamic_cast<mx::nn::QuantizedLinear*>(linear);
            ASSERT_NE(q, nullptr) << path;
            EXPECT_EQ(q->bits(), 8);
            EXPECT_EQ(q->group_size(), 64);
            ++linears;
        }
        if (auto* table = dynamic_cast<mx::nn::Embedding*>(module.get())) {
            auto* q = dynamic_cast<mx::nn::QuantizedEmbedding*>(table);
            ASSERT_NE(q, nullptr) << path;
            EXPECT_EQ(q->bits(), 8);
        }
    }
    // Seven linear layers in each of the two blocks plus the head make 15. The count also keeps
    // the loop from passing without having found any.
    EXPECT_EQ(linears, 2 * 7 + 1) << "the head too";
    EXPECT_TRUE(model->useTiedWeights);
}

TEST(Qwen3Loading, MissingAndMisshapedTensorsAreNamed) {
    WrittenEncoder encoder(smallSpec());
    // One edit prepares three cases: a whole layer missing, a norm of 32 values where 64 belong,
    // and a name the model doesn't know. The load gathers the first two into one message and does
    // not stop at the first problem.
    editWeights(encoder.folder(), [](auto& tensors) {
        std::erase_if(tensors, [](const auto& t) { return t.first.starts_with("model.layers.1."); });
        for (auto& [name, value] : tensors)
            if (name == "model.norm.weight") value = mx::ones({32}, mx::bfloat16);
        tensors.emplace_back("model.extra.weight", mx::ones({4}));
    });
    const base::Error error = loadFailure(encoder.folder());
    EXPECT_EQ(error.name, "loadError");
    EXPECT_TRUE(error.detail.starts_with("Failed to load Qwen3 model: missing tensors: model.layers.1."))
        << error.detail;
    EXPECT_NE(error.detail.find(" and 1 more"), std::string::npos) << "eleven missing: ten named, then a count";
    EXPECT_NE(error.detail.find("tensors of another shape: model.norm.weight [32] for [64]"), std::string::npos)
        << error.detail;
    EXPECT_EQ(error.detail.find("model.extra.weight"), std::string::npos) << "unknown names only warn";
}

TEST(Qwen3Loading, AnUntiedFolderNeedsItsHead) {
    fixtures::Qwen3EncoderSpec spec = smallSpec();
    spec.tied = false;
    WrittenEncoder encoder(spec);
    // The configuration still says untied, so the loader must report the absent head and not
    // quietly reuse the embedding table.
    editWeights(encoder.folder(), [](auto& tensors) {
        std::erase_if(tensors, [](const auto& t) { return t.first == "lm_head.weight"; });
    });
    const base::Error error = loadFailure(encoder.folder());
    EXPECT_EQ(error.detail, "Failed to load Qwen3 model: missing tensors: lm_head.weight");

    // A head tensor turns tying off even when the configuration asks for it.
    WrittenEncoder headed(spec);
    // The spec is untied, so lm_head.weight is in the file; only the flag in the configuration
    // changes.
    editConfig(headed.folder(), [](nlohmann::json& c) { c["tie_word_embeddings"] = true; });
    auto model = encoder_test::loadQwen3(headed.folder());
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->useTiedWeights);
}

TEST(Qwen3Loading, AMalformedQuantizationRecordOverPackedWeightsFails) {
    WrittenEncoder encoder(smallSpec(8));
    // The new record has a group size but no bits. The model then stays unquantized while the file
    // still holds 8-bit packed weights, and the shape check is what catches the mismatch.
    editConfig(encoder.folder(), [](nlohmann::json& c) { c["quantization"] = {{"group_size", 64}}; });
    const base::Error error = loadFailure(encoder.folder());
    EXPECT_EQ(error.name, "loadError");
    // Packed rows are stored as 32-bit words: 64 values of 8 bits are 512 bits, or 16 words,
    // against the 64 columns of the plain table.
    EXPECT_NE(error.detail.find("tensors of another shape: model.embed_tokens.weight [151936, 16] for [151936, 64]"),
              std::string::npos)
        << error.detail;
}

TEST(Qwen3Loading, RefusedConfigurationsAndFolders) {
    for (const char* key : {"num_attention_heads", "num_key_value_heads"}) {
        WrittenEncoder encoder(smallSpec());
        // Zero is a well-formed integer, so decoding accepts it; the refusal comes from a check of
        // the values and carries its own error name, not decodingError or loadError.
        editConfig(encoder.folder(), [&](nlohmann::json& c) { c[key] = 0; });
        const base::Error error = loadFailure(encoder.folder());
        EXPECT_EQ(error.name, "invalidConfig") << key;
        EXPECT_EQ(error.detail, "Invalid Qwen3 model configuration");
    }
    WrittenEncoder empty(smallSpec());
    // config.json stays in place, so the absent weights are all that is wrong with the folder.
    // Both loaders get the same one and differ only in the model name in their message.
    std::filesystem::remove(empty.folder() / "model.safetensors");
    EXPECT_EQ(loadFailure(empty.folder()).detail, "No safetensors files found in Qwen3 model directory");
    auto vl = qwen3vl_model::Qwen3VLForCausalLM::load(empty.folder());
    ASSERT_FALSE(vl.has_value());
    EXPECT_EQ(vl.error().detail, "No safetensors files found in Qwen3-VL model directory");
}

TEST(Qwen3Loading, CacheListsAndMasksMustFitBeforeAnyWork) {
    WrittenEncoder encoder(smallSpec());
    auto model = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(model);
    const mx::array ids = encoder_test::idArray(encoder_test::promptIds(5));
    // One cache for a model of two layers. The call returns an error and leaves the list
    // untouched, so a caller can still use its caches afterwards.
    std::vector<kv_cache::KVCache> short_list(1);
    auto cached = model->forward(ids, &short_list);
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error().detail, "Qwen3 model: 1 caches for 2 layers");
    EXPECT_EQ(short_list.front().length(), 0) << "nothing was appended";
    // No caches are passed here, so the mask alone is at fault: it covers 4 positions for 5 ids.
    auto masked = (*model)(ids, nullptr, false, mx::ones({1, 4}, mx::int32));
    ASSERT_FALSE(masked.has_value());
    EXPECT_EQ(masked.error().detail, "Qwen3 model: the attention mask must be [batch, 5]");
}

TEST(TextEncoderWeightLoader, FoldersNamesAndSummaries) {
    using text_encoder_weight_loader::TextEncoderWeightLoader;
    fixtures::TempDir dir;
    // The index file has .safetensors inside its name but ends in .json, so it must not count as a
    // weight file.
    fixtures::writeFile(dir / "model.safetensors.index.json", "{}");
    auto none = TextEncoderWeightLoader::loadWeights(dir.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().detail, "No safetensors files found in model directory");

    // b is written before a, so creation order and name order differ. By name, a gives model.w
    // ones and b then replaces them with twos.
    ASSERT_TRUE(mx::save_safetensors((dir / "b.safetensors").string(), {{"model.w", mx::full({2}, mx::array(2.0f))}}));
    ASSERT_TRUE(mx::save_safetensors((dir / "a.safetensors").string(),
                                     {{"model.w", mx::ones({2})}, {"model.model.x", mx::array(1.0f)}}));
    auto weights = TextEncoderWeightLoader::loadWeights(dir.path());
    ASSERT_TRUE(weights.has_value());
    EXPECT_EQ(encoder_test::floats(weights->at("model.w")), (std::vector<float>{2, 2}));
    const auto converted = TextEncoderWeightLoader::convertWeightKeys(*weights);
    EXPECT_TRUE(converted.count("w"));
    EXPECT_TRUE(converted.count("model.x")) << "the prefix goes once";

    // The summary goes through the debug log, which prints nothing while it is off.
    flux_debug::FluxDebug::setEnabled(true);
    fixtures::OutputCapture out(1);
    TextEncoderWeightLoader::summarizeWeights(converted);
    const std::string log = out.finish();
    flux_debug::FluxDebug::setEnabled(false);
    // A scalar has an empty shape and counts as one parameter; with the two values of w the total
    // is 3.
    EXPECT_NE(log.find("]   model.x: [] (1 params)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Total parameters: 3\n"), std::string::npos) << log;
}

}  // namespace encoder_loading_test
