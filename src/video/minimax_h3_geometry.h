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

struct Geometry {
    VideoEncoderSizes videoEncoder;
    VideoDecoderSizes videoDecoder;
    mx::Dtype videoDecoderType = mx::bfloat16;  // the decoder's compute type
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

}  // namespace minimax_h3
