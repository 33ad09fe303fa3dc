#pragma once
// The full-attention layers of Qwen3.5: grouped-query attention with
// per-head query and key norms, a sigmoid output gate carried by the query
// projection, and a multimodal rotary embedding over the first part of each
// head whose frequency slots interleave the temporal, height and width
// position axes. Module properties carry the checkpoint's names (q_proj,
// q_norm).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "encoders/qwen35_config.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"

namespace qwen35_attention {

// Rotary angles of R channels from three rows of position ids.
class Qwen35MRoPE {
public:
    // invFreq[i] = 1 / base^(2i / R) for i < R / 2.
    Qwen35MRoPE(int rotaryDim, float base, std::vector<std::int64_t> mropeSections);

    // positionIds [3, B', L], integers (temporal, height, width) → cos and
    // sin [B', L, R] in float32. Frequency slot c takes the height angle when
    // c = 3j + 1 with j < sections[1], the width angle when c = 3j + 2 with
    // j < sections[2], and the temporal angle otherwise; the R / 2 slots are
    // used twice over.
    std::pair<mx::array, mx::array> computeCosSin(const mx::array& positionIds) const;

    // [[offset, ..., offset + seqLen − 1]], [[0, ...]], [[0, ...]] as int32
    // [3, 1, seqLen]: text turns only the temporal axis.
    static mx::array textOnlyPositionIds(int seqLen, int offset);
    // x [B, heads, L, D]: the first R channels rotated by cos and sin
    // [B', L, R] (rotate-half pairing), the rest passed through.
    static mx::array applyPartialRotary(const mx::array& x, const mx::array& cos, const mx::array& sin, int rotaryDim);
    // [y₀ … y_{n−1}, y_n … y_{2n−1}] → [−y_n … −y_{2n−1}, y₀ … y_{n−1}] over the last axis.
    static mx::array rotateHalf(const mx::array& y);

    const mx::array& invFreq() const { return invFreq_; }

private:
    int rotaryDim_;
    std::vector<std::int64_t> sections_;
    mx::array invFreq_;
};

class Qwen35Attention : public mx::nn::Module {
public:
    explicit Qwen35Attention(const qwen35_config::Qwen35TextConfig& config);

    // x [B, L, hidden]; an optional additive mask broadcastable to [B, H,
    // L, S]; positionIds [3, B or 1, L]; with a cache the new keys and values
    // are appended and every cached position is attended over. Query head h
    // reads key/value head h / (H / Hkv). Returns [B, L, hidden].
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, const mx::array& positionIds,
                         kv_cache::KVCache* cache) const;

private:
    int heads_, kvHeads_, headDim_, rotaryDim_;
    float scale_;
    Qwen35MRoPE rope_;
};

}  // namespace qwen35_attention
