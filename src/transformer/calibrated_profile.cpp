/*
 * Compares a loaded model with one fixed table of shapes and bit widths. calibratedProfileCheck
 * first screens the configuration and the embedding through configMatches, then runs layoutMatches
 * twice over the same layers: once without ladders, expecting 4 bits throughout, and once with
 * them, taking the width of some projections from digit strings. The first mismatch ends a pass
 * with false.
 */
#include "transformer/calibrated_profile.h"

#include <string_view>

#include "transformer/nax_profile.h"
#include "transformer/quant_params.h"

namespace transformer {
namespace {

constexpr std::uint32_t kHidden = 5120, kInter = 17408, kVocab = 248320, kLayers = 64;  // of that checkpoint
constexpr std::uint32_t kGroup = 64;

// Digit i: the bit width of one projection kind in layer i.
struct Ladders {
    // Strings are indexed by the absolute layer number, so each needs a digit for layers that
    // never read it. z[0] is '5', so layer 0 expects 5 bits, while z[3] belongs to a
    // full-attention layer and goes unread.
    std::string_view z = "5554444444545554555454444444444444444444444444444444444444444444";
    std::string_view ba = "5554544444545554555455545554555444444444444444444444444444444444";
    std::string_view linear_out = "5554555455545554555455545554555455545554555455545554555455545554";
    std::string_view qk = "4444444444444444444444444445444544444444444444444444444444444444";
    std::string_view v = "4444444444444444444444444446444444444444444444444444444444444444";
    std::string_view o = "4444444444454445444544444444444444444444444444444444444444444444";
    std::string_view down = "5555555555555555555555555556555644444444444444444444444444444444";
};

// The calibrated checkpoint's configuration, with its 4-bit / group 64 affine weights.
bool configMatches(const model::ModelConfig& c, const Projection& embed) {
    // The validity and rank tests come first because shape(0), the table's row count, is read in
    // the same expression.
    return embed.weight.valid() && embed.weight.ndim() == 2 && mtpNaxCalibratedModelFrom(c, embed.weight.shape(0)) &&
           c.quant_bits == 4 && c.quant_group_size == kGroup && c.quant_mode == model::QuantMode::affine;
}

// Every checked projection at `uniform` bits, or at the ladders' digits.
bool layoutMatches(const Projection& embed, std::span<const MoeLayer> layers, const Ladders* ladders) {
    auto matches = [](const Projection& p, std::uint32_t in, std::uint32_t out, std::uint32_t bits) {
        return mtpNaxAffineProjectionMatchesQuant(p.weight, p.scales, p.biases, in, out, bits, kGroup, 0);
    };
    // The layer count must be settled before the loop, which indexes both the span and the digit
    // strings up to kLayers.
    if (!matches(embed, kHidden, kVocab, 4) || layers.size() != kLayers) return false;
    for (std::size_t i = 0; i < kLayers; ++i) {
        // Turns a digit into its number, '5' - '0' = 5; without ladders the answer is 4 for any
        // kind.
        auto bits = [&](std::string_view Ladders::*ladder) -> std::uint32_t {
            return ladders ? static_cast<std::uint32_t>((ladders->*ladder)[i] - '0') : 4;
        };
        const MoeLayer& l = layers[i];
        // The layers repeat in fours: 0, 1 and 2 are linear attention, 3 is full attention, 4 is
        // linear again.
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
    // Built once, on the first call that passes configMatches.
    static const Ladders ladders;
    return {layoutMatches(embed, layers, nullptr), layoutMatches(embed, layers, &ladders)};
}

}  // namespace transformer
