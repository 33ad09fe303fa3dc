// Construction of the mixture-of-experts layer stacks from checkpoint names,
// and the load errors of inconsistent expert checkpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace moe_construction_test {

// A written checkpoint together with what was read back from it. Members are destroyed in reverse
// order, so the directory is removed only after the map and its arrays are gone. Tests may edit
// config and map to spoil a load without touching the files.
struct Folder {
    fixtures::TempDir dir;
    fixtures::DenseWeights weights;
    model::ModelConfig config;
    weight_map::WeightMap map;
};

// Returns null if the folder cannot be read, which the tests assert first. The weights keep the
// values as the fixture wrote them, so a test can compute its expected numbers from them
// independently of the loader.
std::unique_ptr<Folder> writeAndLoad(const fixtures::MoeModelSpec& desc) {
    auto f = std::make_unique<Folder>();
    f->weights = fixtures::writeMoeModel(f->dir.path(), desc);
    auto checkpoint = dense_test::readFolder(f->dir.path());
    if (!checkpoint) return nullptr;
    f->config = std::move(checkpoint->config);
    f->map = std::move(checkpoint->map);
    return f;
}

// For example, layer 1 with "mlp.gate.weight" gives "model.layers.1.mlp.gate.weight".
std::string layerName(int layer, const std::string& suffix) { return "model.layers." + std::to_string(layer) + "." + suffix; }

// Compares identity and not contents: two arrays with equal values but different ids do not match,
// and neither do two empty ones.
bool sameArray(const mx::array& a, const mx::array& b) { return a.valid() && b.valid() && a.id() == b.id(); }

TEST(MoeConstruction, QwenStyleDenseLeadAndGatedSharedExpert) {
    // With 0 the weights stay bf16, with 4 they are quantized. The layer kinds must come out the
    // same, while the stored layouts differ.
    for (int bits : {0, 4}) {
        SCOPED_TRACE("bits=" + std::to_string(bits));
        auto d = fixtures::tinyQwen3MoeSpec();
        d.first_k_dense = 3;
        d.shared_expert = true;
        d.quant_bits = bits;
        auto f = writeAndLoad(d);
        ASSERT_TRUE(f);
        auto stack = transformer::initMoeLayers(f->config, f->map);
        ASSERT_TRUE(stack) << stack.error().name << " " << stack.error().detail;
        ASSERT_EQ(stack->layers.size(), 4u);
        // Three leading dense layers out of four leave layer 3 as the only expert layer.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(stack->layers[i].is_moe, i >= 3) << i;
        const transformer::MoeExperts& e = stack->layers[3].moe;
        EXPECT_TRUE(e.shared_expert_gate.present());
        EXPECT_FALSE(e.shared_always);
        EXPECT_FALSE(e.score_bias.valid());
        if (bits == 0) {
            // Dense projections and stacks are held transposed, the copies owned by the model.
            EXPECT_EQ(e.experts_gate.weight.shape(), (mx::Shape{8, 64, 32}));
            // The last two axes are input and output width. The down stack maps 32 to 64 and so
            // reads {8, 32, 64}, the reverse of the gate stack's 64 to 32.
            EXPECT_EQ(e.experts_down.weight.shape(), (mx::Shape{8, 32, 64}));
            EXPECT_EQ(e.router.weight.shape(), (mx::Shape{64, 8}));
            bool recorded = false;
            // A transposed stack is a new array that is not in the weight map, so the model has to
            // record it itself. The search goes by id, since an equal copy would not prove that
            // this very array is recorded.
            for (const mx::array& a : stack->created) recorded |= sameArray(a, e.experts_gate.weight);
            EXPECT_TRUE(recorded);
        } else {
            // Quantized weights keep their file layout, so no transposed copies are made and there
            // is nothing to record.
            EXPECT_TRUE(stack->created.empty());
            // Each row packs 64 inputs of 4 bits, 256 bits in all, into 8 words of 32 bits. The
            // order stays experts, outputs, packed inputs.
            EXPECT_EQ(e.experts_gate.weight.shape(), (mx::Shape{8, 32, 8}));
        }
    }
}

