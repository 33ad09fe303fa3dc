#include "audio/kokoro_weights.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "audio/kokoro.h"
#include "audio/kokoro_encoder.h"
#include "audio/kokoro_generator.h"

namespace kokoro {
namespace {

constexpr std::int64_t kAny = -1;  // a size the tensor gives

// The shape of sizes computed in 64 bits; a size past int's range stays the
// largest int, which no tensor has.
mx::Shape dims(std::initializer_list<std::int64_t> sizes) {
    mx::Shape shape;
    for (std::int64_t size : sizes)
        shape.push_back(static_cast<int>(std::min<std::int64_t>(size, std::numeric_limits<int>::max())));
    return shape;
}

std::string indexed(const std::string& prefix, std::int64_t i) { return prefix + std::to_string(i); }

// One pass over the weights: each check throws the first failure, as the blocks do.
class Takes {
public:
    Takes(const weight_map::WeightMap& weights, std::int64_t style) : w_(weights), style_(style) {}

    bool has(const std::string& name) const { return kokoro::has(w_, name); }
    // One past the highest N of the names "<prefix>N.…".
    int numbered(const std::string& prefix) const { return weight_map::numberedCount(w_, prefix); }
    // The named tensor is there.
    void present(const std::string& name) const { value(need(w_, name)); }

