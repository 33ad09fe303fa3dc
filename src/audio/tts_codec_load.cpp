// Loading of the speech codec decoder's record from the "speech_tokenizer" folder.
#include "audio/tts_codec.h"
#include "audio/tts_model.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using transformer::orFail;

class Reader {
public:
    explicit Reader(const weight_map::WeightMap& weights) : w_(weights) {}

    mx::array raw(const std::string& name) const { return orFail(ownWeight(w_, name)); }
    // Stored [out, in, kernel] → [out, kernel, in].
    mx::array conv(const std::string& name) const { return mx::transpose(raw(name), {0, 2, 1}); }
    // Stored [in, out, kernel] → [out, kernel, in].
    mx::array convT(const std::string& name) const { return mx::transpose(raw(name), {1, 2, 0}); }
    // Stored [out, in] → [in, out].
    mx::array linear(const std::string& name) const { return mx::transpose(raw(name), {1, 0}); }
    // The running sums divided row by row by the usage counts (at least 1e-5).
    mx::array codebook(const std::string& prefix) const {
        mx::array sums = raw(prefix + "._codebook.embedding_sum");
        mx::array usage = raw(prefix + "._codebook.cluster_usage");
        return mx::divide(sums, mx::maximum(mx::reshape(usage, {usage.shape(0), 1}), mx::array(1e-5f, mx::float32)));
    }

private:
    const weight_map::WeightMap& w_;
};

CodecTransformerLayer transformerLayer(const Reader& r, const std::string& p) {
    return CodecTransformerLayer{r.raw(p + "input_layernorm.weight"),  r.raw(p + "post_attention_layernorm.weight"),
                                 r.linear(p + "self_attn.q_proj.weight"), r.linear(p + "self_attn.k_proj.weight"),
                                 r.linear(p + "self_attn.v_proj.weight"), r.linear(p + "self_attn.o_proj.weight"),
                                 r.raw(p + "self_attn_layer_scale.scale"), r.raw(p + "mlp_layer_scale.scale"),
                                 r.linear(p + "mlp.gate_proj.weight"),     r.linear(p + "mlp.up_proj.weight"),
                                 r.linear(p + "mlp.down_proj.weight")};
}

ConvNextStage upsamplingStage(const Reader& r, const std::string& p) {
    return ConvNextStage{r.convT(p + ".0.conv.weight"),  r.raw(p + ".0.conv.bias"),
                         r.conv(p + ".1.dwconv.conv.weight"), r.raw(p + ".1.dwconv.conv.bias"),
                         r.raw(p + ".1.norm.weight"),    r.raw(p + ".1.norm.bias"),
                         r.linear(p + ".1.pwconv1.weight"), r.raw(p + ".1.pwconv1.bias"),
                         r.linear(p + ".1.pwconv2.weight"), r.raw(p + ".1.pwconv2.bias"),
                         r.raw(p + ".1.gamma")};
}

DecoderBlock decoderBlock(const Reader& r, const CodecGeometry& g, int b) {
    const std::string p = "decoder.decoder." + std::to_string(b + 1);
    DecoderBlock block{r.raw(p + ".block.0.alpha"), r.raw(p + ".block.0.beta"), r.convT(p + ".block.1.conv.weight"),
                       r.raw(p + ".block.1.conv.bias"), {}, 0};
    constexpr int kDilations[3] = {1, 3, 9};
    for (int u = 0; u < 3; ++u) {
        const std::string q = p + ".block." + std::to_string(u + 2) + ".";
        block.units[u] = ResidualUnit{r.raw(q + "act1.alpha"), r.raw(q + "act1.beta"), r.conv(q + "conv1.conv.weight"),
                                      r.raw(q + "conv1.conv.bias"), r.raw(q + "act2.alpha"), r.raw(q + "act2.beta"),
                                      r.conv(q + "conv2.conv.weight"), r.raw(q + "conv2.conv.bias"), kDilations[u]};
    }
    block.rate = static_cast<int>(g.rates[b]);
    return block;
}

void readDecoder(CodecDecoder& d, const weight_map::WeightMap& weights) {
    const Reader r(weights);
    const CodecGeometry& g = d.geometry;
    d.firstCodebook = r.codebook("decoder.quantizer.rvq_first.vq.layers.0");
    d.firstProjection = r.conv("decoder.quantizer.rvq_first.output_proj.weight");
    for (std::uint32_t i = 0; i + 1 < g.quantizers; ++i)
        d.restCodebooks.push_back(r.codebook("decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i)));
    d.restProjection = r.conv("decoder.quantizer.rvq_rest.output_proj.weight");
    d.preConvWeight = r.conv("decoder.pre_conv.conv.weight");
    d.preConvBias = r.raw("decoder.pre_conv.conv.bias");
    d.inWeight = r.linear("decoder.pre_transformer.input_proj.weight");
    d.inBias = r.raw("decoder.pre_transformer.input_proj.bias");
    d.outWeight = r.linear("decoder.pre_transformer.output_proj.weight");
    d.outBias = r.raw("decoder.pre_transformer.output_proj.bias");
    d.finalNorm = r.raw("decoder.pre_transformer.norm.weight");
    for (std::uint32_t i = 0; i < g.transformerLayers; ++i)
        d.layers.push_back(transformerLayer(r, "decoder.pre_transformer.layers." + std::to_string(i) + "."));
    for (int s = 0; s < 2; ++s) d.upsampling[s] = upsamplingStage(r, "decoder.upsample." + std::to_string(s));
    d.decoderInWeight = r.conv("decoder.decoder.0.conv.weight");
    d.decoderInBias = r.raw("decoder.decoder.0.conv.bias");
    for (int b = 0; b < 4; ++b) d.blocks[b] = decoderBlock(r, g, b);
    d.outAlpha = r.raw("decoder.decoder.5.alpha");
    d.outBeta = r.raw("decoder.decoder.5.beta");
    d.outWeight2 = r.conv("decoder.decoder.6.conv.weight");
    d.outBias2 = r.raw("decoder.decoder.6.conv.bias");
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
