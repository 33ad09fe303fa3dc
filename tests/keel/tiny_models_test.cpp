// The tiny DeepSeek-V4 and GLM files: keel validates and binds them at their
// own shapes, and llama.cpp, which reads the same two layouts, loads them and
// evaluates a token, an independent check of the layout keel binds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/keel_glm_gpu.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel.h"
#include "keel_test_support.h"
#include "llama_shim/llama_shim.h"

namespace tiny_models_test {

using fixtures::KeelData;
using keel_test::OpenedModel;

// Validation comes first because it fills the global variant and compression table that the later
// checks read. Binding then resolves the tensors of the same open model.
TEST(TinyModels, TheTinyDeepSeekFileIsValidatedNamedAndSizedByItsOwnShape) {
    const auto g = fixtures::keelTinyDsv4Geometry();
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "dsv4.gguf", g, KeelData::seeded, true);
    OpenedModel model(dir / "dsv4.gguf");
    ASSERT_EQ(config_validate_model(model.get()), 1);
    EXPECT_STREQ(keel_active_variant.name, "DeepSeek V4 (6 layers of 256)");
    EXPECT_EQ(keel_active_variant.n_layer, 6u);
    // Seven entries are read for six layers, so the last 0 checks the slot just past the model.
    EXPECT_EQ(std::vector<std::uint32_t>(keel_layer_compress_ratio, keel_layer_compress_ratio + 7),
              (std::vector<std::uint32_t>{0, 0, 4, 128, 4, 128, 0}));

    const auto w = keel_test::bindAll(model.get());
    EXPECT_TRUE(weights_have_output_head(w.get()));
    for (std::uint32_t layer = 0; layer < g.layers; ++layer) {
        EXPECT_TRUE(weights_layer_has_required(&w->layers[layer], layer)) << layer;
        // The two conditions split the layers: 0 to 2 carry the token-to-expert table and 3 to 5
        // the expert bias, and no layer has both.
        EXPECT_EQ(w->layers[layer].ffn_gate_tid2eid != nullptr, layer < 3) << layer;
        EXPECT_EQ(w->layers[layer].exp_probs_b != nullptr, layer >= 3) << layer;
    }
    EXPECT_EQ(w->layers[3].ffn_gate_exps->type, KEEL_TYPE_IQ2_XXS);
    // Six layers of an eight-row window: the engine is sized from the file.
    EXPECT_EQ(keel_context_memory_estimate(KEEL_BACKEND_CPU, 4096).raw_kv, 6u * 8 * 512 * 4);
}

// The file has three blocks but two main layers, so the block at index 2 is the nextn block. Block
// 0 is dense and has no expert tensors, while block 1 has experts and no nextn projection.
TEST(TinyModels, TheTinyGlmFileBindsItsDenseExpertAndNextnBlocks) {
    const auto g = fixtures::keelTinyGlmGeometry();
    fixtures::TempDir dir;
    fixtures::writeKeelGlm(dir / "glm.gguf", g, KeelData::seeded, true);
    OpenedModel model(dir / "glm.gguf");
    ASSERT_EQ(config_validate_model(model.get()), 1);
    EXPECT_STREQ(keel_active_variant.name, "GLM (3 layers of 256)");
    EXPECT_EQ(weights_main_layer_count(), 2u);

    const auto w = keel_test::bindAll(model.get());
    EXPECT_NE(w->layers[0].ffn_gate, nullptr);
    EXPECT_EQ(w->layers[0].ffn_gate_exps, nullptr);
    EXPECT_NE(w->layers[1].ffn_gate_exps, nullptr);
    EXPECT_EQ(w->layers[1].nextn_eh_proj, nullptr);
    EXPECT_NE(w->layers[2].nextn_eh_proj, nullptr);
    EXPECT_TRUE(weights_glm_dsa_layer_has_required(&w->layers[2], 2));
}

TEST(TinyModels, TheGpuGlmFileValidatesWithItsEightNormalLayers) {
    const auto g = fixtures::keelGpuGlmGeometry();
    fixtures::TempDir dir;
    fixtures::writeKeelGlm(dir / "glm.gguf", g, KeelData::seeded, true);
    OpenedModel model(dir / "glm.gguf");
    ASSERT_EQ(config_validate_model(model.get()), 1);
    // Eight main layers take indices 0 to 7, which puts the nextn block at index 8.
    EXPECT_EQ(weights_main_layer_count(), 8u);
    const auto w = keel_test::bindAll(model.get());
    EXPECT_NE(w->layers[0].ffn_gate, nullptr);
    EXPECT_NE(w->layers[7].ffn_gate_exps, nullptr);
    EXPECT_NE(w->layers[8].nextn_eh_proj, nullptr);
    // The graph's indexer layers of the eight: the dense lead block and layer 6.
    std::vector<std::uint32_t> indexers;
    for (std::uint32_t l = 0; l < 8; ++l)
        if (fixtures::keelGlmIndexerLayer(g, l)) indexers.push_back(l);
    EXPECT_EQ(indexers, (std::vector<std::uint32_t>{0, 6}));
}