    // The named tensor, present and of the shape.
    mx::array tensor(const std::string& name, const mx::Shape& shape) const {
        mx::array found = value(need(w_, name));
        value(weight_map::checkShape(w_, name, shape));
        return found;
    }
    // A linear layer: weight [out, in], bias [out].
    void linear(const std::string& p, std::int64_t in, std::int64_t out) const {
        tensor(p + ".weight", dims({out, in}));
        tensor(p + ".bias", dims({out}));
    }
    // A layer norm's weight and bias.
    void norm(const std::string& p, std::int64_t width) const {
        tensor(p + ".weight", dims({width}));
        tensor(p + ".bias", dims({width}));
    }
    // A convolution: weight [out, in, kernel] (kAny out or kernel: the
    // tensor's), and bias [out] when it has one. The weight's shape.
    mx::Shape conv(const std::string& p, std::int64_t out, std::int64_t in, std::int64_t kernel, bool bias) const {
        const mx::Shape shape = tensor(p + ".weight", dims({out, in, kernel})).shape();
        if (bias) tensor(p + ".bias", {shape[0]});
        return shape;
    }
    // The style modulation of `channels`: fc from the style to gamma and beta.
    void adain(const std::string& p, std::int64_t channels) const { linear(p + ".fc", style_, 2 * channels); }
    // Both directions of a bidirectional LSTM from `in` features to `hidden` each.
    void lstm(const std::string& p, std::int64_t in, std::int64_t hidden) const {
        for (const char* dir : {"", "_reverse"}) {
            tensor(p + ".bias_ih_l0" + dir, dims({4 * hidden}));
            tensor(p + ".bias_hh_l0" + dir, dims({4 * hidden}));
            tensor(p + ".weight_ih_l0" + dir, dims({4 * hidden, in}));
            tensor(p + ".weight_hh_l0" + dir, dims({4 * hidden, hidden}));
        }
    }
    // The predictor's and decoder's residual block from `in` channels to
    // `out` (kAny: conv1's), its x2 upsampling there when ".pool.weight" is,
    // its shortcut projected where the widths differ. The block's output width.
    std::int64_t resBlk(const std::string& p, std::int64_t in, std::int64_t out) const {
        adain(p + ".norm1", in);
        if (has(p + ".pool.weight")) conv(p + ".pool", in, 1, 3, true);
        out = conv(p + ".conv1", out, in, 3, true)[0];
        adain(p + ".norm2", out);
        conv(p + ".conv2", out, out, 3, true);
        if (in != out || has(p + ".conv1x1.weight")) conv(p + ".conv1x1", out, in, 1, false);
        return out;
    }
    // The generator's residual block over `channels`: three pairs of
    // convolutions of one kernel (convs1.0's), each after an AdaIN and a snake.
    void resBlock1(const std::string& p, std::int64_t channels) const {
        std::int64_t kernel = kAny;
        for (int k = 0; k < 3; ++k) {
            const std::string i = std::to_string(k);
            kernel = conv(p + ".convs1." + i, channels, channels, kernel, true)[2];
            adain(p + ".adain1." + i, channels);
            tensor(p + ".alpha1." + i, dims({1, channels, 1}));
            adain(p + ".adain2." + i, channels);
            tensor(p + ".alpha2." + i, dims({1, channels, 1}));
            conv(p + ".convs2." + i, channels, channels, kernel, true);
        }
    }

private:
    const weight_map::WeightMap& w_;
    std::int64_t style_;
};

// The ALBERT encoder and its projection: the projected width.
std::int64_t albert(const Takes& t, const Config& c) {
    const std::int64_t width = c.plbert_hidden_size;
    const std::int64_t embedding = t.tensor("bert.embeddings.word_embeddings.weight", dims({c.n_token, kAny})).shape(1);
    t.tensor("bert.embeddings.position_embeddings.weight", dims({c.plbert_max_position_embeddings, embedding}));
    t.tensor("bert.embeddings.token_type_embeddings.weight", dims({kAny, embedding}));
    t.norm("bert.embeddings.LayerNorm", embedding);
    t.linear("bert.encoder.embedding_hidden_mapping_in", embedding, width);
    if (c.plbert_num_hidden_layers > 0) {
        const std::int64_t heads = c.plbert_num_attention_heads;
        if (heads == 0 || width % heads != 0)
            throw Failure{base::Error{"BadKokoroConfig", "plbert's hidden_size is not a multiple of its heads"}};
        const std::string layer = "bert.encoder.albert_layer_groups.0.albert_layers.0";
        for (const char* name : {".attention.query", ".attention.key", ".attention.value", ".attention.dense"})
            t.linear(layer + name, width, width);
        t.norm(layer + ".attention.LayerNorm", width);
        t.linear(layer + ".ffn", width, c.plbert_intermediate_size);
        t.linear(layer + ".ffn_output", c.plbert_intermediate_size, width);
        t.norm(layer + ".full_layer_layer_norm", width);
    }
    t.linear("bert_encoder", width, c.hidden_dim);
    return c.hidden_dim;
}

// The pitch or energy branch over the shared LSTM's 2h features: blocks to
// hidden_dim, to h with the upsampling, to h, and the projection to one curve.
void curveBranch(const Takes& t, const Config& c, const std::string& p, std::int64_t in) {
    const std::int64_t half = c.hidden_dim / 2;
    in = t.resBlk(p + ".0", in, c.hidden_dim);
    t.present(p + ".1.pool.weight");
    in = t.resBlk(p + ".1", in, half);
    in = t.resBlk(p + ".2", in, half);
    t.conv(p + "_proj", 1, in, 1, true);
}

// The prosody predictor over the projected encoding: the duration encoder,
// the duration head and the curve branches.
void predictor(const Takes& t, const Config& c, std::int64_t encoded) {
    const std::int64_t half = c.hidden_dim / 2, style = c.style_dim;
    std::int64_t width = encoded + style;
    for (std::uint32_t i = 0; i < c.n_layer; ++i) {
        t.lstm(indexed("predictor.text_encoder.lstms.", 2 * std::int64_t{i}), width, half);
        t.adain(indexed("predictor.text_encoder.lstms.", 2 * std::int64_t{i} + 1), 2 * half);
        width = 2 * half + style;
    }
    t.lstm("predictor.lstm", width, half);
    t.linear("predictor.duration_proj.linear_layer", 2 * half, c.max_dur);
    t.lstm("predictor.shared", width, half);
    curveBranch(t, c, "predictor.F0", 2 * half);
    curveBranch(t, c, "predictor.N", 2 * half);
}

// The text encoder: its output width.
std::int64_t textEncoder(const Takes& t, const Config& c) {
    const std::int64_t width = c.hidden_dim;
    t.tensor("text_encoder.embedding.weight", dims({c.n_token, width}));
    for (std::uint32_t i = 0; i < c.n_layer; ++i) {
        const std::string p = indexed("text_encoder.cnn.", i);
        t.conv(p + ".0", width, width, c.text_encoder_kernel_size, true);
        t.tensor(p + ".1.gamma", dims({width}));
        t.tensor(p + ".1.beta", dims({width}));
    }
    t.lstm("text_encoder.lstm", width, width / 2);
    return 2 * (width / 2);
}

// The decoder over the text features: the curve convolutions, the encoding
// block, then the decode blocks up to the first that upsamples, whose output
// feeds the generator's upsample_initial_channel.
void decoder(const Takes& t, const Config& c, std::int64_t text) {
    t.conv("decoder.F0_conv", 1, 1, 3, true);
    t.conv("decoder.N_conv", 1, 1, 3, true);
    std::int64_t width = t.resBlk("decoder.encode", text + 2, kAny);
    const std::int64_t residual = t.conv("decoder.asr_res.0", kAny, text, 1, true)[0];
    const int blocks = t.numbered("decoder.decode.");
    for (int u = 0;; ++u) {
        const std::string p = indexed("decoder.decode.", u);
        const bool up = t.has(p + ".pool.weight");
        if (!up && u + 1 >= blocks) t.present(p + ".pool.weight");  // the last block upsamples
        width = t.resBlk(p, width + residual + 2, up ? std::int64_t{c.upsample_initial_channel} : kAny);
        if (up) return;
    }
}

// The iSTFT generator: the source merge, two stages of noise convolution,
// noise block, upsampling and three residual blocks, each stage halving the
// channels, and the post convolution to the magnitudes and phases.
void generator(const Takes& t, const Config& c) {
    const std::string p = "decoder.generator.";
    const std::int64_t spectrum = 2 * (std::int64_t{c.gen_istft_n_fft} / 2 + 1);
    t.linear(p + "m_source.l_linear", kSourceHarmonics, 1);
    std::int64_t channels = c.upsample_initial_channel;
    for (int stage = 0; stage < 2; ++stage) {
        const std::int64_t out = channels / 2;
        const std::int64_t noiseKernel = stage == 0 ? 2 * std::int64_t{c.upsample_rates[1]} : 1;
        t.conv(indexed(p + "noise_convs.", stage), out, spectrum, noiseKernel, true);
        t.resBlock1(indexed(p + "noise_res.", stage), out);
        const std::string up = indexed(p + "ups.", stage);  // transposed: [in, out, kernel]
        t.tensor(up + ".weight", dims({channels, out, c.upsample_kernel_sizes[stage]}));
        t.tensor(up + ".bias", dims({out}));
        for (int k = 0; k < 3; ++k) t.resBlock1(indexed(p + "resblocks.", 3 * stage + k), out);
        channels = out;
    }
    t.conv(p + "conv_post", spectrum, channels, kAny, true);
}

// Every voice: rows of the two styles, [rows, 1, 2 × style_dim].
void voices(const Model& m) {
    for (const auto& [name, voice] : m.voices.map)
        value(weight_map::checkShape(m.voices, name, dims({kAny, 1, 2 * std::int64_t{m.config.style_dim}})));
}

}  // namespace

base::Result<void> checkWeights(const Model& model) {
    return guarded([&] {
        const Config& c = model.config;
        const Takes t(model.weights, c.style_dim);
        predictor(t, c, albert(t, c));
        decoder(t, c, textEncoder(t, c));
        generator(t, c);
        voices(model);
    });
}

}  // namespace kokoro
