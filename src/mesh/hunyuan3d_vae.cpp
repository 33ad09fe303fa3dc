#include "mesh/hunyuan3d_vae.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logger.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace hunyuan3d {

namespace {

constexpr std::uint32_t kMaxFreqs = 32;

// Takes tensors in load order and keeps the first failure; later takes do nothing.
class Taker {
public:
    explicit Taker(const WeightSource& src) : src_(src) {}

    void norm(const std::string& name, mx::array& into) {
        if (!error_) keep(ownWeightAs(src_, name, mx::float32), into);
    }
    void linear(const std::string& prefix, std::uint32_t in, MixedLinear& into) {
        if (!error_) keep(MixedLinear::load(src_, prefix, in), into);
    }
    void mlp(const std::string& prefix, std::uint32_t width, Mlp& into) {
        if (!error_) keep(Mlp::load(src_, prefix, width, 4 * width), into);
    }
    // prefix ".attn.q" … ".attn.out" then the q and k norms.
    void attention(const std::string& prefix, std::uint32_t width, VaeAttn& into) {
        linear(prefix + ".attn.q", width, into.q);
        linear(prefix + ".attn.k", width, into.k);
        linear(prefix + ".attn.v", width, into.v);
        linear(prefix + ".attn.out", width, into.out);
        norm(prefix + ".attn.q_norm.weight", into.qNormWeight);
        norm(prefix + ".attn.q_norm.bias", into.qNormBias);
        norm(prefix + ".attn.k_norm.weight", into.kNormWeight);
        norm(prefix + ".attn.k_norm.bias", into.kNormBias);
    }
    const std::optional<base::Error>& error() const { return error_; }

private:
    template <class T>
    void keep(base::Result<T> taken, T& into) {
        if (taken) into = std::move(*taken);
        else error_ = taken.error();
    }

    const WeightSource& src_;
    std::optional<base::Error> error_;
};

base::Result<ShapeVae> loadFrom(const WeightSource& src, const Config& config) {
    const std::uint32_t w = config.vaeWidth;
    ShapeVae vae;
    vae.config = config;
    Taker take(src);
    take.linear("post_kl", config.embedDim, vae.postKl);
    // Block by block, so that a count the tensors do not bear ends at the first missing one.
    for (std::uint32_t i = 0; i < config.vaeDecoderLayers && !take.error(); ++i) {
        VaeBlock& b = vae.blocks.emplace_back();
        const std::string prefix = layerKey("blocks.", i, "");
        take.norm(prefix + ".ln1.weight", b.ln1Weight);
        take.norm(prefix + ".ln1.bias", b.ln1Bias);
        take.attention(prefix, w, b.attn);
        take.norm(prefix + ".ln2.weight", b.ln2Weight);
        take.norm(prefix + ".ln2.bias", b.ln2Bias);
        take.mlp(prefix + ".mlp", w, b.mlp);
    }
    GeoDecoder& g = vae.geo;
    take.linear("geo.query_proj", 3 + 6 * config.numFreqs, g.queryProj);
    take.norm("geo.ln1.weight", g.ln1Weight);
    take.norm("geo.ln1.bias", g.ln1Bias);
    take.norm("geo.ln2.weight", g.ln2Weight);
    take.norm("geo.ln2.bias", g.ln2Bias);
    take.norm("geo.ln3.weight", g.ln3Weight);
    take.norm("geo.ln3.bias", g.ln3Bias);
    take.attention("geo", w, g.attn);
    take.mlp("geo.mlp", w, g.mlp);
    take.norm("geo.ln_post.weight", g.lnPostWeight);
    take.norm("geo.ln_post.bias", g.lnPostBias);
    take.linear("geo.out_proj", w, g.outProj);
    if (take.error()) return std::unexpected(*take.error());
    return vae;
}

// Every tensor the configuration gives a shape has it.
base::Result<void> checkVaeShapes(const weight_map::WeightMap& map, const Config& c) {
    ShapeChecks k(map);
    const std::uint32_t w = c.vaeWidth, head = c.vaeHeads == 0 ? 0 : c.vaeWidth / c.vaeHeads;
    auto attention = [&](const std::string& p) {
        for (const char* name : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) k.linear(p + name, w, w);
        k.norm(p + ".attn.q_norm", head);
        k.norm(p + ".attn.k_norm", head);
    };
    auto mlp = [&](const std::string& p) {
        k.linear(p + ".fc1", w, 4 * w);
        k.linear(p + ".fc2", 4 * w, w);
    };
    k.linear("post_kl", c.embedDim, w);
    const auto stored = static_cast<std::uint32_t>(weight_map::numberedCount(map, "blocks."));
    const std::uint32_t blocks = std::min(c.vaeDecoderLayers, stored);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::string b = layerKey("blocks.", i, "");
        k.norm(b + ".ln1", w);
        attention(b);
        k.norm(b + ".ln2", w);
        mlp(b + ".mlp");
    }
    k.linear("geo.query_proj", 3 + 6 * c.numFreqs, w);
    for (const char* norm : {"geo.ln1", "geo.ln2", "geo.ln3", "geo.ln_post"}) k.norm(norm, w);
    attention("geo");
    mlp("geo.mlp");
    k.linear("geo.out_proj", w, 1);
    return k.status();
}

