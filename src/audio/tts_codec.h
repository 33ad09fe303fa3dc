#pragma once
// The Qwen3-TTS speech codec decoder (the "speech_tokenizer" folder): code
// frames → a mono waveform, 1920 samples a frame in [−1, 1]. A residual
// vector-quantizer lookup, a small causal transformer, two ×2 upsampling
// stages with ConvNeXt blocks and four upsampling decoder blocks with
// SnakeBeta activations and dilated residual units; every convolution is
// causal, so a sample depends only on its frame and earlier ones. Channel
// counts come from the weights (1024 in the upsampling stages, 1536 halved
// by each decoder block in the released model).
// Convolution weights are kept as [out, kernel, in], dense ones as [in, out].
//
//   auto decoder = tts::loadCodecDecoder(folder);
//   auto samples = tts::decode(**decoder, frames, frames.size() / 16);
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace tts {

// The decoder's fixed settings (no configuration file is read).
struct CodecGeometry {
    std::uint32_t quantizers = 16;  // 1 in the first quantizer, the rest in the second
    std::uint32_t transformerLayers = 8;
    std::uint32_t heads = 16, kvHeads = 16, headDim = 64;
    float eps = 1e-5f, ropeTheta = 10'000.0f;
    std::array<std::uint32_t, 4> rates = {8, 5, 4, 3};
};

struct CodecTransformerLayer {
    mx::array inputNorm, postNorm, q, k, v, o, attnScale, mlpScale, gate, up, down;
};

struct ConvNextStage {
    mx::array upWeight, upBias;  // the ×2 transposed convolution
    mx::array dwWeight, dwBias, normWeight, normBias, pw1Weight, pw1Bias, pw2Weight, pw2Bias, gamma;
};

struct ResidualUnit {
    mx::array alpha1, beta1, conv1Weight, conv1Bias, alpha2, beta2, conv2Weight, conv2Bias;
    int dilation = 1;
};

struct DecoderBlock {
    mx::array alpha, beta, upWeight, upBias;
    std::array<ResidualUnit, 3> units;
    int rate = 1;
};

struct CodecDecoder {
    CodecGeometry geometry;
    mx::array firstCodebook;               // [codebook size, dimension], normalised
    std::vector<mx::array> restCodebooks;  // quantizers − 1 of them
    mx::array firstProjection, restProjection;
    mx::array preConvWeight, preConvBias;
    mx::array inWeight, inBias, outWeight, outBias, finalNorm;
    std::vector<CodecTransformerLayer> layers;
    std::array<ConvNextStage, 2> upsampling;
    mx::array decoderInWeight, decoderInBias;
    std::array<DecoderBlock, 4> blocks;
    mx::array outAlpha, outBeta, outWeight2, outBias2;
};

// Loads <folder>/speech_tokenizer, each tensor of the shape its layer takes:
// the geometry's attention widths, and every other width the one the tensor
// before it gives (a layer's input is the previous one's output). Errors: the
// weight loader's (NoWeightFiles for a folder without tensors or missing),
// MissingTtsWeight (after the "[tts] MISSING WEIGHT: <name>" line),
// WeightShapeMismatch (naming the tensor and both shapes), MlxError.
base::Result<std::unique_ptr<CodecDecoder>> loadCodecDecoder(const std::string& folder,
                                                             const CodecGeometry& geometry = {});

// n × 1920 float samples of n ≥ 1 frames (code c of frame t at t × 16 + c).
// Errors: MlxError, NoData.
base::Result<std::vector<float>> decode(const CodecDecoder& decoder, std::span<const std::int32_t> frames,
                                        std::uint32_t n);

// The causal 1-D convolution: left padding of (K − 1) × dilation, then the
// convolution (weight [out, K, in / groups]) and the bias.
mx::array causalConv1d(const mx::array& x, const mx::array& weight, const mx::array* bias, int dilation, int groups);
// The causal transposed convolution: stride s, the last K − s steps dropped.
mx::array causalConvT1d(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride);
// x + sin(x e^alpha)² / (e^beta + 1e-9), per channel.
mx::array snakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta);

}  // namespace tts
