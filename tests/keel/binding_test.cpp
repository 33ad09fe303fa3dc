// Binding on full-shape skeletons: every tensor info at its real shape and
// type over a data section that is a hole, never read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_engine.h"
#include "keel/keel_weights.h"
#include "keel_test_support.h"

namespace binding_test {

using fixtures::GgmlType;
using fixtures::GgufWriter;
using fixtures::KeelData;
using keel_test::exactly;
using keel_test::OpenedModel;
using keel_test::tensorName;

using Change = std::function<void(GgufWriter&)>;

// The Flash skeleton, with compressor and indexer tensors also on layers 0
// and 1 (which keep only the raw window and must not bind them).
GgufWriter flashSkeleton() {
    const auto g = fixtures::keelFlashGeometry();
    GgufWriter w;
    fixtures::setKeelDsv4Metadata(w, g);
    fixtures::addKeelDsv4Tensors(w, g, KeelData::holes);
    for (const char* layer : {"blk.0.", "blk.1."}) {
        const std::string p = layer;
        w.addTensorInfo(p + "attn_compressor_ape.weight", {512, 128}, GgmlType::F16);
        w.addTensorInfo(p + "attn_compressor_kv.weight", {4096, 512}, GgmlType::F16);
        w.addTensorInfo(p + "attn_compressor_gate.weight", {4096, 512}, GgmlType::F16);
        w.addTensorInfo(p + "attn_compressor_norm.weight", {512}, GgmlType::F32);
        w.addTensorInfo(p + "indexer.proj.weight", {4096, 64}, GgmlType::F16);
    }
    return w;
}

GgufWriter glmSkeleton() {
    GgufWriter w;
    fixtures::setKeelGlmMetadata(w, fixtures::keelGlmGeometry());
    fixtures::addKeelGlmTensors(w, fixtures::keelGlmGeometry(), KeelData::holes);
    return w;
}

void retype(GgufWriter& w, const std::string& name, GgmlType type) { w.findTensor(name)->type = type; }

std::vector<std::uint64_t> dimsOf(const keel_tensor* t) { return {t->dims, t->dims + t->n_dims}; }

TEST(TensorBinding, FlashBindsEachLayersOwnCompressorIndexerAndHashTensors) {
    fixtures::TempDir dir;
    flashSkeleton().write(dir / "flash.gguf");
    OpenedModel model(dir / "flash.gguf");
    ASSERT_GT(model->size, std::uint64_t{50} << 30);  // the real apparent size, never read
    config_validate_model(model.get());
    const auto w = keel_test::bindAll(model.get());

    for (std::uint32_t layer : {0u, 1u}) {
        const keel_layer_weights& l = w->layers[layer];
        EXPECT_EQ(l.attn_compressor_ape, nullptr) << layer;
        EXPECT_EQ(l.attn_compressor_kv, nullptr) << layer;
        EXPECT_EQ(l.indexer_proj, nullptr) << layer;
    }
    EXPECT_EQ(dimsOf(w->layers[3].attn_compressor_ape), (std::vector<std::uint64_t>{512, 128}));
    EXPECT_EQ(w->layers[3].indexer_compressor_ape, nullptr);
    EXPECT_EQ(w->layers[3].indexer_attn_q_b, nullptr);
    EXPECT_EQ(dimsOf(w->layers[2].attn_compressor_ape), (std::vector<std::uint64_t>{1024, 4}));
    EXPECT_EQ(dimsOf(w->layers[2].indexer_compressor_ape), (std::vector<std::uint64_t>{256, 4}));
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
        const keel_tensor* ids = w->layers[layer].ffn_gate_tid2eid;
        ASSERT_NE(ids, nullptr) << layer;
        EXPECT_EQ(ids->type, KEEL_TYPE_I32);
        EXPECT_EQ(dimsOf(ids), (std::vector<std::uint64_t>{6, 129280}));
        // The file has no router bias on its hash layers: the slot stays empty.
        EXPECT_EQ(w->layers[layer].exp_probs_b, nullptr) << layer;
    }
    EXPECT_EQ(w->layers[3].ffn_gate_tid2eid, nullptr);
    EXPECT_EQ(tensorName(w->layers[42].exp_probs_b), "blk.42.exp_probs_b.bias");
    EXPECT_TRUE(weights_have_output_head(w.get()));
    auto engine = std::make_unique<keel_engine>();
    EXPECT_FALSE(keel_engine_has_output_head(engine.get()));
    engine->weights = *w;
    EXPECT_TRUE(keel_engine_has_output_head(engine.get()));
    EXPECT_FALSE(keel_engine_has_output_head(nullptr));
}

