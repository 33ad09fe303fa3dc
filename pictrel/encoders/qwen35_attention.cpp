/*
 * Computes gated attention with grouped key/value heads and rotary positions drawn from three
 * axes. One query projection supplies both the queries and the output gate; queries and keys are
 * normalised per head, partly rotated, and joined with cached entries before attention runs. The
 * gate then scales the merged heads ahead of the output projection. The rotary class keeps just
 * its frequencies and section sizes, and angles are computed anew from the position ids at each
 * call.
 */
#include "encoders/qwen35_attention.h"

#include <cmath>

#include "mx/fast.h"
#include "mx/ops.h"
#include "text_towers/rms_norm.h"

namespace qwen35_attention {
namespace {

using mx::nn::Linear;
using rms_norm::RMSNorm;

// Channels [from, to) of the last axis.
mx::array channels(const mx::array& x, int from, int to) {
    // Other axes keep their full range; from and to must lie within the last axis.
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start.back() = from;
    stop.back() = to;
    return mx::slice(x, start, stop);
}

// rotaryDim must be even, as its channels are turned in pairs. For 8 channels and base 10000 the
// values are 1, 0.1, 0.01 and 0.001.
mx::array inverseFrequencies(int rotaryDim, float base) {
    std::vector<float> values(static_cast<std::size_t>(rotaryDim / 2));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(rotaryDim));
    return mx::array(values, {static_cast<int>(values.size())});
}

}  // namespace

Qwen35MRoPE::Qwen35MRoPE(int rotaryDim, float base, std::vector<std::int64_t> mropeSections)
    : rotaryDim_(rotaryDim), sections_(std::move(mropeSections)), invFreq_(inverseFrequencies(rotaryDim, base)) {}

// Angles are formed for all three axes at once as [3, B', L, half], then one axis is chosen per
// frequency slot. The sections need three entries, though the first is not read here: temporal
// angles fill whatever the other two leave.
std::pair<mx::array, mx::array> Qwen35MRoPE::computeCosSin(const mx::array& positionIds) const {
    const int half = rotaryDim_ / 2, batch = positionIds.shape(1), length = positionIds.shape(2);
    const mx::array positions = mx::reshape(mx::astype(positionIds, mx::float32), {3, batch, 1, length});
    const mx::array freqs =
        mx::transpose(mx::multiply(mx::reshape(invFreq_, {1, 1, half, 1}), positions), {0, 1, 3, 2});
    std::vector<bool> height(static_cast<std::size_t>(half)), width(height.size());
    // With 8 slots and height and width sections of 2 each, height takes slots 1 and 4, width
    // takes 2 and 5, and 0, 3, 6 and 7 stay temporal. Slots at or past half are dropped.
    for (int axis : {1, 2})
        for (std::int64_t j = 0; j < sections_[static_cast<std::size_t>(axis)]; ++j)
            if (const std::int64_t c = 3 * j + axis; c < half) (axis == 1 ? height : width)[static_cast<std::size_t>(c)] = true;
    // vector<bool> packs its bits and has no data pointer, so the flags are copied to bytes first.
    auto slots = [half](const std::vector<bool>& picked) {
        return mx::array(std::vector<std::uint8_t>(picked.begin(), picked.end()).data(), {half}, mx::bool_);
    };
    // Height and width slots never coincide, since they differ modulo 3, so the nesting order of
    // the two choices does not matter.
    const mx::array m = mx::where(slots(height), mx::take(freqs, 1, 0),
                                  mx::where(slots(width), mx::take(freqs, 2, 0), mx::take(freqs, 0, 0)));
    // Repeating the slots gives channels i and i + half the same angle, as the pairing in
    // rotateHalf requires.
    const mx::array emb = mx::concatenate({m, m}, -1);
    return {mx::cos(emb), mx::sin(emb)};
}

// Offset 5 and length 3 give temporal ids 5, 6, 7. The zero rows make angles of 0, with cosine 1
// and sine 0, so height and width channels pass unchanged.
mx::array Qwen35MRoPE::textOnlyPositionIds(int seqLen, int offset) {
    const mx::array time = mx::arange(offset, offset + seqLen);
    const mx::array still = mx::zeros({seqLen}, mx::int32);
    return mx::reshape(mx::stack({time, still, still}, 0), {3, 1, seqLen});
}

