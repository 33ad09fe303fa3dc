// Loading of the speech codec decoder's record from the "speech_tokenizer" folder.
#include "audio/tts_codec.h"
#include "audio/tts_model.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using transformer::orFail;

constexpr int kAny = -1;  // a size the tensor gives

// The tensors of the decoder, each of the shape the layer takes: the widths
// the geometry gives, the others the earlier tensors' (a layer's input is the
// output before it) or, for a layer's output and kernel, its own.
class Reader {
public:
    explicit Reader(const weight_map::WeightMap& weights) : w_(weights) {}

    mx::array raw(const std::string& name, const mx::Shape& shape) const {
        return orFail(shapedWeight(w_, name, shape));
    }
    // Stored [out, in, kernel] → [out, kernel, in].
    mx::array conv(const std::string& name, int out, int in) const {
        return mx::transpose(raw(name, {out, in, kAny}), {0, 2, 1});
    }
    // Stored [in, out, kernel] → [out, kernel, in].
    mx::array convT(const std::string& name, int in, int out) const {
        return mx::transpose(raw(name, {in, out, kAny}), {1, 2, 0});
    }
    // Stored [out, in] → [in, out].
    mx::array linear(const std::string& name, int in, int out) const {
        return mx::transpose(raw(name, {out, in}), {1, 0});
    }
    // The running sums [rows, dim] divided row by row by the usage counts [rows] (at least 1e-5).
    mx::array codebook(const std::string& prefix, int dim) const {
        mx::array sums = raw(prefix + "._codebook.embedding_sum", {kAny, dim});
        mx::array usage = raw(prefix + "._codebook.cluster_usage", {sums.shape(0)});
        return mx::divide(sums, mx::maximum(mx::reshape(usage, {usage.shape(0), 1}), mx::array(1e-5f, mx::float32)));
    }

private:
    const weight_map::WeightMap& w_;
};

CodecTransformerLayer transformerLayer(const Reader& r, const std::string& p, const CodecGeometry& g, int width) {
    const int q = static_cast<int>(g.heads * g.headDim), kv = static_cast<int>(g.kvHeads * g.headDim);
    CodecTransformerLayer l;
    l.inputNorm = r.raw(p + "input_layernorm.weight", {width});
    l.postNorm = r.raw(p + "post_attention_layernorm.weight", {width});
    l.q = r.linear(p + "self_attn.q_proj.weight", width, q);
    l.k = r.linear(p + "self_attn.k_proj.weight", width, kv);
    l.v = r.linear(p + "self_attn.v_proj.weight", width, kv);
    l.o = r.linear(p + "self_attn.o_proj.weight", q, width);
    l.attnScale = r.raw(p + "self_attn_layer_scale.scale", {width});
    l.mlpScale = r.raw(p + "mlp_layer_scale.scale", {width});
    l.gate = r.linear(p + "mlp.gate_proj.weight", width, kAny);
    const int inner = l.gate.shape(1);
    l.up = r.linear(p + "mlp.up_proj.weight", width, inner);
    l.down = r.linear(p + "mlp.down_proj.weight", inner, width);
    return l;
}

// The x2 transposed convolution from `in` channels and its ConvNeXt block
// (depthwise over the convolution's output, then the pointwise pair).
ConvNextStage upsamplingStage(const Reader& r, const std::string& p, int in) {
    ConvNextStage s;
    s.upWeight = r.convT(p + ".0.conv.weight", in, kAny);
    const int out = s.upWeight.shape(0);
    s.upBias = r.raw(p + ".0.conv.bias", {out});
    s.dwWeight = r.conv(p + ".1.dwconv.conv.weight", out, 1);
    s.dwBias = r.raw(p + ".1.dwconv.conv.bias", {out});
    s.normWeight = r.raw(p + ".1.norm.weight", {out});
    s.normBias = r.raw(p + ".1.norm.bias", {out});
    s.pw1Weight = r.linear(p + ".1.pwconv1.weight", out, kAny);
    const int inner = s.pw1Weight.shape(1);
    s.pw1Bias = r.raw(p + ".1.pwconv1.bias", {inner});
    s.pw2Weight = r.linear(p + ".1.pwconv2.weight", inner, out);
    s.pw2Bias = r.raw(p + ".1.pwconv2.bias", {out});
    s.gamma = r.raw(p + ".1.gamma", {out});
    return s;
}