TEST(TensorBinding, LayoutFaultsEndTheProcessNamingTheTensor) {
    const struct {
        const char* name;
        Change change;
        const char* line;
    } cases[] = {
        {"gate Q4_K with up Q2_K",
         [](GgufWriter& w) {
             retype(w, "blk.5.ffn_gate_exps.weight", GgmlType::Q4_K);
             retype(w, "blk.5.ffn_up_exps.weight", GgmlType::Q2_K);
         },
         "keel: routed gate/up experts use different quant types in layer 5\n"},
        {"attn_q_a as Q5_K", [](GgufWriter& w) { retype(w, "blk.0.attn_q_a.weight", GgmlType::Q5_K); },
         "keel: tensor blk.0.attn_q_a.weight has type q5_k, expected q8_0, q4_K, or q4_0\n"},
        {"a routed expert as F16", [](GgufWriter& w) { retype(w, "blk.7.ffn_down_exps.weight", GgmlType::F16); },
         "keel: tensor blk.7.ffn_down_exps.weight has type 1 (f16), expected a routed expert quant type\n"},
        {"the indexer query as F32", [](GgufWriter& w) { retype(w, "blk.2.indexer.attn_q_b.weight", GgmlType::F32); },
         "keel: tensor blk.2.indexer.attn_q_b.weight has type f32, expected f16 or q8_0\n"},
        {"a wrong width", [](GgufWriter& w) { w.findTensor("blk.0.attn_kv.weight")->dims = {4096, 256}; },
         "keel: tensor blk.0.attn_kv.weight has shape [4096, 256]; the layer takes [4096, 512]\n"},
        {"a missing tensor after a wrong width",
         [](GgufWriter& w) {
             w.findTensor("blk.0.attn_kv.weight")->dims = {4096, 256};
             w.removeTensor("blk.40.ffn_norm.weight");
         },
         "keel: required tensor is missing: blk.40.ffn_norm.weight\n"},
        {"no hash routing on layer 2", [](GgufWriter& w) { w.removeTensor("blk.2.ffn_gate_tid2eid.weight"); },
         "keel: required tensor is missing: blk.2.ffn_gate_tid2eid.weight\n"},
        {"an output scale of two dimensions", [](GgufWriter& w) { w.findTensor("output_hc_scale.weight")->dims = {1, 1}; },
         "keel: tensor output_hc_scale.weight has shape [1, 1]; the layer takes [1]\n"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        GgufWriter w = flashSkeleton();
        c.change(w);
        w.write(dir / "flash.gguf");
        EXPECT_EXIT(
            {
                OpenedModel model(dir / "flash.gguf");
                config_validate_model(model.get());
                keel_test::bindAll(model.get());
            },
            testing::ExitedWithCode(1), exactly(c.line))
            << c.name;
    }
}

TEST(TensorBinding, GlmBindsItsMainBlocksAndTheNextnBlockAfterThem) {
    fixtures::TempDir dir;
    glmSkeleton().write(dir / "glm.gguf");
    OpenedModel model(dir / "glm.gguf");
    config_validate_model(model.get());
    EXPECT_EQ(weights_main_layer_count(), 78u);
    const auto w = keel_test::bindAll(model.get());
    EXPECT_EQ(tensorName(w->layers[2].ffn_down), "blk.2.ffn_down.weight");
    EXPECT_EQ(w->layers[3].ffn_down, nullptr);
    EXPECT_EQ(tensorName(w->layers[3].exp_probs_b), "blk.3.exp_probs_b.bias");
    EXPECT_EQ(w->layers[77].nextn_eh_proj, nullptr);
    EXPECT_EQ(tensorName(w->layers[78].nextn_shared_head_norm), "blk.78.nextn.shared_head_norm.weight");
    EXPECT_TRUE(weights_glm_dsa_layer_has_required(&w->layers[78], 78));
    for (std::uint32_t layer = 0; layer < 79; ++layer)
        EXPECT_TRUE(weights_layer_has_required(&w->layers[layer], layer)) << layer;

    GgufWriter without_bias = glmSkeleton();
    without_bias.removeTensor("blk.3.exp_probs_b.bias");
    without_bias.write(dir / "glm.gguf");
    EXPECT_EXIT(
        {
            OpenedModel damaged(dir / "glm.gguf");
            config_validate_model(damaged.get());
            keel_test::bindAll(damaged.get());
        },
        testing::ExitedWithCode(1), exactly("keel: required tensor is missing: blk.3.exp_probs_b.bias\n"));
}

}  // namespace binding_test
