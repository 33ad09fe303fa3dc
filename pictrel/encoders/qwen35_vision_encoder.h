#pragma once
// The Qwen3.5 vision tower: a 3-D patch convolution over the picture taken
// as two identical frames, learned absolute positions resampled bilinearly
// from a square table to the image's grid, pre-norm blocks with
// two-dimensional rotary attention, and a merger that folds every m × m
// window of patches into one token of the language model's width. Patches
// stay in merge-window order throughout (the m² patches of a window are
// adjacent). Every pass prints its position and rotary statistics under the
// tag "[Qwen3.5-Vision]".
#include <cstdint>

#include "base/error.h"
#include "encoders/qwen35_config.h"
#include "mx/nn.h"

namespace qwen35_vision_encoder {

// weight [D, T, p, p, C] channels last and bias [D]; kernel = stride.
class Qwen35PatchEmbed : public mx::nn::Module {
public:
    explicit Qwen35PatchEmbed(const qwen35_config::Qwen35VisionConfig& config);
    // Pixels [B, H, W, C] to [B, gridH · gridW, D] in merge-window order.
    mx::array operator()(const mx::array& pixels, int mergeSize) const;
};

class Qwen35VisionAttention : public mx::nn::Module {
public:
    Qwen35VisionAttention(int hiddenSize, int numHeads);
    // x [B, N, D]; angles [N, headDim / 2] or none (no rotation).
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& rotaryPosEmb) const;

private:
    int numHeads_, headDim_;
    float scale_;
};

// Channel j and j + D/2 of x turned together by angle j: (x1 cos − x2 sin,
// x1 sin + x2 cos), freqs [N, D/2] against x [B, N, heads, D].
mx::array applyRotaryPosEmb(const mx::array& x, const mx::array& freqs);

// linear_fc2(gelu(linear_fc1(x))), exact GELU.
class Qwen35VisionMLP : public mx::nn::Module {
public:
    Qwen35VisionMLP(int inputSize, int hiddenSize, int outputSize);
    mx::array operator()(const mx::array& x) const;
};

class Qwen35VisionBlock : public mx::nn::Module {
public:
    explicit Qwen35VisionBlock(const qwen35_config::Qwen35VisionConfig& config);
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& rotaryPosEmb) const;
};

class Qwen35PatchMerger : public mx::nn::Module {
public:
    explicit Qwen35PatchMerger(const qwen35_config::Qwen35VisionConfig& config);
    // x [B, N, D] (N a multiple of m²) to [B, N / m², outHiddenSize].
    mx::array operator()(const mx::array& x) const;

private:
    int mergedDim_;
};

class Qwen35VisionEncoder : public mx::nn::Module {
public:
    // The configuration must pass validate().
    explicit Qwen35VisionEncoder(const qwen35_config::Qwen35VisionConfig& config);

    // Positive sizes, heads that split the width into even halves, and a
    // temporal patch of 2; else "invalidConfig".
    static base::Result<void> validate(const qwen35_config::Qwen35VisionConfig& config);

    // Pixels [B, H, W, C], sides multiples of patch · merge, to tokens
    // [B, (H / patch / m) · (W / patch / m), outHiddenSize]; other inputs
    // fail with "invalidInput".
    base::Result<mx::array> operator()(const mx::array& pixels) const;
    int numOutputTokens(int imageHeight, int imageWidth) const;
    // The table resampled to the grid, [gridH · gridW, D], merge-window order.
    mx::array interpolatePositionEmbeddings(int gridH, int gridW) const;
    // Per patch the row angles then the column angles, [gridH · gridW,
    // headDim / 2], merge-window order.
    mx::array compute2DRotaryEmb(int gridH, int gridW, int mergeSize) const;

    // The learned table [numPositionEmbeddings, D], zeros until set.
    mx::array posEmbedStorage;
    const qwen35_config::Qwen35VisionConfig& config() const { return config_; }

private:
    qwen35_config::Qwen35VisionConfig config_;
    int rotaryDim_;
};

}  // namespace qwen35_vision_encoder
