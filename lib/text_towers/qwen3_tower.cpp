/*
 * Supplies the decoder stack with a rotary embedding whose positions start at the cache offset, or
 * at 0 when one layer runs alone.
 */
#include "text_towers/qwen3_tower.h"

#include "mx/fast.h"

namespace qwen3_tower {

mx::array Qwen3RoPE::operator()(const mx::array& x, int offset) const {
    return mx::fast::rope(x, dimensions, traditional, base, scale, offset);
}

Qwen3Tower::Qwen3Tower(const qwen_layers::LayerShape& shape, int layers, int vocabSize, float ropeTheta)
    : DecoderStack("Qwen3", shape, layers, vocabSize), rope_{shape.headDim, false, ropeTheta, 1.0f} {}

base::Result<qwen_layers::Rotation> Qwen3Tower::rotation(int, int offset, const std::optional<mx::array>&) const {
    // Captures a copy of rope_, so the rotation does not refer back to the tower; the length and
    // position ids are ignored.
    return qwen_layers::Rotation([rope = rope_, offset](const mx::array& x) { return rope(x, offset); });
}

mx::array Qwen3Tower::layerForward(int i, const mx::array& h, const std::optional<mx::array>& mask) const {
    return layer(i)(h, mask, nullptr, [this](const mx::array& x) { return rope_(x, 0); });
}

}  // namespace qwen3_tower
