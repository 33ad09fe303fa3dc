#include "transformer/calibrated_profile.h"

#include <string_view>

#include "transformer/quant_params.h"

namespace transformer {
namespace {

constexpr std::uint32_t kHidden = 5120, kInter = 17408, kVocab = 248320, kLayers = 64;
constexpr std::uint32_t kGroup = 64;

// Digit i: the bit width of one projection kind in layer i.
struct Ladders {
    std::string_view z = "5554444444545554555454444444444444444444444444444444444444444444";
    std::string_view ba = "5554544444545554555455545554555444444444444444444444444444444444";
    std::string_view linear_out = "5554555455545554555455545554555455545554555455545554555455545554";
    std::string_view qk = "4444444444444444444444444445444544444444444444444444444444444444";
    std::string_view v = "4444444444444444444444444446444444444444444444444444444444444444";
    std::string_view o = "4444444444454445444544444444444444444444444444444444444444444444";
    std::string_view down = "5555555555555555555555555556555644444444444444444444444444444444";
};

bool configMatches(const model::ModelConfig& c, const Projection& embed) {
    return c.model_type == "qwen3_5_moe" && c.num_experts == 0 && c.hidden_size == kHidden &&
           c.intermediate_size == kInter && c.num_hidden_layers == kLayers && c.vocab_size == kVocab &&
           embed.weight.valid() && embed.weight.ndim() == 2 && static_cast<std::uint32_t>(embed.weight.shape(0)) == kVocab &&
           c.num_attention_heads == 24 && c.num_key_value_heads == 4 && c.head_dim == 256 &&
           c.full_attention_interval == 4 && c.linear_num_key_heads == 16 && c.linear_num_value_heads == 48 &&
           c.linear_key_head_dim == 128 && c.linear_value_head_dim == 128 && c.attn_output_gate && c.quant_bits == 4 &&
           c.quant_group_size == kGroup && c.quant_mode == model::QuantMode::affine && !c.tie_word_embeddings;
}

// Every checked projection at `uniform` bits, or at the ladders' digits.
bool layoutMatches(const Projection& embed, std::span<const MoeLayer> layers, const Ladders* ladders) {
    auto matches = [](const Projection& p, std::uint32_t in, std::uint32_t out, std::uint32_t bits) {
        return mtpNaxAffineProjectionMatchesQuant(p.weight, p.scales, p.biases, in, out, bits, kGroup, 0);
    };
    if (!matches(embed, kHidden, kVocab, 4) || layers.size() != kLayers) return false;
    for (std::size_t i = 0; i < kLayers; ++i) {
        auto bits = [&](std::string_view Ladders::*ladder) -> std::uint32_t {
            return ladders ? static_cast<std::uint32_t>((ladders->*ladder)[i] - '0') : 4;
        };
        const MoeLayer& l = layers[i];
        if (l.is_linear != (i % 4 != 3)) return false;
        if (l.is_linear) {
            const MoeLinearAttn& a = l.linear;
            if (a.fused_qkvz || !matches(a.in_proj_qkv, kHidden, 10240, 4) ||
                !matches(a.in_proj_z, kHidden, 6144, bits(&Ladders::z)) ||
                !matches(a.in_proj_b, kHidden, 48, bits(&Ladders::ba)) ||
                !matches(a.in_proj_a, kHidden, 48, bits(&Ladders::ba)) ||
                !matches(a.out_proj, 6144, kHidden, bits(&Ladders::linear_out)))
                return false;
        } else {
            const MoeFullAttn& a = l.attn;
            if (!matches(a.q_proj, kHidden, 12288, bits(&Ladders::qk)) ||
                !matches(a.k_proj, kHidden, 1024, bits(&Ladders::qk)) ||
                !matches(a.v_proj, kHidden, 1024, bits(&Ladders::v)) ||
                !matches(a.o_proj, 6144, kHidden, bits(&Ladders::o)))
                return false;
        }
        if (l.is_moe || !matches(l.dense.gate, kHidden, kInter, 4) || !matches(l.dense.up, kHidden, kInter, 4) ||
            !matches(l.dense.down, kInter, kHidden, bits(&Ladders::down)))
            return false;
    }
    return true;
}

}  // namespace

NaxProfile calibratedProfileCheck(const model::ModelConfig& config, const Projection& embed,
                                  std::span<const MoeLayer> layers) {
    if (!configMatches(config, embed)) return {};
    static const Ladders ladders;
    return {layoutMatches(embed, layers, nullptr), layoutMatches(embed, layers, &ladders)};
}

}  // namespace transformer
