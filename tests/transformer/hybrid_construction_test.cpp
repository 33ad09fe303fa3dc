// Construction of the hybrid layer stacks from checkpoint names.
#include <gtest/gtest.h>

#include <memory>

#include "dense_reference.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "transformer/hybrid_layers.h"
#include "transformer/transformer.h"

namespace hybrid_construction_test {

using transformer::HybridKind;

// Keeps the directory, the config and the weight map together for one test. The config and map
// stay editable, so a test can load once, then drop a tensor or change a setting and run init
// again on the same checkpoint.
struct Folder {
    fixtures::TempDir dir;
    model::ModelConfig config;
    weight_map::WeightMap map;
};

// Goes through real files rather than building a map by hand, so tensor names and shapes take the
// same path as a checkpoint on disk. Returns null when the folder cannot be read back; callers
// assert on that before using the result.
std::unique_ptr<Folder> writeAndLoad(const fixtures::HybridModelSpec& desc) {
    auto f = std::make_unique<Folder>();
    fixtures::writeHybridModel(f->dir.path(), desc);
    auto checkpoint = dense_test::readFolder(f->dir.path());
    if (!checkpoint) return nullptr;
    f->config = std::move(checkpoint->config);
    f->map = std::move(checkpoint->map);
    return f;
}

struct Failure {
    std::string name, detail, log;
};

// Runs an init that is expected to fail and gathers both places where it reports: the error
// carries a short name, while the captured log names the tensor or count at fault. If init
// succeeds, the expectation records a failure and an empty Failure comes back, so error() is not
// read on a model that exists.
Failure initFails(const Folder& f) {
    testing::internal::CaptureStderr();
    auto m = transformer::Transformer::init(f.config, f.map);
    // Ends the capture before the expectation runs, so that a failure message is not swallowed
    // into the log being checked.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m);
    return m ? Failure{} : Failure{m.error().name, m.error().detail, log};
}

TEST(HybridConstruction, Lfm2LayersAndOptionalFfnNorm) {
    auto d = fixtures::tinyLfm2Spec();
    d.ffn_norm = false;
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m) << m.error().name;
    // An assert, not an expect, because the loop below indexes five layers. Hybrid layers and
    // their states run in parallel, one state per layer, and the dense layer list stays empty.
    ASSERT_EQ(m->hybrid_layers.size(), 5u);
    EXPECT_TRUE(m->layers.empty());
    EXPECT_EQ(m->hybrid_states.size(), 5u);
    const HybridKind kinds[] = {HybridKind::conv, HybridKind::attention, HybridKind::conv, HybridKind::conv,
                                HybridKind::attention};
    for (std::size_t i = 0; i < 5; ++i) {
        const transformer::HybridLayer& layer = m->hybrid_layers[i];
        EXPECT_EQ(layer.kind, kinds[i]) << i;
        // No "ffn_norm.weight": the feed-forward stays, its norm has no scale.
        EXPECT_TRUE(layer.has_ffn);
        EXPECT_FALSE(layer.ffn_norm.valid());
        EXPECT_TRUE(layer.ffn_w1.present() && layer.ffn_w3.present() && layer.ffn_w2.present());
        // The other kinds' fields stay empty.
        EXPECT_EQ(layer.conv.in_proj.present(), kinds[i] == HybridKind::conv);
        EXPECT_EQ(layer.attn.q_proj.present(), kinds[i] == HybridKind::attention);
        EXPECT_EQ(layer.attn.q_norm.valid(), kinds[i] == HybridKind::attention);
        EXPECT_FALSE(layer.mamba.in_proj.present() || layer.mlp.up_proj.present());
    }
}