TEST(MoeConstruction, LinearAttentionEveryLayerBetweenFullAttention) {
    auto d = fixtures::tinyQwen35MoeSpec();
    d.layers = 8;
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    auto stack = transformer::initMoeLayers(f->config, f->map);
    ASSERT_TRUE(stack) << stack.error().name << " " << stack.error().detail;
    // Full attention falls on every fourth layer, here 3 and 7, and the other six are linear.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stack->layers[i].is_linear, i != 3 && i != 7) << i;
    // The fixture stores layer 0 with q, k, v and z in one tensor and layer 1 with separate ones,
    // so both naming schemes are bound within one checkpoint. In the fused form in_proj_z stays
    // absent, as z is part of the larger matrix.
    EXPECT_TRUE(stack->layers[0].linear.fused_qkvz);
    EXPECT_FALSE(stack->layers[0].linear.in_proj_z.present());
    EXPECT_FALSE(stack->layers[1].linear.fused_qkvz);
    EXPECT_TRUE(stack->layers[1].linear.in_proj_a.present());
    // One entry per layer, full-attention layers included, so the table can be indexed by layer
    // number.
    EXPECT_EQ(stack->states.size(), 8u);

    // The model keeps the state table of linear-attention models.
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m) << m.error().name;
    EXPECT_EQ(m->hybrid_states.size(), 8u);
}

TEST(MoeConstruction, ValuesWithoutTheirOwnWeightShareTheKeys) {
    auto d = fixtures::tinyQwen3MoeSpec();
    d.values_share_keys = true;
    d.quant_bits = 4;
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    auto stack = transformer::initMoeLayers(f->config, f->map);
    ASSERT_TRUE(stack);
    const transformer::MoeFullAttn& a = stack->layers[0].attn;
    // Checked by id, so the values must use the very array of the keys and not a copy. Scales and
    // biases have to follow the weight, because the packed numbers mean nothing without the ones
    // they were quantized with.
    EXPECT_TRUE(sameArray(a.v_proj.weight, a.k_proj.weight));
    EXPECT_TRUE(sameArray(a.v_proj.scales, a.k_proj.scales));
    EXPECT_TRUE(sameArray(a.v_proj.biases, a.k_proj.biases));
}

