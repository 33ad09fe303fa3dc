// The calibrated quantization profile check on layer records of shape-only
// arrays (broadcast scalars: the 64-layer layout's shapes without its
// memory), and the projection match it is built on.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "mx/ops.h"
#include "transformer/calibrated_profile.h"
#include "transformer/quant_params.h"

namespace calibrated_profile_test {

using transformer::MoeLayer;
using transformer::Projection;

// An affine projection of `bits` at group 64 from in to out, as shapes.
Projection shaped(int in, int out, int bits) {
    // The arrays are broadcast from one element, so even the 248320-row embedding takes almost no
    // memory; only shapes and element types are real.
    const mx::array word(static_cast<std::uint32_t>(0), mx::uint32);
    const mx::array half = mx::astype(mx::array(0.0f), mx::bfloat16);
    // Packed weights take in * bits / 32 words per row and there is one scale and one bias per 64
    // inputs. For 5120 inputs, 1024 outputs and 4 bits that is {1024, 640} for the weight and
    // {1024, 80} for the other two. The input width has to be a multiple of 64 for the divisions
    // to be exact.
    return {mx::broadcast_to(word, {out, in * bits / 32}), mx::broadcast_to(half, {out, in / 64}),
            mx::broadcast_to(half, {out, in / 64}), {}};
}

// Returns a new copy on each call, so a case can spoil one field without affecting the next. The
// numbers fix the projection sizes in layers(): 4 key-value heads of 256 give 1024, and 24 heads
// of 256 give 6144.
model::ModelConfig calibratedConfig() {
    model::ModelConfig c;
    c.model_type = "qwen3_5_moe";
    c.num_experts = 0;
    c.hidden_size = 5120;
    c.intermediate_size = 17408;
    c.num_hidden_layers = 64;
    c.vocab_size = 248320;
    c.num_attention_heads = 24;
    c.num_key_value_heads = 4;
    c.head_dim = 256;
    c.full_attention_interval = 4;
    c.linear_num_key_heads = 16;
    c.linear_num_value_heads = 48;
    c.linear_key_head_dim = 128;
    c.linear_value_head_dim = 128;
    c.attn_output_gate = true;
    c.quant_bits = 4;
    c.quant_group_size = 64;
    c.tie_word_embeddings = false;
    return c;
}

// The projection kinds that carry their own bit width in the mixed layout.
enum class Kind { z, ba, linear_out, qk, v, o, down };
using BitsOf = std::function<int(Kind, int layer)>;

// The rows follow the order of the Kind enumerators, one digit per layer, and the digit is the bit
// width: the value projection of layer 27 reads '6' and gives 6. Reordering Kind without the rows
// would hand projections each other's widths.
int ladder(Kind kind, int i) {
    const std::string_view table[] = {
        "5554444444545554555454444444444444444444444444444444444444444444",
        "5554544444545554555455545554555444444444444444444444444444444444",
        "5554555455545554555455545554555455545554555455545554555455545554",
        "4444444444444444444444444445444544444444444444444444444444444444",
        "4444444444444444444444444446444444444444444444444444444444444444",
        "4444444444454445444544444444444444444444444444444444444444444444",
        "5555555555555555555555555556555644444444444444444444444444444444",
    };
    return table[static_cast<int>(kind)][static_cast<std::size_t>(i)] - '0';
}

std::vector<MoeLayer> layers(const BitsOf& bits) {
    std::vector<MoeLayer> out(64);
    for (int i = 0; i < 64; ++i) {
        MoeLayer& l = out[static_cast<std::size_t>(i)];
        // Each fourth layer, 3, 7 and so on up to 63, is a full-attention layer, matching
        // full_attention_interval; the other 48 are linear. Digits of the ladder at layers that
        // lack a projection are therefore never asked for.
        l.is_linear = i % 4 != 3;
        if (l.is_linear) {
            // Queries and keys have 16 x 128 = 2048 outputs each and values 48 x 128 = 6144, 10240
            // together. This projection has no Kind, so it stays at 4 bits in both layouts.
            l.linear.in_proj_qkv = shaped(5120, 10240, 4);
            l.linear.in_proj_z = shaped(5120, 6144, bits(Kind::z, i));
            l.linear.in_proj_b = shaped(5120, 48, bits(Kind::ba, i));
            l.linear.in_proj_a = shaped(5120, 48, bits(Kind::ba, i));
            l.linear.out_proj = shaped(6144, 5120, bits(Kind::linear_out, i));
        } else {
            // 24 heads of 256 make 6144, doubled to 12288 because attn_output_gate makes the query
            // projection carry the gate too. The output projection takes 6144 inputs again,
            // without the gate.
            l.attn.q_proj = shaped(5120, 12288, bits(Kind::qk, i));
            l.attn.k_proj = shaped(5120, 1024, bits(Kind::qk, i));
            l.attn.v_proj = shaped(5120, 1024, bits(Kind::v, i));
            l.attn.o_proj = shaped(6144, 5120, bits(Kind::o, i));
        }
        l.dense.gate = shaped(5120, 17408, 4);
        l.dense.up = shaped(5120, 17408, 4);
        l.dense.down = shaped(17408, 5120, bits(Kind::down, i));
    }
    return out;
}

TEST(CalibratedProfile, UniformMixedAndOtherLayouts) {
    const Projection embed = shaped(5120, 248320, 4);
    const BitsOf uniform = [](Kind, int) { return 4; };
    struct Case {
        const char* name;
        // Edits the config or the layers after they are built, so a refused case is an accepted
        // layout with one thing changed.
        std::function<void(model::ModelConfig&, std::vector<MoeLayer>&)> change;
        BitsOf bits;
        bool want_uniform, want_mixed;
    };
    const Case cases[] = {
        {"uniform 4-bit, group 64", [](auto&, auto&) {}, uniform, true, false},
        {"the calibrated ladders", [](auto&, auto&) {}, ladder, false, true},
        // Layer 27's value projection at 6 bits is the ladder's, nothing else is.
        {"uniform but one 6-bit value projection", [](auto&, auto&) {},
         [](Kind k, int i) { return k == Kind::v && i == 27 ? 6 : 4; }, false, false},
        {"another model type", [](model::ModelConfig& c, auto&) { c.model_type = "qwen3_next"; }, uniform, false, false},
        {"a missing projection", [](auto&, std::vector<MoeLayer>& l) { l[5].linear.in_proj_z = {}; }, ladder, false, false},
        {"a fused q|k|v|z input", [](auto&, std::vector<MoeLayer>& l) { l[0].linear.fused_qkvz = true; }, uniform, false,
         false},
        {"experts in a layer", [](auto&, std::vector<MoeLayer>& l) { l[8].is_moe = true; }, uniform, false, false},
        {"63 layers", [](auto&, std::vector<MoeLayer>& l) { l.pop_back(); }, uniform, false, false},
        {"tied embeddings", [](model::ModelConfig& c, auto&) { c.tie_word_embeddings = true; }, uniform, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::ModelConfig config = calibratedConfig();
        // Built afresh for each case, because change edits the vector in place and may even
        // shorten it.
        std::vector<MoeLayer> l = layers(c.bits);
        c.change(config, l);
        const transformer::NaxProfile p = transformer::calibratedProfileCheck(config, embed, l);
        // Both flags are checked in each case: the uniform layout must not also count as mixed,
        // nor the ladders as uniform.
        EXPECT_EQ(p.uniform, c.want_uniform);
        EXPECT_EQ(p.mixed, c.want_mixed);
    }
}

TEST(CalibratedProfile, ProjectionMatch) {
    auto match = [](const Projection& p, int in, int out, int bits, int group = 64) {
        return transformer::mtpNaxAffineProjectionMatchesQuant(p.weight, p.scales, p.biases, static_cast<std::uint32_t>(in),
                                                               static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(bits),
                                                               static_cast<std::uint32_t>(group), 0);
    };
    EXPECT_TRUE(match(shaped(5120, 1024, 4), 5120, 1024, 4));
    // At 5 bits a row would need 5120 x 5 / 32 = 800 words, but the array has 640.
    EXPECT_FALSE(match(shaped(5120, 1024, 4), 5120, 1024, 5));  // other bits
    // Groups of 32 would need 160 scales per row where there are 80.
    EXPECT_FALSE(match(shaped(5120, 1024, 4), 5120, 1024, 4, 32));
    EXPECT_FALSE(match(shaped(5120, 1024, 4), 5120, 2048, 4));  // other rows
    Projection f32_scales = shaped(5120, 1024, 4);
    // The shape {1024, 80} is the same as before, so float32 in place of bfloat16 is the only
    // reason left to refuse.
    f32_scales.scales = mx::broadcast_to(mx::array(0.0f), {1024, 80});
    EXPECT_FALSE(match(f32_scales, 5120, 1024, 4));
    Projection no_biases = shaped(5120, 1024, 4);
    // The affine scheme needs an offset for each group, so an absent bias array is a mismatch and
    // not a default of zero.
    no_biases.biases = {};
    EXPECT_FALSE(match(no_biases, 5120, 1024, 4));
    // 4 bits from 4160 inputs to 1024 outputs: a tensor-operation shape
    // whose input width is no multiple of 256.
    EXPECT_FALSE(match(shaped(4160, 1024, 4), 4160, 1024, 4));
    // The same 4160 inputs, 16 x 256 + 64, are accepted here, so the width alone does not cause
    // the refusal above; the output count matters as well.
    EXPECT_TRUE(match(shaped(4160, 480, 4), 4160, 480, 4));  // under 512 outputs
    // 6 bits at group 64 counts as a tensor-operation shape only from 5120 outputs.
    EXPECT_TRUE(match(shaped(4160, 4096, 6), 4160, 4096, 6));
    EXPECT_FALSE(match(shaped(4160, 5120, 6), 4160, 5120, 6));
}

}  // namespace calibrated_profile_test