mx::array Qwen35MRoPE::rotateHalf(const mx::array& y) {
    const int n = y.shape(-1) / 2;
    return mx::concatenate({mx::negative(channels(y, n, 2 * n)), channels(y, 0, n)}, -1);
}

mx::array Qwen35MRoPE::applyPartialRotary(const mx::array& x, const mx::array& cos, const mx::array& sin,
                                          int rotaryDim) {
    const mx::array rot = channels(x, 0, rotaryDim);
    // The new axis lets one set of angles serve all heads.
    const mx::array c = mx::expand_dims(cos, 1), s = mx::expand_dims(sin, 1);
    const mx::array rotated = mx::add(mx::multiply(rot, c), mx::multiply(rotateHalf(rot), s));
    // When the rotation covers the whole head there is no remainder to append, and the empty slice
    // is avoided.
    if (rotaryDim == x.shape(-1)) return rotated;
    return mx::concatenate({rotated, channels(x, rotaryDim, x.shape(-1))}, -1);
}

Qwen35Attention::Qwen35Attention(const qwen35_config::Qwen35TextConfig& c)
    : heads_(static_cast<int>(c.numAttentionHeads)),
      kvHeads_(static_cast<int>(c.numKeyValueHeads)),
      headDim_(static_cast<int>(c.headDim)),
      rotaryDim_(static_cast<int>(c.rotaryDim())),
      scale_(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      rope_(rotaryDim_, c.ropeTheta, c.mropeSectionSizes) {
    const int hidden = static_cast<int>(c.hiddenSize), q = heads_ * headDim_, kv = kvHeads_ * headDim_;
    const bool bias = c.attentionBias;
    register_child("q_proj", std::make_shared<Linear>(hidden, 2 * q, bias));
    register_child("k_proj", std::make_shared<Linear>(hidden, kv, bias));
    register_child("v_proj", std::make_shared<Linear>(hidden, kv, bias));
    register_child("o_proj", std::make_shared<Linear>(q, hidden, bias));
    register_child("q_norm", std::make_shared<RMSNorm>(headDim_, c.rmsNormEps));
    register_child("k_norm", std::make_shared<RMSNorm>(headDim_, c.rmsNormEps));
}

mx::array Qwen35Attention::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                      const mx::array& positionIds, kv_cache::KVCache* cache) const {
    const int b = x.shape(0), l = x.shape(1), d = headDim_;
    // Head by head: D query values, then D gate values.
    const mx::array qg = mx::reshape(child_as<Linear>("q_proj")(x), {b, l, heads_, 2 * d});
    // Flattened to the layout of the merged heads, so that each output channel has its own gate
    // value.
    const mx::array gate = mx::reshape(channels(qg, d, 2 * d), {b, l, heads_ * d});
    auto project = [&](const char* name) { return mx::reshape(child_as<Linear>(name)(x), {b, l, kvHeads_, d}); };
    // The norm acts on the last axis, which here is a single head's D values; the transpose then
    // puts heads before positions.
    mx::array q = mx::transpose(child_as<RMSNorm>("q_norm")(channels(qg, 0, d)), {0, 2, 1, 3});
    mx::array k = mx::transpose(child_as<RMSNorm>("k_norm")(project("k_proj")), {0, 2, 1, 3});
    mx::array v = mx::transpose(project("v_proj"), {0, 2, 1, 3});
    const auto [cos, sin] = rope_.computeCosSin(positionIds);
    q = Qwen35MRoPE::applyPartialRotary(q, cos, sin, rotaryDim_);
    k = Qwen35MRoPE::applyPartialRotary(k, cos, sin, rotaryDim_);
    // The cache is updated after rotation, so stored keys already carry their positions and are
    // not turned again. positionIds therefore covers the new tokens alone, and k and v may come
    // back longer than q.
    if (cache) std::tie(k, v) = cache->update(k, v);
    // The attention kernel takes the key/value groups as they are, without
    // copies of the shared heads.
    const mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, scale_, "", mask);
    const mx::array merged = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, heads_ * d});
    // The sigmoid scales each channel by a factor between 0 and 1, and does so before o_proj mixes
    // the heads.
    return child_as<Linear>("o_proj")(mx::multiply(merged, mx::sigmoid(gate)));
}

}  // namespace qwen35_attention
