/*
 * Shape checks that end at the first mismatch and hand it back as a Result, so a later check may
 * rely on what an earlier one established. checkInputs takes the batch size from hiddenStates and
 * measures the other arrays against it. checkReference and checkCache read that same batch without
 * testing the rank again, so checkInputs has to succeed first. Only shapes and configuration
 * numbers are read, not the values in the arrays.
 */
#include "flux2/zedu2_transformer_inputs.h"

#include <numeric>

#include "flux2/weight_loader.h"
#include "flux2/zedu2_error.h"

namespace zedu2_transformer_inputs {
namespace {

using weight_loader::shapeText;
using zedu2_error::invalidConfiguration;

base::Result<void> fail(const std::string& text) { return std::unexpected(invalidConfiguration(text)); }

std::string number(std::int64_t v) { return std::to_string(v); }

// A rank-3 token array of `width` features and `batch` entries.
base::Result<void> tokens(const std::string& name, const mx::array& a, std::int64_t width, std::int64_t batch) {
    // The rank comes first because the lines below index axes 0 and 2.
    if (a.ndim() != 3) return fail(name + " must have rank 3, got " + shapeText(a.shape()));
    if (a.shape(2) != width) return fail(name + " width " + number(a.shape(2)) + " does not match " + number(width));
    if (a.shape(0) != batch)
        return fail(name + " batch " + number(a.shape(0)) + " does not match " + number(batch));
    return {};
}

// Ids [rows, axes].
base::Result<void> ids(const std::string& name, const mx::array& a, std::int64_t rows, std::int64_t axes) {
    // The column count is the number of rotary axes: with four entries in axesDimsRope, 50 tokens
    // need ids of shape [50, 4].
    if (a.ndim() != 2 || a.shape(1) != axes)
        return fail(name + " must be [tokens, " + number(axes) + "], got " + shapeText(a.shape()));
    if (a.shape(0) != rows)
        return fail(name + " has " + number(a.shape(0)) + " rows for " + number(rows) + " tokens");
    return {};
}

// A one-dimensional array of one value or one per batch entry.
base::Result<void> perBatch(const std::string& name, const mx::array& a, std::int64_t batch) {
    // For a batch of 4, the shapes [1] and [4] pass, while [2], [4, 1] and a scalar fail.
    if (a.ndim() != 1 || (a.shape(0) != 1 && a.shape(0) != batch))
        return fail(name + " must hold 1 or " + number(batch) + " values, got " + shapeText(a.shape()));
    return {};
}

base::Result<void> entry(const std::string& name, const std::optional<zedu2_kv_cache::LayerKVCacheEntry>& e,
                         const zedu2_config::Zedu2TransformerConfig& config, std::int64_t batch) {
    if (!e) return fail("Missing KV cache for " + name);
    const mx::Shape& k = e->keys.shape();
    // The size test leads the chain, so the indexing after it stays in bounds. Axis 2, the number
    // of cached tokens, is free, but values must repeat the keys' shape exactly, that axis
    // included.
    const bool fits = k.size() == 4 && k[0] == batch && k[1] == config.numAttentionHeads &&
                      k[3] == config.attentionHeadDim && e->values.shape() == k;
    if (!fits) return fail("KV cache for " + name + " has keys " + shapeText(k) + " and values " +
                           shapeText(e->values.shape()) + " for batch " + number(batch));
    return {};
}

}  // namespace

base::Result<void> checkInputs(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& in) {
    if (in.hiddenStates.ndim() != 3) return fail("hiddenStates must have rank 3, got " + shapeText(in.hiddenStates.shape()));
    const std::int64_t batch = in.hiddenStates.shape(0);
    const auto axes = static_cast<std::int64_t>(config.axesDimsRope.size());
    // Each rotary axis fills its own slice of the head, so the widths must add up to it: 32 + 32 +
    // 32 + 32 fits a head of 128. The std::int64_t start value makes the sum run in 64 bits.
    const std::int64_t tableWidth = std::accumulate(config.axesDimsRope.begin(), config.axesDimsRope.end(), std::int64_t{0});
    if (config.attentionHeadDim % 2 != 0) return fail("attentionHeadDim " + number(config.attentionHeadDim) + " is odd");
    if (tableWidth != config.attentionHeadDim)
        return fail("axesDimsRope sum " + number(tableWidth) + " does not match attentionHeadDim " +
                    number(config.attentionHeadDim));
    // An even sum does not prove even parts: 31 + 33 gives 64, yet neither slice splits into
    // rotation pairs.
    for (std::int64_t d : config.axesDimsRope)
        if (d % 2 != 0) return fail("axesDimsRope holds the odd width " + number(d));
    if (auto r = tokens("hiddenStates", in.hiddenStates, config.inChannels, batch); !r) return r;
    if (auto r = tokens("encoderHiddenStates", in.encoderHiddenStates, config.jointAttentionDim, batch); !r) return r;
    if (auto r = perBatch("timestep", in.timestep, batch); !r) return r;
    // Guidance is optional here; its absence is not an error.
    if (in.guidance)
        if (auto r = perBatch("guidance", *in.guidance, batch); !r) return r;
    if (auto r = ids("imgIds", in.imgIds, in.hiddenStates.shape(1), axes); !r) return r;
    return ids("txtIds", in.txtIds, in.encoderHiddenStates.shape(1), axes);
}

// Reference tokens share the width and batch of the image tokens but have a token count of their
// own, which refIds must match row for row.
base::Result<void> checkReference(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& in,
                                  const mx::array& referenceHiddenStates, const mx::array& refIds) {
    const std::int64_t batch = in.hiddenStates.shape(0);
    if (auto r = tokens("referenceHiddenStates", referenceHiddenStates, config.inChannels, batch); !r) return r;
    return ids("refIds", refIds, referenceHiddenStates.shape(1), static_cast<std::int64_t>(config.axesDimsRope.size()));
}

base::Result<void> checkCache(const zedu2_config::Zedu2TransformerConfig& config, const TransformerInputs& in,
                              const zedu2_kv_cache::TransformerKVCache& cache) {
    const std::int64_t batch = in.hiddenStates.shape(0);
    // The block index goes into the name, so the error tells which block's entry is absent or
    // misshapen.
    for (int i = 0; i < config.numLayers; ++i)
        if (auto r = entry("double-stream block " + number(i), cache.doubleStreamEntry(i), config, batch); !r) return r;
    for (int i = 0; i < config.numSingleLayers; ++i)
        if (auto r = entry("single-stream block " + number(i), cache.singleStreamEntry(i), config, batch); !r) return r;
    return {};
}

}  // namespace zedu2_transformer_inputs