// The single-layer writer must give the same tensors as the full one. Equal counts, followed by a
// lookup of each tensor by name, catch both a missing tensor and an extra one.
TEST(TinyModels, OneGpuGlmLayerAloneHoldsTheWholeFilesTensorsOfThatLayer) {
    const auto g = fixtures::keelGpuGlmGeometry();
    fixtures::GgufWriter whole, one;
    fixtures::addKeelGlmTensors(whole, g, KeelData::seeded);
    fixtures::addKeelGlmLayerTensors(one, g, 6);
    std::size_t in_whole = 0;
    // The dot after the 6 keeps names such as blk.60 out of the count.
    for (const fixtures::GgufTensor& t : whole.tensors()) in_whole += t.name.starts_with("blk.6.") ? 1 : 0;
    ASSERT_EQ(one.tensors().size(), in_whole);
    for (const fixtures::GgufTensor& t : one.tensors()) {
        const fixtures::GgufTensor* w = whole.findTensor(t.name);
        ASSERT_NE(w, nullptr) << t.name;
        EXPECT_EQ(t.dims, w->dims) << t.name;
        EXPECT_EQ(t.type, w->type) << t.name;
        // The byte vectors are compared inside EXPECT_TRUE, so a mismatch prints the tensor name
        // and not the whole contents.
        EXPECT_TRUE(t.bytes == w->bytes) << t.name << " is seeded differently";
    }
}

// Loads a file into llama.cpp, evaluates three tokens and checks the logits.
void expectLlamaRuns(const std::filesystem::path& path, std::uint32_t vocab) {
    // Two files go through this helper, and the trace adds the file name to any failure inside it.
    SCOPED_TRACE(path.filename().string());
    char err[512] = {};
    vantor_llama_set_threads(1);
    vantor_llama_engine* engine = vantor_llama_open(path.c_str(), 0, err, sizeof err);
    // A failed ASSERT returns from this helper only, so the caller still goes on to the other
    // file.
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_EQ(vantor_llama_n_vocab(engine), static_cast<std::int32_t>(vocab));
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(engine, 64, 0, 0, err, sizeof err);
    ASSERT_NE(session, nullptr) << err;
    // The characters serve directly as token ids 107, 101 and 108, so the vocabulary must have
    // more than 108 entries.
    const std::int32_t tokens[] = {'k', 'e', 'l'};
    ASSERT_EQ(vantor_llama_session_sync(session, tokens, 3, err, sizeof err), 0) << err;
    const float* logits = vantor_llama_session_logits(session);
    ASSERT_NE(logits, nullptr);
    // The spread is the largest distance from the first logit and stays 0 only if all logits are
    // equal. The finite check has to come first, because std::max would keep the old spread when
    // given a NaN and hide it.
    float spread = 0;
    for (std::uint32_t i = 0; i < vocab; ++i) {
        ASSERT_TRUE(std::isfinite(logits[i])) << i;
        spread = std::max(spread, std::fabs(logits[i] - logits[0]));
    }
    EXPECT_GT(spread, 0.0f);
    // The session was created from the engine, so it is released before the engine is closed.
    vantor_llama_session_free(session);
    vantor_llama_close(engine);
}

// Both files hold seeded data, and each is checked against the vocabulary size of its own family.
TEST(TinyModels, LlamaCppLoadsBothTinyFilesAndEvaluatesTokens) {
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "dsv4.gguf", fixtures::keelTinyDsv4Geometry(), KeelData::seeded, true);
    fixtures::writeKeelGlm(dir / "glm.gguf", fixtures::keelTinyGlmGeometry(), KeelData::seeded, true);
    expectLlamaRuns(dir / "dsv4.gguf", fixtures::keelDsv4VocabSize());
    expectLlamaRuns(dir / "glm.gguf", fixtures::keelGlmVocabSize());
}

}  // namespace tiny_models_test
