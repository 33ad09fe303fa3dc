#include "mesh/hunyuan3d_paint_unet.h"

#include <string>

namespace hunyuan3d_paint_unet {

namespace {

using hunyuan3d::layerKey;
using hunyuan3d::ownWeight;

// Loading steps chain through one result: the first failure stops the rest.
class Loader {
public:
    explicit Loader(const WeightSource& src) : src_(src) {}

    void tensor(const std::string& key, mx::array& into) {
        if (!status_) return;
        auto taken = ownWeight(src_, key);
        if (!taken) status_ = std::unexpected(taken.error());
        else into = std::move(*taken);
    }
    void norm(const std::string& key, mx::array& into) {
        if (!status_) return;
        auto taken = hunyuan3d::ownWeightAs(src_, key, mx::float32);
        if (!taken) status_ = std::unexpected(taken.error());
        else into = std::move(*taken);
    }
    void linear(const std::string& prefix, std::uint32_t in, MixedLinear& into) {
        if (!status_) return;
        auto layer = MixedLinear::load(src_, prefix, in);
        if (!layer) status_ = std::unexpected(layer.error());
        else into = std::move(*layer);
    }
    void conv(const std::string& prefix, Conv& into) {
        tensor(prefix + ".weight", into.weight);
        tensor(prefix + ".bias", into.bias);
    }
    void resnet(const std::string& prefix, std::uint32_t timeWidth, Resnet& r) {
        tensor(prefix + ".norm1.weight", r.norm1Weight);
        tensor(prefix + ".norm1.bias", r.norm1Bias);
        conv(prefix + ".conv1", r.conv1);
        linear(prefix + ".time_emb_proj", timeWidth, r.timeEmbProj);
        tensor(prefix + ".norm2.weight", r.norm2Weight);
        tensor(prefix + ".norm2.bias", r.norm2Bias);
        conv(prefix + ".conv2", r.conv2);
        const mx::array* weight = src_.map.find(prefix + ".conv_shortcut.weight");
        const mx::array* bias = src_.map.find(prefix + ".conv_shortcut.bias");
        if (weight && bias) r.shortcut = Conv{*weight, *bias};
    }
    void attention(const std::string& prefix, std::uint32_t width, std::uint32_t context, bool extras,
                   std::uint64_t layerIndex, AttnModule& m) {
        const std::string t = prefix + ".transformer_blocks.0.";
        TransformerBlock& b = m.block;
        tensor(prefix + ".norm.weight", m.normWeight);
        tensor(prefix + ".norm.bias", m.normBias);
        linear(prefix + ".proj_in", width, m.projIn);
        linear(prefix + ".proj_out", width, m.projOut);
        norm(t + "norm1.weight", b.norm1Weight);
        norm(t + "norm1.bias", b.norm1Bias);
        norm(t + "norm2.weight", b.norm2Weight);
        norm(t + "norm2.bias", b.norm2Bias);
        norm(t + "norm3.weight", b.norm3Weight);
        norm(t + "norm3.bias", b.norm3Bias);
        linear(t + "attn1.to_q", width, b.q);
        linear(t + "attn1.to_k", width, b.k);
        linear(t + "attn1.to_v", width, b.v);
        linear(t + "attn1.to_out", width, b.out);
        linear(t + "attn2.to_q", width, b.textQ);
        linear(t + "attn2.to_k", context, b.textK);
        linear(t + "attn2.to_v", context, b.textV);
        linear(t + "attn2.to_out", width, b.textOut);
        linear(t + "ff.net.0.proj", width, b.ffIn);
        linear(t + "ff.net.2", 4 * width, b.ffOut);
        b.layerIndex = layerIndex;
        b.heads = width / hunyuan3d_paint::kHeadWidth;
        if (!extras || !status_) return;
        BlockExtras e;
        linear(t + "attn1.to_q_mr", width, e.qMr);
        linear(t + "attn1.to_k_mr", width, e.kMr);
        linear(t + "attn1.to_v_mr", width, e.vMr);
        linear(t + "attn1.to_out_mr", width, e.outMr);
        linear(t + "attn_multiview.to_q", width, e.mvQ);
        linear(t + "attn_multiview.to_k", width, e.mvK);
        linear(t + "attn_multiview.to_v", width, e.mvV);
        linear(t + "attn_multiview.to_out", width, e.mvOut);
        linear(t + "attn_refview.to_q", width, e.refQ);
        linear(t + "attn_refview.to_k", width, e.refK);
        linear(t + "attn_refview.to_v", width, e.refV);
        linear(t + "attn_refview.to_out", width, e.refOut);
        linear(t + "attn_refview.to_v_mr", width, e.refVMr);
        linear(t + "attn_refview.to_out_mr", width, e.refOutMr);
        linear(t + "attn_dino.to_q", width, e.dinoQ);
        linear(t + "attn_dino.to_k", context, e.dinoK);
        linear(t + "attn_dino.to_v", context, e.dinoV);
        linear(t + "attn_dino.to_out", width, e.dinoOut);
        if (status_) b.extras = std::move(e);
    }