int headSize(const Config& c) { return c.vaeHeads == 0 ? 0 : static_cast<int>(c.vaeWidth / c.vaeHeads); }

// x [1, L, W] → [1, H, L, D], each head layer-normalised.
mx::array normalisedHeads(const mx::array& x, const mx::array& weight, const mx::array& bias, int heads, int d) {
    return mx::transpose(layerNorm(mx::reshape(x, {x.shape(0), x.shape(1), heads, d}), weight, bias), {0, 2, 1, 3});
}

}  // namespace

base::Result<ShapeVae> loadVae(const Config& config, std::string_view dir) {
    if (config.numFreqs > kMaxFreqs) {
        base::logging::err("[hy3d] num_freqs {} is above the {} the point encoding has", config.numFreqs, kMaxFreqs);
        return base::fail("BadHy3dConfig", "num_freqs " + std::to_string(config.numFreqs));
    }
    auto map = loadFileWeights(dir, "vae.safetensors");
    if (!map) return std::unexpected(map.error());
    if (auto shaped = checkVaeShapes(*map, config); !shaped) return std::unexpected(shaped.error());
    auto vae = guarded([&] { return loadFrom(WeightSource{*map}, config); });
    if (!vae) return vae;
    base::logging::info("[hy3d] ShapeVAE decoder ready ({} blocks + geo)", config.vaeDecoderLayers);
    return vae;
}

base::Result<mx::array> ShapeVae::decodeLatents(const mx::array& latents) const {
    return mx::capture([&] {
        const int heads = static_cast<int>(config.vaeHeads), d = headSize(config);
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        mx::array x = postKl.forward(latents);
        for (const VaeBlock& b : blocks) {
            const mx::array h = layerNorm(x, b.ln1Weight, b.ln1Bias);
            const VaeAttn& a = b.attn;
            const mx::array o = mx::fast::scaled_dot_product_attention(
                normalisedHeads(a.q.forward(h), a.qNormWeight, a.qNormBias, heads, d),
                normalisedHeads(a.k.forward(h), a.kNormWeight, a.kNormBias, heads, d),
                splitHeads(a.v.forward(h), heads, d), scale);
            x = mx::add(x, a.out.forward(mergeHeads(o)));
            x = mx::add(x, b.mlp.forward(layerNorm(x, b.ln2Weight, b.ln2Bias)));
        }
        x.eval();
        return x;
    });
}

base::Result<GeoKeysValues> ShapeVae::geoDecodePrepare(const mx::array& tokens) const {
    return mx::capture([&] {
        const int heads = static_cast<int>(config.vaeHeads), d = headSize(config);
        const mx::array h = layerNorm(tokens, geo.ln2Weight, geo.ln2Bias);
        GeoKeysValues kv{normalisedHeads(geo.attn.k.forward(h), geo.attn.kNormWeight, geo.attn.kNormBias, heads, d),
                         splitHeads(geo.attn.v.forward(h), heads, d)};
        mx::eval({kv.keys, kv.values});
        return kv;
    });
}

base::Result<mx::array> ShapeVae::geoDecodeChunk(const GeoKeysValues& kv, const mx::array& points) const {
    return mx::capture([&] {
        const int heads = static_cast<int>(config.vaeHeads), d = headSize(config);
        const int freqs = static_cast<int>(config.numFreqs), m = points.shape(1);
        std::vector<float> table(static_cast<std::size_t>(freqs));
        for (int j = 0; j < freqs; ++j) table[j] = std::ldexp(1.0f, j);
        const mx::array products =
            mx::reshape(mx::multiply(mx::expand_dims(points, -1), mx::array(table.data(), {freqs})), {1, m, 3 * freqs});
        const mx::array embedding = mx::concatenate({points, mx::sin(products), mx::cos(products)}, -1);
        const mx::array q0 = geo.queryProj.forward(embedding);
        const mx::array q = normalisedHeads(geo.attn.q.forward(layerNorm(q0, geo.ln1Weight, geo.ln1Bias)),
                                            geo.attn.qNormWeight, geo.attn.qNormBias, heads, d);
        const mx::array o = mx::fast::scaled_dot_product_attention(q, kv.keys, kv.values,
                                                                   1.0f / std::sqrt(static_cast<float>(d)));
        mx::array x = mx::add(q0, geo.attn.out.forward(mergeHeads(o)));
        x = mx::add(x, geo.mlp.forward(layerNorm(x, geo.ln3Weight, geo.ln3Bias)));
        mx::array logits = mx::astype(geo.outProj.forward(layerNorm(x, geo.lnPostWeight, geo.lnPostBias)), mx::float32);
        logits.eval();
        return logits;
    });
}

}  // namespace hunyuan3d
