/*
 * Builds the empty per-sequence state whose ring shapes the compressor's slot and column
 * arithmetic relies on; an allocation failure anywhere in the construction becomes an OutOfMemory
 * error.
 */
#include "deepseek_v4/decode_state.h"

#include <limits>
#include <new>

#include "base/error_names.h"

namespace deepseek_v4 {
namespace {

CompressorRing newRing(std::uint64_t rows, std::uint64_t stride) {
    CompressorRing ring;
    ring.rows = rows;
    ring.stride = stride;
    ring.kv.assign(rows * stride, 0.0f);
    // A score of −∞ gives a never-written row zero weight in the pooling softmax, so its zero kv
    // values do not dilute the first window.
    ring.score.assign(rows * stride, -std::numeric_limits<float>::infinity());
    return ring;
}

}  // namespace

base::Result<DecodeState> newDecodeState(const model::ModelConfig& config, std::uint32_t n_stages) {
    const std::uint64_t dh = config.head_dim, di = config.index_head_dim;
    try {
        DecodeState state;
        state.layers.resize(config.num_hidden_layers);
        for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
            LayerDecodeState& layer = state.layers[i];
            layer.raw.width = dh;
            layer.compressed.width = dh;
            layer.indexer.width = di;
            // Layers beyond the configured ratios count as ratio 0: they keep their buffer widths
            // but get no rings.
            const std::uint64_t r = i < config.compress_ratio_count ? config.compress_ratios[i] : 0;
            if (r == 0) continue;
            // Ratio 4 yields 8 rows of 2 × dh, ratio 16 would yield 16 rows of dh.
            const std::uint64_t overlap = r == 4 ? 2 : 1;
            layer.main_ring = newRing(overlap * r, overlap * dh);
            if (r == 4) layer.index_ring = newRing(8, 2 * di);
        }
        if (n_stages != 0) {
            state.main_kv.emplace();
            state.main_kv->stages.resize(n_stages);
            for (GpuRows& rows : state.main_kv->stages) rows.width = dh;
        }
        return state;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "the DeepSeek-V4 decode state");
    }
}

}  // namespace deepseek_v4
