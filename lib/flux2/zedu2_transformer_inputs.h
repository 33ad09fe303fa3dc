#pragma once
// What one call of the FLUX.2 transformer takes, and the checks its three
// public forwards run once before building anything: ranks and widths of the
// token arrays, one id row per token, one batch throughout, even heads whose
// rotary tables have the head's width, and a cache entry of the right shape
// for every block. A failure is invalidConfiguration naming the mismatch.
#include <optional>
#include <string>

#include "base/error.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_kv_cache.h"
#include "mx/array.h"

namespace zedu2_transformer_inputs {

struct TransformerInputs {
    mx::array hiddenStates;         // [B, Ni, inChannels] packed latent tokens
    mx::array encoderHiddenStates;  // [B, Nt, jointAttentionDim]
    mx::array timestep;             // [B] or [1], in [0, 1]
    std::optional<mx::array> guidance;
    mx::array imgIds;  // [Ni, axes]
    mx::array txtIds;  // [Nt, axes]
};

base::Result<void> checkInputs(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& inputs);
// The reference tokens [B, Nr, inChannels] and their ids [Nr, axes].
base::Result<void> checkReference(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& inputs,
                                  const mx::array& referenceHiddenStates, const mx::array& refIds);
// An entry [B, H, R, Dh] for every double- and single-stream block.
base::Result<void> checkCache(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& inputs,
                              const zedu2_kv_cache::TransformerKVCache& cache);

}  // namespace zedu2_transformer_inputs
