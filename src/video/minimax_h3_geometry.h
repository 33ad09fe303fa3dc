#pragma once
// The sizes MiniMax-H3's networks are built with, read from the pack: the
// video autoencoder's widths and depths from its tensors' shapes, the counts
// no shape gives (group-norm groups, decoder heads, a decoder depth) from the
// "video_vae" object of the pack's config.json, the model's own sizes where
// the pack says nothing. The loaders then refuse a tensor that disagrees,
// naming it and both shapes, and a configured depth past the blocks present
// at its first missing tensor.
#include <array>
#include <string_view>

#include "diffusion/riro_zadu_vision.h"
#include "models/weight_map.h"
#include "mx/dtype.h"

namespace minimax_h3 {

// The causal convolutional encoder of the video autoencoder: six levels
// whose widths are the base width times 1, 2, 2, 4, 4, 8 in the model.
struct VideoEncoderSizes {
    int baseWidth = 128;                                       // conv_in's outputs
    std::array<int, 6> levelWidths = {128, 256, 256, 512, 512, 1024};
    int groups = 32;                                           // of every group norm
    int outWidth = 48;                                         // conv_out's outputs
    int momentWidth = 48;                                      // quant_conv's outputs (the first 24 are the latent)
};

// The transformer decoder of the video autoencoder.
struct VideoDecoderSizes {
    int layers = 36;
    int heads = 32;
    int headWidth = 64;
    int feedForward = 8192;  // the gated MLP's hidden width
    int width() const { return heads * headWidth; }
};

// The diffusion transformer.
struct DitConfig {
    int hidden = 5376;            // every token row inside the blocks
    int depth = 50;               // blocks
    int refinerDepth = 2;         // token-refiner blocks
    int heads = 56;
    int headDim = 128;
    int mlpHidden = 14336;        // the gated MLP's width (fc1 gives twice it)
    int videoChannels = 24;       // a video token carries a 2 x 2 patch of them
    int audioChannels = 32;
    int conditionWidth = 5120;    // the text encoder's rows
    int freqDim = 256;            // the time embedding's sinusoid
    int adalnIn = 2688;           // the time embedding every AdaLN projection takes
    int ropeFreqsPerAxis = 16;    // rotary frequencies per (t, y, x) axis
    float blockNormEps = 1e-5f;
    float qkNormEps = 1e-5f;
    float finalNormEps = 1e-5f;

    int attnWidth() const { return heads * headDim; }
    int videoTokenWidth() const { return 4 * videoChannels; }
    // The LoRA module keys the model binds: 5 a block, 4 a refiner block, the final layer's.
    int loraKeyCount() const { return 5 * depth + 4 * refinerDepth + 1; }
};

// The text encoder: a Qwen3-VL language model without a final norm.
struct TextEncoderSizes {
    int layers = 50;
    int hidden = 5120;
    int heads = 64;
    int kvHeads = 8;
    int headDim = 128;
    int mlp = 25600;
    int interleaveLimit = 59;  // the last rotary frequency the h and w axes may take
    int visionStart = 151652, visionEnd = 151653;
    double ropeTheta = 5000000.0;
    float rmsEps = 1e-6f;
};

struct Geometry {
    VideoEncoderSizes videoEncoder;
    VideoDecoderSizes videoDecoder;
    mx::Dtype videoDecoderType = mx::bfloat16;  // the decoder's compute type
    DitConfig dit;
    TextEncoderSizes textEncoder;
    riro_zadu::VisionConfig vision = {.depth = 27, .deepStackTaps = {8, 16, 24}, .prefix = "visual", .hidden = 1152,
                                      .heads = 16, .intermediate = 4304, .outHidden = 5120};
};

// The video autoencoder's sizes: the encoder's base and level widths from
// encoder.conv_in and each level's block 0 conv1, conv_out's and
// quant_conv's outputs from theirs; the decoder's width from x_embedder's
// rows, its feed-forward width from block 0's ff.w2 and its depth from the
// numbered blocks present. config.json's "video_vae" object may set
// "norm_num_groups", "num_attention_heads" (the head width is the width
// over them) and "num_layers"; a count past int's range stays the largest
// int. A text that is not a JSON object, or a value of another kind, keeps
// the defaults.
Geometry videoVaeGeometry(std::string_view configText, const weight_map::WeightMap& videoVae);

// The transformer's sizes from transformer.safetensors: hidden from
// video_patch_proj's rows, the channels from the patch projections' columns,
// heads x head width from q_norm's width and qkv_proj's rows, the MLP from
// block 0's fc2, the condition width from condition_proj, the AdaLN input
// from the time embedder's output, the rotary frequencies from
// rope.inv_freq (the same for each axis), the depths from the numbered blocks
// present. A quantized layer's input width is its packed row at
// `bits` (quantize_config.json's, 4 by default).
DitConfig ditConfig(const weight_map::WeightMap& transformer, int bits = 4);

// The text encoder's and its vision tower's sizes from
// text_encoder.safetensors: widths from the embedding table, the MLP from
// layer 0, the head width from q_norm, heads and key/value heads from the
// projections' rows over it, the layers and tower blocks from the numbered
// blocks present. config.json's "text_encoder" object may set the tower's
// heads ("vision_num_heads"), its deep-stack taps
// ("deepstack_visual_indexes", three block numbers) and the vision-start
// and -end ids ("vision_start_token_id", "vision_end_token_id"); what it
// does not say stays the model's, so a tower of fewer blocks than a tap is refused
// by its loader.
void textEncoderGeometry(std::string_view configText, const weight_map::WeightMap& textEncoder, Geometry& into,
                         int bits = 4);

}  // namespace minimax_h3