// Quantized projections of one input are stacked into one matrix: q|k|v of
// full attention, the input projections of linear attention (fused and
// split) and gate|up of a dense MLP. The stacked product cut into parts gives each part, bit for bit,
// the product of its own weight in the file.
TEST(MoeConstruction, StackedProjectionsGiveEachPartItsOwnProduct) {
    auto d = fixtures::tinyQwen35MoeSpec();
    // Four layers with one dense lead give every kind of stack: layer 0 has fused linear attention
    // and a dense MLP, layer 1 split linear attention, and layer 3 full attention.
    d.layers = 4;
    d.quant_bits = 4;
    d.first_k_dense = 1;
    auto f = writeAndLoad(d);
    ASSERT_TRUE(f);
    auto stack = transformer::initMoeLayers(f->config, f->map);
    ASSERT_TRUE(stack) << stack.error().detail;
    const mx::array x = mx::astype(mx::random::normal({1, 3, static_cast<int>(f->config.hidden_size)}, mx::float32,
                                                      0.0f, 1.0f, mx::random::key(5)),
                                   mx::bfloat16);
    // The true argument multiplies by the transposed weight, as the matrices are stored with one
    // row per output. Group size and bits come from the config and are the same for a stack and
    // for its parts.
    auto product = [&](const mx::array& w, const mx::array& scales, const mx::array& biases) {
        return mx::quantized_matmul(x, w, scales, biases, true, static_cast<int>(f->config.quant_group_size),
                                    static_cast<int>(f->config.quant_bits));
    };
    // Computes the reference from the tensors in the map under their file names, without using the
    // projections the loader built.
    auto own = [&](int layer, const std::string& stem) {
        auto tensor = [&](const std::string& suffix) { return f->map.map.at(layerName(layer, stem + suffix)); };
        return product(tensor(".weight"), tensor(".scales"), tensor(".biases"));
    };
    const transformer::MoeLayer &fused = stack->layers[0], &split = stack->layers[1], &full = stack->layers[3];
    ASSERT_TRUE(fused.linear.fused_qkvz);
    ASSERT_FALSE(split.linear.fused_qkvz);
    struct Case {
        int layer;
        const transformer::Projection* stacked;
        // The parts are listed in the order in which they were stacked. Cutting goes by this
        // order, so swapping two entries would pair a slice with the wrong weight.
        std::vector<std::pair<const transformer::Projection*, std::string>> parts;
    };
    const std::vector<Case> cases = {
        {0, &fused.linear.in_proj_all,
         {{&fused.linear.in_proj_qkv, "linear_attn.in_proj_qkvz"}, {&fused.linear.in_proj_b, "linear_attn.in_proj_ba"}}},
        {1, &split.linear.in_proj_all,
         {{&split.linear.in_proj_qkv, "linear_attn.in_proj_qkv"}, {&split.linear.in_proj_z, "linear_attn.in_proj_z"},
          {&split.linear.in_proj_a, "linear_attn.in_proj_a"}, {&split.linear.in_proj_b, "linear_attn.in_proj_b"}}},
        {0, &fused.dense.gate_up, {{&fused.dense.gate, "mlp.gate_proj"}, {&fused.dense.up, "mlp.up_proj"}}},
        {3, &full.attn.qkv_proj,
         {{&full.attn.q_proj, "self_attn.q_proj"}, {&full.attn.k_proj, "self_attn.k_proj"},
          {&full.attn.v_proj, "self_attn.v_proj"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        ASSERT_TRUE(c.stacked->present());
        const mx::array all = product(c.stacked->weight, c.stacked->scales, c.stacked->biases);
        std::vector<const transformer::Projection*> parts;
        for (const auto& part : c.parts) parts.push_back(part.first);
        // stackedParts takes plain pointers, hence the copy of the first members above, and
        // returns one slice per part in the same order.
        const std::vector<mx::array> cut = transformer::stackedParts(all, parts);
        // Has to stop the test on a mismatch, since the loop below indexes cut by the number of
        // parts.
        ASSERT_EQ(cut.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            SCOPED_TRACE(c.parts[i].second);
            const mx::array want = own(c.layer, c.parts[i].second);
            ASSERT_EQ(cut[i].shape(), want.shape());
            // Exact equality is reasonable here: each output depends on one weight row only, so
            // stacking more rows below or above it does not change its arithmetic.
            EXPECT_TRUE(mx::array_equal(cut[i], want).item<bool>());
            const mx::array& file_weight = f->map.map.at(layerName(c.layer, c.parts[i].second + ".weight"));
            // The separate projection must still hold the file's weight after stacking, so code
            // that uses a part alone gets the same matrix.
            EXPECT_TRUE(mx::array_equal(c.parts[i].first->weight, file_weight).item<bool>());
        }
    }
    // Dense (bfloat16) projections stay apart.
    auto bf16_spec = fixtures::tinyQwen35MoeSpec();
    // Makes layer 0 dense again, so that its gate and up would be candidates for stacking and
    // their absence below says something.
    bf16_spec.first_k_dense = 1;
    auto dense = writeAndLoad(bf16_spec);
    ASSERT_TRUE(dense);
    auto bf16 = transformer::initMoeLayers(dense->config, dense->map);
    ASSERT_TRUE(bf16);
    EXPECT_FALSE(bf16->layers[3].attn.qkv_proj.present());
    EXPECT_FALSE(bf16->layers[1].linear.in_proj_all.present());
    EXPECT_FALSE(bf16->layers[0].is_moe);
    EXPECT_FALSE(bf16->layers[0].dense.gate_up.present());
}

TEST(MoeConstruction, FamilyExpertBlocks) {
    {
        auto f = writeAndLoad(fixtures::tinyHyV3Spec());
        ASSERT_TRUE(f);
        auto stack = transformer::initMoeLayers(f->config, f->map);
        ASSERT_TRUE(stack) << stack.error().detail;
        const transformer::MoeExperts& e = stack->layers[0].moe;
        // The counterpart of the Qwen-style layer, where this flag is false and a gate weighs the
        // shared expert.
        EXPECT_TRUE(e.shared_always);
        EXPECT_TRUE(e.shared_gate.present());
        EXPECT_FLOAT_EQ(e.routed_scale, 2.5f);
        EXPECT_TRUE(e.score_bias.valid());
    }
    {
        auto d = fixtures::tinyGemma4MoeSpec();
        // Leaves an optional norm out of the checkpoint. The load must still succeed, with the
        // field as an empty array and not as a missing-weight error.
        d.pre_ffw_norm_2 = false;
        auto f = writeAndLoad(d);
        ASSERT_TRUE(f);
        auto stack = transformer::initMoeLayers(f->config, f->map);
        ASSERT_TRUE(stack) << stack.error().detail;
        const transformer::MoeLayer& l = stack->layers[0];
        EXPECT_TRUE(l.is_moe);
        // Such a layer holds a dense MLP beside its experts, so is_moe does not mean that the
        // dense weights are absent.
        EXPECT_TRUE(l.gemma_mlp.gate.present());
        EXPECT_FALSE(l.pre_ffw_norm_2.valid());
        EXPECT_TRUE(l.layer_scalar.valid());
        // The packed gate|up stack split into halves (then transposed: bf16).
        EXPECT_EQ(l.moe.experts_gate.weight.shape(), (mx::Shape{8, 64, 32}));
        EXPECT_EQ(l.moe.experts_up.weight.shape(), (mx::Shape{8, 64, 32}));
        // router.scale × bf16(1/sqrt(hidden)).
        const std::vector<float>& scale = f->weights.at(layerName(0, "router.scale"));
        // The hidden size is 64, so 1/sqrt(64) is 0.125. This value is exact in bf16, and the
        // round trip merely repeats the conversion that a less convenient width would need.
        const float c = fixtures::bf16ToFloat(fixtures::floatToBF16(1.0f / 8.0f));
        const std::vector<float> got = dense_test::rows(mx::reshape(mx::astype(l.moe.router_scale, mx::float32), {1, 1, 64}))[0];
        // The tolerance is one percent of the expected value, because bf16 keeps only 8
        // significant bits and rounding alone can shift a value by about 0.4 percent.
        for (int i = 0; i < 64; ++i) EXPECT_NEAR(got[i], scale[i] * c, 1e-2 * std::abs(scale[i] * c)) << i;
        EXPECT_TRUE(l.moe.per_expert_scale.valid());
    }
}

// Laguna layers are MoE exactly where their expert weights exist; Inkling's
// routed scale takes the stored global scale in whatever float type it has,
// and its router (routed and shared experts' columns) is held as float32
// values even when the checkpoint quantizes it. Both build whole models.
TEST(MoeConstruction, LagunaAndInklingBind) {
    // Both families are built with bf16 and with 4-bit weights, four models in all. The checks
    // outside the dtype line must hold for both widths.
    for (int bits : {0, 4}) {
        for (auto d : {fixtures::tinyLagunaSpec(), fixtures::tinyInklingSpec()}) {
            SCOPED_TRACE(d.model_type + " bits " + std::to_string(bits));
            d.quant_bits = bits;
            auto f = writeAndLoad(d);
            ASSERT_TRUE(f);
            auto stack = transformer::initMoeLayers(f->config, f->map);
            ASSERT_TRUE(stack) << stack.error().name << " " << stack.error().detail;
            EXPECT_FALSE(stack->layers[0].is_moe);
            EXPECT_TRUE(stack->layers[1].is_moe);
            const transformer::MoeExperts& e = stack->layers[1].moe;
            EXPECT_TRUE(e.score_bias.valid());
            if (d.model_type == "laguna") {
                EXPECT_TRUE(stack->layers[0].extras.g_proj.present());
                EXPECT_FLOAT_EQ(e.routed_scale, 2.0f);
            } else {
                EXPECT_TRUE(stack->layers[0].extras.rel_logits_proj.valid());
                // Laguna's scale is 2 on its own; here the stored global scale is multiplied in as
                // well, giving 2 × 2.5 = 5.
                EXPECT_FLOAT_EQ(e.routed_scale, 2.0f * 2.5f);
                EXPECT_FALSE(e.router.quantized());
                // 64 inputs by 10 outputs, eight columns for routed experts and two for shared
                // ones. The layout is the transposed one in both cases, since even a quantized
                // router is expanded.
                EXPECT_EQ(e.router.weight.shape(), (mx::Shape{64, 8 + 2}));
                // An unquantized router keeps the bf16 type of the file; only the one expanded
                // from 4 bits becomes float32.
                EXPECT_EQ(e.router.weight.dtype(), bits == 0 ? mx::bfloat16 : mx::float32);
            }
            // Reads the same map a second time, so building the stack above must have left in
            // place the tensors that a whole model needs.
            auto m = transformer::Transformer::init(f->config, f->map);
            ASSERT_TRUE(m) << m.error().name << " " << m.error().detail;
            EXPECT_EQ(m->hybrid_states.size(), d.model_type == "laguna" ? 0u : 2u);
        }
    }
}

TEST(MoeConstruction, NoLayersGivesEmptyTables) {
    auto f = writeAndLoad(fixtures::tinyQwen3MoeSpec());
    ASSERT_TRUE(f);
    // Only the config changes and the map still holds all tensors. Zero layers must be a
    // successful load with empty tables, not an error.
    f->config.num_hidden_layers = 0;
    auto stack = transformer::initMoeLayers(f->config, f->map);
    ASSERT_TRUE(stack);
    EXPECT_TRUE(stack->layers.empty());
    EXPECT_TRUE(stack->states.empty());
}

TEST(MoeConstruction, MissingRequiredTensorIsNamed) {
    // One tensor each from the router, an expert stack, the attention norms and the layer norms,
    // so that the check is not tied to a single loading step.
    const char* names[] = {"mlp.gate.weight", "mlp.switch_mlp.down_proj.weight", "self_attn.q_norm.weight",
                           "post_attention_layernorm.weight"};
    for (const char* suffix : names) {
        SCOPED_TRACE(suffix);
        auto f = writeAndLoad(fixtures::tinyQwen3MoeSpec());
        ASSERT_TRUE(f);
        const std::string name = layerName(1, suffix);
        // Removes the tensor and asserts that it was there. Otherwise a misspelt name would leave
        // the checkpoint complete and the test would say nothing about it.
        ASSERT_TRUE(f->map.take(name));
        testing::internal::CaptureStderr();
        auto stack = transformer::initMoeLayers(f->config, f->map);
        // The capture has to end before the assertion, because a failing ASSERT returns at once
        // and would leave stderr redirected for later tests.
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(stack);
        EXPECT_EQ(stack.error().name, "MissingWeight");
        // The error name gives only the kind of failure. The log must carry the full name with its
        // layer, which is what tells a user which tensor to look for.
        EXPECT_NE(log.find("MISSING WEIGHT: " + name), std::string::npos) << log;
    }
}

// Inconsistent expert settings or stacks fail the load with a clear error
// instead of letting the forward index past a stack.
TEST(MoeConstruction, InconsistentExpertsAreRejected) {
    // Each case spoils one thing in a checkpoint that loads otherwise. The fixture has 8 experts
    // of width 32 on hidden size 64, so k 9, E 6 or 9 and width 48 each contradict it.
    struct Case {
        const char* what;
        int bits;
        std::function<void(Folder&)> spoil;
        const char* error;
    };
    // Changes the map in memory only. Indexing inserts a name that does not exist, so the names
    // used below must match the fixture's exactly.
    auto replace = [](Folder& f, const std::string& name, mx::array a) { f.map.map[name] = std::move(a); };
    const Case cases[] = {
        {"k 0", 0, [](Folder& f) { f.config.num_experts_per_tok = 0; }, "InvalidExpertConfig"},
        {"k above E", 0, [](Folder& f) { f.config.num_experts_per_tok = 9; }, "InvalidExpertConfig"},
        {"E below the router's rows", 0, [](Folder& f) { f.config.num_experts = 6; }, "BadExpertShape"},
        {"E above the stacks", 4, [](Folder& f) { f.config.num_experts = 9; }, "BadExpertShape"},
        {"expert width differs from the config", 4, [](Folder& f) { f.config.moe_intermediate_size = 48; },
         "BadExpertShape"},
        {"down stack of another width", 0,
         [&](Folder& f) {
             // In file layout this is 8 experts, 64 outputs and 16 inputs, where the gate and up
             // stacks produce 32.
             replace(f, layerName(0, "mlp.switch_mlp.down_proj.weight"), mx::zeros({8, 64, 16}, mx::bfloat16));
         },
         "BadExpertShape"},
        {"up stack with fewer experts", 4,
         [&](Folder& f) {
             // Weight, scales and biases all shrink to seven experts and agree with each other, so
             // only the comparison with the other stacks or the config can reject them.
             const std::string n = layerName(2, "mlp.switch_mlp.up_proj.");
             replace(f, n + "weight", mx::zeros({7, 32, 8}, mx::uint32));
             replace(f, n + "scales", mx::zeros({7, 32, 2}, mx::bfloat16));
             replace(f, n + "biases", mx::zeros({7, 32, 2}, mx::bfloat16));
         },
         "BadExpertShape"},
        {"scales of another group count", 4,
         [&](Folder& f) { replace(f, layerName(0, "mlp.switch_mlp.gate_proj.scales"), mx::zeros({8, 32, 3}, mx::bfloat16)); },
         "BadExpertShape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = fixtures::tinyQwen3MoeSpec();
        d.quant_bits = c.bits;
        auto f = writeAndLoad(d);
        ASSERT_TRUE(f);
        // Runs on a folder written for this case alone, so one case's damage cannot cause the next
        // one's error.
        c.spoil(*f);
        testing::internal::CaptureStderr();
        // Goes through the whole model's init and not just the layer stack, which shows that the
        // error reaches the caller who loads a model.
        auto m = transformer::Transformer::init(f->config, f->map);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().name, c.error) << m.error().detail;
    }
}

}  // namespace moe_construction_test