    const base::Result<void>& status() const { return status_; }

private:
    const WeightSource& src_;
    base::Result<void> status_;
};

constexpr bool kDownAttention[4] = {true, true, true, false};
constexpr bool kUpAttention[4] = {false, true, true, true};

}  // namespace

base::Result<BaseUnet> BaseUnet::load(const WeightSource& src, const PaintGeometry& g, bool extras) {
    return hunyuan3d::guarded([&]() -> base::Result<BaseUnet> {
        Loader l(src);
        BaseUnet u;
        const std::uint32_t tw = g.timeWidth(), ctx = g.contextWidth;
        l.conv("conv_in", u.convIn);
        l.linear("time_embedding.linear_1", g.widths[0], u.time1);
        l.linear("time_embedding.linear_2", tw, u.time2);
        for (std::uint32_t i = 0; i < 4; ++i) {
            DownBlock& d = u.down[i];
            for (std::uint32_t j = 0; j < 2; ++j)
                l.resnet(layerKey("down_blocks.", i, layerKey(".resnets.", j, "")), tw, d.resnets[j]);
            if (kDownAttention[i]) {
                d.attentions.resize(2);
                for (std::uint32_t j = 0; j < 2; ++j)
                    l.attention(layerKey("down_blocks.", i, layerKey(".attentions.", j, "")), g.widths[i], ctx,
                                extras, 2 * i + j, d.attentions[j]);
            }
            if (i < 3) {
                d.downsampler.emplace();
                l.conv(layerKey("down_blocks.", i, ".downsamplers.0.conv"), *d.downsampler);
            }
        }
        l.resnet("mid_block.resnets.0", tw, u.mid.resnet0);
        l.attention("mid_block.attentions.0", g.midWidth, ctx, extras, 6, u.mid.attention);
        l.resnet("mid_block.resnets.1", tw, u.mid.resnet1);
        for (std::uint32_t i = 0; i < 4; ++i) {
            UpBlock& up = u.up[i];
            for (std::uint32_t j = 0; j < 3; ++j)
                l.resnet(layerKey("up_blocks.", i, layerKey(".resnets.", j, "")), tw, up.resnets[j]);
            if (kUpAttention[i]) {
                up.attentions.resize(3);
                for (std::uint32_t j = 0; j < 3; ++j)
                    l.attention(layerKey("up_blocks.", i, layerKey(".attentions.", j, "")), g.widths[3 - i], ctx,
                                extras, 3 * i + 4 + j, up.attentions[j]);
            }
            if (i < 3) {
                up.upsampler.emplace();
                l.conv(layerKey("up_blocks.", i, ".upsamplers.0.conv"), *up.upsampler);
            }
        }
        l.tensor("conv_norm_out.weight", u.normOutWeight);
        l.tensor("conv_norm_out.bias", u.normOutBias);
        l.conv("conv_out", u.convOut);
        if (!l.status()) return std::unexpected(l.status().error());
        return u;
    });
}

void RefCache::deinit() {
    for (auto& entry : entries) entry.reset();
}

}  // namespace hunyuan3d_paint_unet