// Decoder block b from `in` channels: the snake, the transposed convolution
// at the block's rate, and three residual units at its output width.
DecoderBlock decoderBlock(const Reader& r, const CodecGeometry& g, int b, int in) {
    const std::string p = "decoder.decoder." + std::to_string(b + 1);
    DecoderBlock block;
    block.alpha = r.raw(p + ".block.0.alpha", {in});
    block.beta = r.raw(p + ".block.0.beta", {in});
    block.upWeight = r.convT(p + ".block.1.conv.weight", in, kAny);
    const int out = block.upWeight.shape(0);
    block.upBias = r.raw(p + ".block.1.conv.bias", {out});
    constexpr int kDilations[3] = {1, 3, 9};
    for (int u = 0; u < 3; ++u) {
        const std::string q = p + ".block." + std::to_string(u + 2) + ".";
        block.units[u] = ResidualUnit{r.raw(q + "act1.alpha", {out}),        r.raw(q + "act1.beta", {out}),
                                      r.conv(q + "conv1.conv.weight", out, out), r.raw(q + "conv1.conv.bias", {out}),
                                      r.raw(q + "act2.alpha", {out}),        r.raw(q + "act2.beta", {out}),
                                      r.conv(q + "conv2.conv.weight", out, out), r.raw(q + "conv2.conv.bias", {out}),
                                      kDilations[u]};
    }
    block.rate = static_cast<int>(g.rates[b]);
    return block;
}

void readDecoder(CodecDecoder& d, const weight_map::WeightMap& weights) {
    const Reader r(weights);
    const CodecGeometry& g = d.geometry;
    d.firstCodebook = r.codebook("decoder.quantizer.rvq_first.vq.layers.0", kAny);
    d.firstProjection = r.conv("decoder.quantizer.rvq_first.output_proj.weight", kAny, d.firstCodebook.shape(1));
    const int quantized = d.firstProjection.shape(0);
    int restDim = kAny;  // the first of the summed codebooks gives it
    for (std::uint32_t i = 0; i + 1 < g.quantizers; ++i) {
        d.restCodebooks.push_back(r.codebook("decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i), restDim));
        restDim = d.restCodebooks.back().shape(1);
    }
    d.restProjection = r.conv("decoder.quantizer.rvq_rest.output_proj.weight", quantized, restDim);
    d.preConvWeight = r.conv("decoder.pre_conv.conv.weight", kAny, quantized);
    const int latent = d.preConvWeight.shape(0);
    d.preConvBias = r.raw("decoder.pre_conv.conv.bias", {latent});
    d.inWeight = r.linear("decoder.pre_transformer.input_proj.weight", latent, kAny);
    const int width = d.inWeight.shape(1);
    d.inBias = r.raw("decoder.pre_transformer.input_proj.bias", {width});
    d.outWeight = r.linear("decoder.pre_transformer.output_proj.weight", width, kAny);
    int channels = d.outWeight.shape(1);
    d.outBias = r.raw("decoder.pre_transformer.output_proj.bias", {channels});
    d.finalNorm = r.raw("decoder.pre_transformer.norm.weight", {width});
    for (std::uint32_t i = 0; i < g.transformerLayers; ++i)
        d.layers.push_back(transformerLayer(r, "decoder.pre_transformer.layers." + std::to_string(i) + ".", g, width));
    for (int s = 0; s < 2; ++s) {
        d.upsampling[s] = upsamplingStage(r, "decoder.upsample." + std::to_string(s), channels);
        channels = d.upsampling[s].upWeight.shape(0);
    }
    d.decoderInWeight = r.conv("decoder.decoder.0.conv.weight", kAny, channels);
    channels = d.decoderInWeight.shape(0);
    d.decoderInBias = r.raw("decoder.decoder.0.conv.bias", {channels});
    for (int b = 0; b < 4; ++b) {
        d.blocks[b] = decoderBlock(r, g, b, channels);
        channels = d.blocks[b].upWeight.shape(0);
    }
    d.outAlpha = r.raw("decoder.decoder.5.alpha", {channels});
    d.outBeta = r.raw("decoder.decoder.5.beta", {channels});
    d.outWeight2 = r.conv("decoder.decoder.6.conv.weight", 1, channels);  // one channel: the waveform
    d.outBias2 = r.raw("decoder.decoder.6.conv.bias", {1});
}

}  // namespace

base::Result<std::unique_ptr<CodecDecoder>> loadCodecDecoder(const std::string& folder, const CodecGeometry& geometry) {
    auto weights = model::loadWeightsOpt(folder + "/speech_tokenizer", false);
    if (!weights) return std::unexpected(weights.error());
    auto decoder = std::make_unique<CodecDecoder>();
    decoder->geometry = geometry;
    if (auto r = transformer::guarded([&] { readDecoder(*decoder, *weights); }); !r) return std::unexpected(r.error());
    weights->deinit();
    return decoder;
}

}  // namespace tts