TEST(HybridConstruction, NemotronPatternSelectsKinds) {
    auto d = fixtures::tinyNemotronHSpec();
    // Covers each branch of the letter mapping: M gives Mamba, both - and E give an MLP, and *
    // gives attention. The x, which has no meaning of its own, shows that other letters fall
    // through to attention.
    d.pattern = "M-M*Ex";
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m) << m.error().name;
    const HybridKind kinds[] = {HybridKind::mamba, HybridKind::mlp,       HybridKind::mamba,
                                HybridKind::attention, HybridKind::mlp, HybridKind::attention};
    ASSERT_EQ(m->hybrid_layers.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m->hybrid_layers[i].kind, kinds[i]) << i;
        // Here a feed-forward is a layer of its own in the pattern, so no layer carries a second
        // one, and attention has no query norm, unlike the lfm2 layers.
        EXPECT_FALSE(m->hybrid_layers[i].has_ffn);
        EXPECT_FALSE(m->hybrid_layers[i].attn.q_norm.valid());
    }
    EXPECT_TRUE(m->hybrid_layers[0].mamba.conv1d_bias.valid());

    // "E" is an MLP layer: it needs the up projection.
    f->map.take("backbone.layers.4.mixer.up_proj.weight");
    // The same map has just loaded without error, so the tensor taken out is the sole cause of
    // this failure. Layer 4 is the E of the pattern, counting from zero.
    const Failure e = initFails(*f);
    EXPECT_EQ(e.name, "MissingWeight");
    EXPECT_NE(e.log.find("MISSING WEIGHT: backbone.layers.4.mixer.up_proj.weight"), std::string::npos) << e.log;
}

TEST(HybridConstruction, QuantizationBiasesByMode) {
    auto d = fixtures::tinyLfm2Spec();
    d.quant_bits = 4;
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    f->map.take("model.layers.0.conv.in_proj.biases");
    const Failure affine = initFails(*f);
    EXPECT_EQ(affine.name, "MissingWeight");
    EXPECT_NE(affine.log.find("MISSING WEIGHT: model.layers.0.conv.in_proj.biases"), std::string::npos)
        << affine.log;

    // Microscaling modes have no biases: the same checkpoint loads.
    f->config.quant_mode = model::QuantMode::mxfp4;
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m) << m.error().name;
    EXPECT_FALSE(m->hybrid_layers[0].conv.in_proj.biases.valid());
    EXPECT_TRUE(m->hybrid_layers[0].conv.in_proj.quantized());
    // The output projection's biases are still in the map and are picked up, so in this mode
    // biases are optional rather than ignored.
    EXPECT_TRUE(m->hybrid_layers[0].conv.out_proj.biases.valid());
}

// Dense projections are held transposed, as copies the model owns: the
// model's teardown releases them while the weight map keeps its own arrays.
TEST(HybridConstruction, DenseProjectionsTransposedOnceAndOwned) {
    auto f = writeAndLoad(fixtures::tinyNemotronHSpec());
    ASSERT_TRUE(f);
    // Declared outside the inner scope so it can outlive the model, and weak so that watching the
    // array does not itself keep it alive.
    std::weak_ptr<mx::detail::ArrayDesc> transposed;
    {
        auto m = transformer::Transformer::init(f->config, f->map);
        ASSERT_TRUE(m);
        // A reference into the model, valid only until the inner scope ends. Nothing after the
        // scope may use it.
        const mx::array& in_proj = m->hybrid_layers[0].mamba.in_proj.weight;
        const mx::array stored = *f->map.find("backbone.layers.0.mixer.in_proj.weight");
        EXPECT_EQ(in_proj.shape(), (mx::Shape{stored.shape(1), stored.shape(0)}));
        EXPECT_NE(in_proj.id(), stored.id());
        // One owned copy per dense projection: in/out for the two Mamba
        // layers, up/down for the two MLP layers, q/k/v/o for attention.
        EXPECT_EQ(m->owned_arrays.size(), 12u);
        // The check that it is alive here gives the later expired check its meaning: the array
        // existed and was released with the model.
        transposed = in_proj.desc_ptr();
        EXPECT_FALSE(transposed.expired());
    }
    EXPECT_TRUE(transposed.expired());
    EXPECT_TRUE(f->map.find("backbone.layers.0.mixer.in_proj.weight")->valid());
}

TEST(HybridConstruction, MoreThan128LayersRefused) {
    auto f = writeAndLoad(fixtures::tinyNemotronHSpec());
    ASSERT_TRUE(f);
    // Just the config changes; the map still holds the fixture's few layers. Getting TooManyLayers
    // instead of MissingWeight shows that the limit is checked before init runs into a layer with
    // no weights.
    f->config.num_hidden_layers = 129;
    const Failure e = initFails(*f);
    EXPECT_EQ(e.name, "TooManyLayers");
    EXPECT_NE(e.log.find("129 layers"), std::string::npos) << e.log;
}

}  // namespace hybrid_construction_test
