/*
 * Fills the UNet records from a weight map by walking the network level by level and composing
 * each tensor's key on the way. Every step that goes through LoadChain checks a shared status
 * first: the first failure is kept, later steps return without a lookup, and load turns that
 * status into its error at the end. The order of the walk therefore decides which missing key is
 * reported. The layer index given to each attention module here is the RefCache slot that the
 * forward pass writes and reads for it.
 */
#include "mesh/hunyuan3d_paint_unet.h"

#include <string>

namespace hunyuan3d_paint_unet {

namespace {

using hunyuan3d::layerKey;
using hunyuan3d::ownWeight;

void resnet(LoadChain& l, const std::string& prefix, std::uint32_t timeWidth, Resnet& r) {
    l.tensor(prefix + ".norm1.weight", r.norm1Weight);
    l.tensor(prefix + ".norm1.bias", r.norm1Bias);
    l.conv(prefix + ".conv1", r.conv1);
    l.linear(prefix + ".time_emb_proj", timeWidth, r.timeEmbProj);
    l.tensor(prefix + ".norm2.weight", r.norm2Weight);
    l.tensor(prefix + ".norm2.bias", r.norm2Bias);
    l.conv(prefix + ".conv2", r.conv2);
    // The shortcut is looked up in the map directly because a miss through the chain would fail
    // the whole load. With either half absent the resnet keeps no shortcut, and resnetForward then
    // adds its input unchanged.
    const mx::array* weight = l.source().map.find(prefix + ".conv_shortcut.weight");
    const mx::array* bias = l.source().map.find(prefix + ".conv_shortcut.bias");
    if (weight && bias) r.shortcut = Conv{*weight, *bias};
}

void attention(LoadChain& l, const std::string& prefix, std::uint32_t width, std::uint32_t context, bool extras,
               std::uint64_t layerIndex, AttnModule& m) {
    const std::string t = prefix + ".transformer_blocks.0.";
    TransformerBlock& b = m.block;
    l.tensor(prefix + ".norm.weight", m.normWeight);
    l.tensor(prefix + ".norm.bias", m.normBias);
    l.linear(prefix + ".proj_in", width, m.projIn);
    l.linear(prefix + ".proj_out", width, m.projOut);
    // These weights become float32 here because layerNorm passes them on without a cast. The
    // module's own group norm above stays as stored, since groupNorm casts its weight and bias on
    // every call.
    for (auto [name, into] : {std::pair{"norm1.weight", &b.norm1Weight}, {"norm1.bias", &b.norm1Bias},
                              {"norm2.weight", &b.norm2Weight}, {"norm2.bias", &b.norm2Bias},
                              {"norm3.weight", &b.norm3Weight}, {"norm3.bias", &b.norm3Bias}})
        l.tensor(t + name, *into, mx::float32);
    l.linear(t + "attn1.to_q", width, b.q);
    l.linear(t + "attn1.to_k", width, b.k);
    l.linear(t + "attn1.to_v", width, b.v);
    l.linear(t + "attn1.to_out", width, b.out);
    l.linear(t + "attn2.to_q", width, b.textQ);
    // Keys and values are projected from the context tokens, so they take the context width, while
    // the query comes from the hidden states.
    l.linear(t + "attn2.to_k", context, b.textK);
    l.linear(t + "attn2.to_v", context, b.textV);
    l.linear(t + "attn2.to_out", width, b.textOut);
    l.linear(t + "ff.net.0.proj", width, b.ffIn);
    // ffForward multiplies one half of the first layer's output by the other, so this layer sees
    // half of 8C. With a width of 320 the path is 320, 2560, 1280 and back to 320.
    l.linear(t + "ff.net.2", 4 * width, b.ffOut);
    b.layerIndex = layerIndex;
    // With heads of 64 channels, a width of 320 gives 5 heads and 1280 gives 20. The division
    // drops a remainder, so widths must be multiples of the head width.
    b.heads = width / hunyuan3d_paint::kHeadWidth;
    if (!extras || !l.status()) return;
    BlockExtras e;
    const std::pair<const char*, MixedLinear*> widthInputs[] = {
        {"attn1.to_q_mr", &e.qMr},          {"attn1.to_k_mr", &e.kMr},          {"attn1.to_v_mr", &e.vMr},
        {"attn1.to_out_mr", &e.outMr},      {"attn_multiview.to_q", &e.mvQ},    {"attn_multiview.to_k", &e.mvK},
        {"attn_multiview.to_v", &e.mvV},    {"attn_multiview.to_out", &e.mvOut}, {"attn_refview.to_q", &e.refQ},
        {"attn_refview.to_k", &e.refK},     {"attn_refview.to_v", &e.refV},     {"attn_refview.to_out", &e.refOut},
        {"attn_refview.to_v_mr", &e.refVMr}, {"attn_refview.to_out_mr", &e.refOutMr}, {"attn_dino.to_q", &e.dinoQ}};
    for (auto [name, into] : widthInputs) l.linear(t + name, width, *into);
    l.linear(t + "attn_dino.to_k", context, e.dinoK);
    l.linear(t + "attn_dino.to_v", context, e.dinoV);
    l.linear(t + "attn_dino.to_out", width, e.dinoOut);
    // Attached only when every extra layer has loaded, so a block has either the full set or none.
    // transformerBlockMain relies on that when it tests this one optional.
    if (l.status()) b.extras = std::move(e);
}

constexpr bool kDownAttention[4] = {true, true, true, false};
constexpr bool kUpAttention[4] = {false, true, true, true};

}  // namespace

base::Result<BaseUnet> BaseUnet::load(const WeightSource& src, const PaintGeometry& g, bool extras) {
    return hunyuan3d::guarded([&]() -> base::Result<BaseUnet> {
        LoadChain l(src);
        BaseUnet u;
        const std::uint32_t tw = g.timeWidth(), ctx = g.contextWidth;
        l.conv("conv_in", u.convIn);
        l.linear("time_embedding.linear_1", g.widths[0], u.time1);
        l.linear("time_embedding.linear_2", tw, u.time2);
        for (std::uint32_t i = 0; i < 4; ++i) {
            DownBlock& d = u.down[i];
            for (std::uint32_t j = 0; j < 2; ++j)
                resnet(l, layerKey("down_blocks.", i, layerKey(".resnets.", j, "")), tw, d.resnets[j]);
            // Modules on levels 0 to 2 take slots 0 to 5: level 2, second module, gives 2 · 2 + 1
            // = 5.
            if (kDownAttention[i]) {
                d.attentions.resize(2);
                for (std::uint32_t j = 0; j < 2; ++j)
                    attention(l, layerKey("down_blocks.", i, layerKey(".attentions.", j, "")), g.widths[i], ctx,
                                extras, 2 * i + j, d.attentions[j]);
            }
            if (i < 3) {
                d.downsampler.emplace();
                l.conv(layerKey("down_blocks.", i, ".downsamplers.0.conv"), *d.downsampler);
            }
        }
        resnet(l, "mid_block.resnets.0", tw, u.mid.resnet0);
        attention(l, "mid_block.attentions.0", g.midWidth, ctx, extras, 6, u.mid.attention);
        resnet(l, "mid_block.resnets.1", tw, u.mid.resnet1);
        for (std::uint32_t i = 0; i < 4; ++i) {
            UpBlock& up = u.up[i];
            for (std::uint32_t j = 0; j < 3; ++j)
                resnet(l, layerKey("up_blocks.", i, layerKey(".resnets.", j, "")), tw, up.resnets[j]);
            // Up levels mirror the down widths, so level 1 uses widths[2]. Slots continue after
            // the mid block's 6: level 1, module 0 gives 3 + 4 + 0 = 7, and level 3, module 2
            // gives 15, the last of the 16 cache slots.
            if (kUpAttention[i]) {
                up.attentions.resize(3);
                for (std::uint32_t j = 0; j < 3; ++j)
                    attention(l, layerKey("up_blocks.", i, layerKey(".attentions.", j, "")), g.widths[3 - i], ctx,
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
        // One check is enough for the whole walk, because no chained step clears a failure once it
        // is set.
        if (!l.status()) return std::unexpected(l.status().error());
        return u;
    });
}

// On failure the target keeps its previous value and only the status changes, so a record must not
// be used before the status has been checked.
void LoadChain::tensor(const std::string& key, mx::array& into, std::optional<mx::Dtype> dtype) {
    if (!status_) return;
    auto taken = dtype ? hunyuan3d::ownWeightAs(src_, key, *dtype) : ownWeight(src_, key);
    if (!taken) status_ = std::unexpected(taken.error());
    else into = std::move(*taken);
}

void LoadChain::linear(const std::string& prefix, std::uint32_t inFeatures, MixedLinear& into) {
    if (!status_) return;
    auto layer = MixedLinear::load(src_, prefix, inFeatures);
    if (!layer) status_ = std::unexpected(layer.error());
    else into = std::move(*layer);
}

void LoadChain::conv(const std::string& prefix, Conv& into, std::optional<mx::Dtype> dtype) {
    tensor(prefix + ".weight", into.weight, dtype);
    tensor(prefix + ".bias", into.bias, dtype);
}

void RefCache::deinit() {
    for (auto& entry : entries) entry.reset();
}

}  // namespace hunyuan3d_paint_unet
