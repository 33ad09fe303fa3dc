// Decoding code frames into a waveform with the speech codec decoder.
#include "audio/tts_codec.h"

#include <cmath>

#include "audio/tts_layers.h"
#include "audio/tts_model.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/feed_forward.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using transformer::orFail;

mx::array affine(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    return mx::add(mx::matmul(x, weight), bias);
}

mx::array swiglu(const mx::array& gate, const mx::array& up) {
    // An empty fused result falls through to plain ops that form the same product, gate ×
    // sigmoid(gate) × up.
    if (auto fused = orFail(transformer::fusedSwiGLU(gate, up))) return std::move(*fused);
    return mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
}

// [1, T, heads × d] → [1, heads, T, d].
mx::array heads(const mx::array& x, std::uint32_t count, const CodecGeometry& g) {
    const int t = x.shape(1);
    return mx::transpose(mx::reshape(x, {1, t, static_cast<int>(count), static_cast<int>(g.headDim)}), {0, 2, 1, 3});
}

// Offset 0 fits because the whole clip goes through in one pass with no cache. Call it after
// heads(), so that time is the second-to-last axis, the one rope counts positions along.
mx::array rotated(const mx::array& h, const CodecGeometry& g) {
    return mx::fast::rope(h, static_cast<int>(g.headDim), false, g.ropeTheta, 1.0f, 0);
}

// Pre-norm layer: attention and the feed-forward each read a normalised copy, and their output is
// scaled per channel before it is added back to the unnormalised stream.
mx::array transformerLayer(const mx::array& x, const CodecTransformerLayer& l, const CodecGeometry& g) {
    const int t = x.shape(1);
    mx::array h = mx::fast::rms_norm(x, l.inputNorm, g.eps);
    mx::array q = rotated(heads(mx::matmul(h, l.q), g.heads, g), g);
    mx::array k = rotated(heads(mx::matmul(h, l.k), g.kvHeads, g), g);
    mx::array v = heads(mx::matmul(h, l.v), g.kvHeads, g);
    const float scale = 1.0f / std::sqrt(static_cast<float>(g.headDim));
    // A single position has nothing later to hide, so the mask is named only from two steps up.
    mx::array a = mx::fast::scaled_dot_product_attention(q, k, v, scale, t >= 2 ? "causal" : "");
    // The −1 joins the heads again: with the default geometry 16 × 64 = 1024 values a step, the
    // width l.o takes in.
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, t, -1});
    mx::array r = mx::add(x, mx::multiply(mx::matmul(a, l.o), l.attnScale));
    h = mx::fast::rms_norm(r, l.postNorm, g.eps);
    mx::array f = mx::matmul(swiglu(mx::matmul(h, l.gate), mx::matmul(h, l.up)), l.down);
    return mx::add(r, mx::multiply(f, l.mlpScale));
}

// The exact GELU, 0.5x · (1 + erf(x / √2)); 0.70710677 is 1/√2.
mx::array gelu(const mx::array& x) {
    return mx::multiply(mx::multiply(x, mx::array(0.5f)),
                        mx::add(mx::array(1.0f), mx::erf(mx::multiply(x, mx::array(0.70710677f)))));
}

// The ×2 upsampling and its ConvNeXt block (depthwise: a group per channel).
mx::array convNext(const mx::array& x, const ConvNextStage& s) {
    mx::array u = causalConvT1d(x, s.upWeight, &s.upBias, 2);
    // With weights as [out, kernel, in], shape(0) is the channel count, so each channel is
    // filtered alone; pw1 and pw2 then mix the channels.
    mx::array h = causalConv1d(u, s.dwWeight, &s.dwBias, 1, s.dwWeight.shape(0));
    h = mx::fast::layer_norm(h, s.normWeight, s.normBias, 1e-6f);
    h = gelu(affine(h, s.pw1Weight, s.pw1Bias));
    h = mx::multiply(affine(h, s.pw2Weight, s.pw2Bias), s.gamma);
    return mx::add(u, h);
}

// The transposed convolution makes the steps `rate` times as many. The residual units keep that
// length, whatever their dilation, which is what lets h and v be added.
mx::array decoderBlock(const mx::array& x, const DecoderBlock& b) {
    mx::array h = causalConvT1d(snakeBeta(x, b.alpha, b.beta), b.upWeight, &b.upBias, b.rate);
    for (const ResidualUnit& u : b.units) {
        mx::array v = causalConv1d(snakeBeta(h, u.alpha1, u.beta1), u.conv1Weight, &u.conv1Bias, u.dilation, 1);
        v = causalConv1d(snakeBeta(v, u.alpha2, u.beta2), u.conv2Weight, &u.conv2Bias, 1, 1);
        h = mx::add(h, v);
    }
    return h;
}

