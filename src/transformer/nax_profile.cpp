/*
 * Decides whether a loaded trunk may use one narrowly calibrated profile, answering false as soon
 * as a condition fails. The trunk entry point rejects unsuitable models and heads first, then
 * gathers model, head and runtime readings into one facts struct. A pure predicate over that
 * struct gives the verdict, so the rules can be exercised without a model or device.
 */
#include "transformer/nax_profile.h"

#include "models/families.h"
#include "transformer/quantized_products.h"

namespace transformer {
namespace {

bool affine4g64(const QuantParams& q) { return q.bits == 4 && q.group == 64 && q.mode == 0; }

}  // namespace

bool mtpNaxProfileEnabledFrom(const NaxTrunkFacts& f) {
    if (!f.calibrated || !f.trunkFlag) return false;
    if (!f.headWeightPresent || !f.headScalesPresent || !f.headBiasesPresent || !f.headMatchesConfig) return false;
    if (!affine4g64(f.configQuant) || !affine4g64(f.headQuant)) return false;
    if (f.hiddenSize < 1 || f.headRows < 1 || f.headPackedCols < 1) return false;
    // A packed row holds hiddenSize 4-bit codes in 32-bit words, eight to a word: 5120 columns
    // need 640 words.
    if (f.hiddenSize % 8 != 0 || f.headPackedCols != f.hiddenSize / 8) return false;
    if (!f.verifyEnabled) return false;
    if (f.headRows < 512 || f.headRows % 32 != 0 || f.hiddenSize % 256 != 0) return false;
    // The row minimum is exclusive at 9: a threshold of 8 passes, 9 declines.
    return f.minVerifyRows < 9 && f.laneOn && f.laneAvailable;
}

// Every dimension must match exactly, so a head with rows beyond the 248320 vocabulary entries is
// not accepted.
bool mtpNaxCalibratedModelFrom(const model::ModelConfig& c, std::int64_t headRows) {
    return model::familyOf(c).mtp_profile_calibrated && c.num_experts == 0 && c.hidden_size == 5120 &&
           c.intermediate_size == 17408 && c.num_hidden_layers == 64 && c.vocab_size == 248320 &&
           headRows == 248320 && c.num_attention_heads == 24 && c.num_key_value_heads == 4 && c.head_dim == 256 &&
           c.full_attention_interval == 4 && c.linear_num_key_heads == 16 && c.linear_num_value_heads == 48 &&
           c.linear_key_head_dim == 128 && c.linear_value_head_dim == 128 && c.attn_output_gate &&
           !c.tie_word_embeddings;
}

bool mtpNaxProfileEnabledForTrunk(Transformer& trunk, bool trunkFlag, bool mixedBit) {
    const model::ModelConfig& c = trunk.config;
    if (c.num_experts != 0) return false;
    const QuantParams configQuant{c.quant_bits, c.quant_group_size, static_cast<std::uint8_t>(c.quant_mode)};
    if (!affine4g64(configQuant)) return false;
    if (mixedBit && !naxMixedBitsEnvEnabled()) return false;
    const mx::array &w = trunk.lm_head, &s = trunk.lm_head_scales, &b = trunk.lm_head_biases;
    // Must precede the shape reads below, which need a valid two-axis array; it also justifies
    // setting the three presence facts to true.
    if (!w.valid() || !s.valid() || !b.valid() || w.dtype() != mx::uint32 || w.ndim() != 2) return false;
    NaxTrunkFacts f;
    f.configQuant = configQuant;
    f.hiddenSize = c.hidden_size;
    f.headRows = w.shape(0);
    f.headPackedCols = w.shape(1);
    f.calibrated = mtpNaxCalibratedModelFrom(c, f.headRows);
    f.trunkFlag = trunkFlag;
    f.headWeightPresent = f.headScalesPresent = f.headBiasesPresent = true;
    f.headMatchesConfig = mtpNaxAffineProjectionMatchesQuant(w, s, b, c.hidden_size, c.vocab_size, configQuant.bits,
                                                             configQuant.group, configQuant.mode);
    // Resolved separately from the configuration's parameters, since the predicate requires both
    // to be 4-bit, group 64, mode 0.
    f.headQuant = quantParamsFor(trunk.quant_params, c, w, s, c.hidden_size);
    f.minVerifyRows = naxMinM();
    f.verifyEnabled = verifyQmmEnabled();
    f.laneOn = naxLaneEnvEnabled();
    f.laneAvailable = verifyQmmNaxAvailable();
    return mtpNaxProfileEnabledFrom(f);
}

}  // namespace transformer