// Code q of every frame.
std::vector<std::uint32_t> column(std::span<const std::int32_t> frames, std::uint32_t n, std::uint32_t q) {
    std::vector<std::uint32_t> ids(n);
    // Frames lie one after the other, so with 16 codes a frame, code 3 of frame 2 is at 2 × 16 + 3
    // = 35. The span must hold n whole frames.
    for (std::uint32_t t = 0; t < n; ++t) ids[t] = static_cast<std::uint32_t>(frames[t * kCodeGroups + q]);
    return ids;
}

// Only builds the lazy graph; decode() evaluates it. With the default rates one frame grows to 2 ×
// 2 × 8 × 5 × 4 × 3 = 1920 samples.
mx::array waveform(const CodecDecoder& d, std::span<const std::int32_t> frames, std::uint32_t n) {
    const CodecGeometry& g = d.geometry;
    mx::array first = causalConv1d(embed(d.firstCodebook, column(frames, n, 0)), d.firstProjection, nullptr, 1, 1);
    // Code q ≥ 1 looks up restCodebooks[q − 1]. These embeddings are summed before their one
    // shared projection, while code 0 has a projection of its own.
    mx::array rest = embed(d.restCodebooks[0], column(frames, n, 1));
    for (std::uint32_t q = 2; q <= d.restCodebooks.size(); ++q)
        rest = mx::add(rest, embed(d.restCodebooks[q - 1], column(frames, n, q)));
    mx::array x = mx::add(first, causalConv1d(rest, d.restProjection, nullptr, 1, 1));
    x = causalConv1d(x, d.preConvWeight, &d.preConvBias, 1, 1);
    x = affine(x, d.inWeight, d.inBias);
    for (const CodecTransformerLayer& layer : d.layers) x = transformerLayer(x, layer, g);
    x = affine(mx::fast::rms_norm(x, d.finalNorm, g.eps), d.outWeight, d.outBias);
    for (const ConvNextStage& stage : d.upsampling) x = convNext(x, stage);
    x = causalConv1d(x, d.decoderInWeight, &d.decoderInBias, 1, 1);
    for (const DecoderBlock& block : d.blocks) x = decoderBlock(x, block);
    x = causalConv1d(snakeBeta(x, d.outAlpha, d.outBeta), d.outWeight2, &d.outBias2, 1, 1);
    x = mx::minimum(mx::maximum(x, mx::array(-1.0f)), mx::array(1.0f));
    // decode() reads the samples through a raw pointer, so they must be float32 and lie in memory
    // in order, without gaps.
    return mx::contiguous(mx::reshape(mx::astype(x, mx::float32), {-1}));
}

}  // namespace

mx::array causalConv1d(const mx::array& x, const mx::array& weight, const mx::array* bias, int dilation, int groups) {
    // Padding on the left alone keeps the length and hides later steps: kernel 7 with dilation 9
    // pads (7 − 1) × 9 = 54 zeros.
    const int pad = (weight.shape(1) - 1) * dilation;
    mx::array in = pad == 0 ? x : mx::pad(x, {{0, 0}, {pad, 0}, {0, 0}});
    mx::array y = mx::conv1d(in, weight, 1, 0, dilation, groups);
    return bias ? mx::add(y, *bias) : y;
}

mx::array causalConvT1d(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride) {
    const int kernel = weight.shape(1);
    mx::array y = mx::conv_transpose1d(x, weight, stride, 0, 1, 0, 1);
    if (bias) y = mx::add(y, *bias);
    if (kernel <= stride) return y;
    // The untrimmed length is (T − 1) × stride + kernel. For T = 10, stride 8 and kernel 16 that
    // is 88; dropping 16 − 8 = 8 from the end leaves 80 = T × stride.
    const int keep = y.shape(1) - (kernel - stride);
    return mx::slice(y, {0, 0, 0}, {y.shape(0), keep, y.shape(2)});
}

mx::array snakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta) {
    mx::array s = mx::sin(mx::multiply(x, mx::exp(alpha)));
    // alpha and beta are stored as logarithms, so exp keeps both factors positive; 1e-9 keeps the
    // divisor above zero when exp(beta) underflows.
    return mx::add(x, mx::divide(mx::square(s), mx::add(mx::exp(beta), mx::array(1e-9f))));
}

base::Result<std::vector<float>> decode(const CodecDecoder& decoder, std::span<const std::int32_t> frames,
                                        std::uint32_t n) {
    auto samples = transformer::guarded([&] {
        mx::array wave = waveform(decoder, frames, n);
        // Evaluating inside the guard matters: the graph is lazy, so a failure in the computation
        // shows up here and not while waveform() builds it.
        wave.eval();
        return wave;
    });
    if (!samples) return std::unexpected(samples.error());
    if (samples->size() == 0) return base::fail("NoData");
    // The pointer belongs to the array in `samples`, so the values are copied out before that goes
    // away.
    const float* p = samples->data<float>();
    return std::vector<float>(p, p + samples->size());
}

}  // namespace tts
