#include "diffusion/riro_zadu_vae.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "diffusion/riro_zadu_linear.h"
#include "diffusion/riro_zadu_ops.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/nn.h"
#include "mx/ops.h"

namespace riro_zadu {
namespace {

constexpr float kEps = 1e-6f;
constexpr float kPixelNormEps = 1e-5f;
constexpr int kNormGroups = 32;
constexpr int kTimeWidth = 256;  // cosines, then sines
constexpr int kModulations = 6;
// Latent positions whose pixels the pixel stage computes at a time (131,072
// pixel rows): each chunk's activations stay tens of megabytes, and no
// full-image array of per-pixel activations is ever held.
constexpr int kPixelChunk = 512;

const std::string kEncoderPrefix = "student.dconv_encoder.";

// What `load` returns, or MlxError when an array operation of it throws.
template <class T, class F>
base::Result<T> captured(F load) {
    auto result = mx::capture(load);
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
}

std::string at(const std::string& prefix, std::size_t i) { return prefix + "." + std::to_string(i); }

mx::array plainNorm(const mx::array& x) { return mx::fast::layer_norm(x, std::nullopt, std::nullopt, kEps); }

mx::array normWith(const mx::array& x, const Norm& n, float eps) { return mx::fast::layer_norm(x, n.weight, n.bias, eps); }

// x [..., in] → [..., out].
mx::array dense(const Dense& d, const mx::array& x) {
    mx::Shape shape = x.shape();
    const int in = shape.back();
    shape.back() = d.weightT.shape(1);
    return mx::reshape(mx::addmm(d.bias, mx::reshape(x, {-1, in}), d.weightT), shape);
}

// A convolution of channels-last x with the same padding on every side.
// A pointwise one is a product over the channel axis.
mx::array conv(const Conv& c, const mx::array& x, int stride = 1, int pad = 0) {
    const int out = c.weight.shape(0), kh = c.weight.shape(1), kw = c.weight.shape(2), in = c.weight.shape(3);
    if (kh == 1 && kw == 1 && stride == 1 && pad == 0 && c.groups == 1) {
        mx::Shape shape = x.shape();
        shape.back() = out;
        const mx::array w = mx::transpose(mx::reshape(c.weight, {out, in}), {1, 0});
        return mx::reshape(mx::addmm(c.bias, mx::reshape(x, {-1, in}), w), shape);
    }
    const mx::array y = mx::conv2d(mx::contiguous(x), c.weight, {stride, stride}, {pad, pad}, {1, 1}, c.groups);
    return mx::add(y, c.bias);
}

// 32 groups over the channels of x [B, H, W, C], statistics over the whole group.
mx::array groupNorm(const mx::array& x, const Norm& n) {
    const mx::Shape s = x.shape();
    const mx::array g = mx::reshape(mx::astype(x, mx::float32), {s[0], s[1], s[2], kNormGroups, s[3] / kNormGroups});
    const mx::array d = mx::subtract(g, mx::mean(g, {1, 2, 4}, true));
    const mx::array var = mx::mean(mx::multiply(d, d), {1, 2, 4}, true);
    const mx::array y = mx::reshape(mx::multiply(d, mx::rsqrt(mx::add(var, mx::array(kEps)))), s);
    return mx::add(mx::multiply(y, n.weight), n.bias);
}

// h · sigmoid(ca(mean of h over height and width)).
mx::array channelAttention(const Conv& ca, const mx::array& h) {
    return mx::multiply(h, mx::sigmoid(conv(ca, mx::mean(h, {1, 2}, true))));
}

mx::array dicoForward(const DiCoBlock& b, const mx::array& x) {
    mx::array h = mx::nn::gelu(conv(b.conv2, conv(b.conv1, plainNorm(x)), 1, 1));
    const mx::array x1 = mx::add(x, conv(b.conv3, channelAttention(b.channelAttention, h)));
    h = conv(b.conv5, mx::nn::gelu(conv(b.conv4, plainNorm(x1))));
    return mx::add(x1, h);
}

mx::array residualForward(const LatentBlock& b, const mx::array& y) {
    mx::array r = conv(b.conv1, mx::nn::silu(groupNorm(y, b.norm1)), 1, 1);
    r = conv(b.conv2, mx::nn::silu(groupNorm(r, b.norm2)), 1, 1);
    return mx::add(y, r);
}

// x [B, 32a, 32b, C] → windows [B·a·b, 1024, C], each row-major.
mx::array toPatches(const mx::array& x) {
    const int b = x.shape(0), a = x.shape(1) / kAttentionWindow, c = x.shape(2) / kAttentionWindow, ch = x.shape(3);
    const mx::array w = mx::reshape(x, {b, a, kAttentionWindow, c, kAttentionWindow, ch});
    return mx::reshape(mx::transpose(w, {0, 1, 3, 2, 4, 5}), {b * a * c, kAttentionWindow * kAttentionWindow, ch});
}

// Attention inside 32 × 32 windows; sides that are not multiples of 32 are
// padded at the bottom and right with their edge values, then cropped.
mx::array attentionForward(const LatentBlock& b, const mx::array& y) {
    const int batch = y.shape(0), height = y.shape(1), width = y.shape(2), ch = y.shape(3);
    const int padH = (kAttentionWindow - height % kAttentionWindow) % kAttentionWindow;
    const int padW = (kAttentionWindow - width % kAttentionWindow) % kAttentionWindow;
    const mx::array n = groupNorm(y, b.norm1);
    auto windows = [&](const Conv& projection) {
        mx::array t = conv(projection, n);
        if (padH || padW) t = mx::pad(t, {{0, 0}, {0, padH}, {0, padW}, {0, 0}}, mx::array(0.0f), "edge");
        return mx::expand_dims(toPatches(t), 1);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(ch));
    mx::array o = mx::fast::scaled_dot_product_attention(windows(b.q), windows(b.k), windows(b.v), scale);
    const int rows = (height + padH) / kAttentionWindow, cols = (width + padW) / kAttentionWindow;
    o = mx::reshape(o, {batch, rows, cols, kAttentionWindow, kAttentionWindow, ch});
    o = mx::reshape(mx::transpose(o, {0, 1, 3, 2, 4, 5}),
                    {batch, rows * kAttentionWindow, cols * kAttentionWindow, ch});
    o = sliceContig(o, {0, 0, 0, 0}, {batch, height, width, ch}, {1, 1, 1, 1});
    return mx::add(y, conv(b.projOut, o));
}

// Tensors of the map as the codec keeps them, float32, with the first failure kept.
class Taker {
public:
    explicit Taker(const weight_map::WeightMap& map) : take_(map, mx::float32) {}

    bool failed() const { return take_.failed(); }
    const base::Error& error() const { return take_.error(); }

    mx::array tensor(const std::string& name, const mx::Shape& shape) {
        mx::array a;
        take_.tensor(name, shape, a);
        return a;
    }
    // prefix.weight [out, in, kh, kw] as [out, kh, kw, in / groups], with its bias.
    Conv conv(const std::string& prefix, int groups = 1, int out = -1, int in = -1, int kernel = -1) {
        Conv c;
        c.groups = groups;
        const mx::array w = tensor(prefix + ".weight", {out, groups == 1 ? in : 1, kernel, kernel});
        c.bias = tensor(prefix + ".bias", {w.valid() ? w.shape(0) : -1});
        if (!failed()) c.weight = keep(mx::contiguous(mx::transpose(w, {0, 2, 3, 1})));
        return c;
    }
    // prefix.weight [out, in] seen as [in, out], with its bias.
    Dense dense(const std::string& prefix, int out = -1, int in = -1) {
        Dense d;
        const mx::array w = tensor(prefix + ".weight", {out, in});
        d.bias = tensor(prefix + ".bias", {w.valid() ? w.shape(0) : -1});
        if (!failed()) d.weightT = mx::transpose(w, {1, 0});
        return d;
    }
    Norm norm(const std::string& prefix) {
        Norm n;
        n.weight = tensor(prefix + ".weight", {-1});
        n.bias = tensor(prefix + ".bias", {-1});
        return n;
    }
    // The block with its modulation under the time embedding t folded in.
    DiCoBlock dico(const std::string& p, int width, const mx::array& t) {
        DiCoBlock b;
        b.conv1 = conv(p + ".conv1", 1, width, width, 1);
        b.conv2 = conv(p + ".conv2", width, width);
        b.conv3 = conv(p + ".conv3", 1, width, width, 1);
        b.channelAttention = conv(p + ".ca.1", 1, width, width, 1);
        b.conv4 = conv(p + ".conv4", 1, -1, width, 1);
        b.conv5 = conv(p + ".conv5", 1, width, -1, 1);
        const Dense modulation = dense(p + ".adaLN_modulation.1", kModulations * width, t.shape(1));
        if (failed()) return b;
        const std::vector<mx::array> m = mx::split(riro_zadu::dense(modulation, mx::nn::silu(t)), kModulations, -1);
        b.conv1 = scaledInputs(b.conv1, m[0], m[1]);
        b.conv3 = gatedOutputs(b.conv3, m[2]);
        b.conv4 = scaledInputs(b.conv4, m[3], m[4]);
        b.conv5 = gatedOutputs(b.conv5, m[5]);
        return b;
    }
    // SiLU(e · mlp.0 + bias) · mlp.2 + bias for the embedding e of time 0.
    mx::array timeZero(const std::string& prefix) {
        const Dense first = dense(prefix + ".mlp.0", -1, kTimeWidth), second = dense(prefix + ".mlp.2");
        if (failed()) return {};
        std::vector<float> e(kTimeWidth, 0.0f);
        std::fill_n(e.begin(), kTimeWidth / 2, 1.0f);
        return keep(riro_zadu::dense(second, mx::nn::silu(riro_zadu::dense(first, mx::array(e.data(), {1, kTimeWidth})))));
    }
    std::vector<DiCoBlock> dicoStage(const std::string& prefix, const std::string& timePrefix, const VaeGeometry& g) {
        const mx::array t = timeZero(timePrefix);
        std::vector<DiCoBlock> blocks;
        for (int i = 0; i < g.dicoBlocks && !failed(); ++i) blocks.push_back(dico(at(prefix, i), g.dicoWidth, t));
        return blocks;
    }

private:
    static mx::array keep(mx::array a) {
        a.eval();
        return a;
    }
    // conv(x · (1 + scale) + shift) of a pointwise convolution, as one of x.
    static Conv scaledInputs(const Conv& c, const mx::array& shift, const mx::array& scale) {
        const int out = c.weight.shape(0), in = c.weight.shape(3);
        const mx::array w = mx::reshape(c.weight, {out, in});
        Conv folded = c;
        folded.weight = keep(mx::reshape(mx::multiply(w, mx::add(scale, mx::array(1.0f))), {out, 1, 1, in}));
        folded.bias = keep(mx::add(c.bias, mx::reshape(mx::matmul(w, mx::reshape(shift, {in, 1})), {out})));
        return folded;
    }
    // gate · conv(x).
    static Conv gatedOutputs(const Conv& c, const mx::array& gate) {
        const mx::array g = mx::reshape(gate, {-1});
        Conv folded = c;
        folded.weight = keep(mx::multiply(c.weight, mx::reshape(g, {-1, 1, 1, 1})));
        folded.bias = keep(mx::multiply(c.bias, g));
        return folded;
    }

    WeightTaker take_;
};

LatentBlock latentBlock(Taker& take, const std::string& p, bool attention) {
    LatentBlock b;
    b.attention = attention;
    if (attention) {
        b.norm1 = take.norm(p + ".norm");
        b.q = take.conv(p + ".q");
        b.k = take.conv(p + ".k");
        b.v = take.conv(p + ".v");
        b.projOut = take.conv(p + ".proj_out");
    } else {
        b.norm1 = take.norm(p + ".norm1");
        b.conv1 = take.conv(p + ".conv1");
        b.norm2 = take.norm(p + ".norm2");
        b.conv2 = take.conv(p + ".conv2");
    }
    return b;
}

HeadBlock headBlock(Taker& take, const std::string& p, int width) {
    HeadBlock b;
    b.norm1 = take.norm(p + ".norm1");
    b.conv1 = take.conv(p + ".conv1", 1, width, width, 1);
    b.conv2 = take.conv(p + ".conv2", width, width);
    b.conv3 = take.conv(p + ".conv3", 1, width, width, 1);
    b.channelAttention = take.conv(p + ".ca.1", 1, width, width, 1);
    b.conv4 = take.conv(p + ".conv4", 1, -1, width, 1);
    b.conv5 = take.conv(p + ".conv5", 1, width, -1, 1);
    b.norm2 = take.norm(p + ".norm2");
    return b;
}

// The input channels [from, from + count) of a pointwise convolution.
Conv inputChannels(const Conv& c, int from, int count) {
    Conv part = c;
    part.weight = mx::contiguous(mx::slice(c.weight, {0, 0, 0, from}, {c.weight.shape(0), 1, 1, from + count}));
    part.weight.eval();
    return part;
}

// y_embedder_x, then x_embedder and input_proj over each pixel's inputs,
// as one product of the latent features: the three noise inputs are zeros
// and take no part, the basis part is the same for every latent position,
// and nothing nonlinear comes between the three products.
Dense pixelInput(const Conv& features, const Dense& embed, const Dense& project, const mx::array& basis) {
    const int latent = features.weight.shape(3), embedded = embed.weightT.shape(1), width = project.weightT.shape(1);
    // Pixel p's feature j is channel j · 256 + p of the latent features' product.
    const mx::array wy = mx::reshape(features.weight, {kPixelFeatures, kPatchPixels, latent});
    const mx::array by = mx::reshape(features.bias, {kPixelFeatures, kPatchPixels});
    const mx::array featureRows = mx::slice(embed.weightT, {3, 0}, {3 + kPixelFeatures, embedded});
    const mx::array basisRows = mx::slice(embed.weightT, {3 + kPixelFeatures, 0}, {kPixelInput, embedded});
    const mx::array perFeature = mx::matmul(featureRows, project.weightT);  // [32, width]
    const mx::array basisTerm = mx::addmm(project.bias, mx::addmm(embed.bias, basis, basisRows), project.weightT);
    // [256, latent, 32] · [32, width] → [latent, 256 · width], pixel-major.
    const mx::array weight = mx::matmul(mx::transpose(wy, {1, 2, 0}), perFeature);
    Dense folded{mx::reshape(mx::contiguous(mx::transpose(weight, {1, 0, 2})), {latent, kPatchPixels * width}),
                 mx::reshape(mx::addmm(basisTerm, mx::transpose(by, {1, 0}), perFeature), {kPatchPixels * width})};
    mx::eval({folded.weightT, folded.bias});
    return folded;
}

// The modulation's parts as products of their own, the scale's bias raised by 1.
void splitModulation(const Dense& modulation, PixelBlock& b) {
    const int in = modulation.weightT.shape(0), width = modulation.weightT.shape(1) / 3;
    auto part = [&](int i) {
        return Dense{mx::contiguous(mx::slice(modulation.weightT, {0, i * width}, {in, (i + 1) * width})),
                     mx::slice(modulation.bias, {i * width}, {(i + 1) * width})};
    };
    b.shift = part(0);
    b.scale = part(1);
    b.scale.bias = mx::add(b.scale.bias, mx::array(1.0f));
    b.gate = part(2);
    mx::eval({b.shift.weightT, b.shift.bias, b.scale.weightT, b.scale.bias, b.gate.weightT, b.gate.bias});
}

// One chunk of latent positions' condition rows x [n, D] and latent
// features y [n, F] → their pixels [n · 256, 3].
mx::array pixelStage(const VaeDecoder& d, const mx::array& x, const mx::array& y) {
    const int rows = x.shape(0) * kPatchPixels;
    const mx::array condition = mx::nn::silu(mx::reshape(dense(d.pixelCondition, x), {rows, kPixelFeatures}));
    mx::array h = dense(d.pixelInput, y);
    h = mx::reshape(h, {rows, h.shape(1) / kPatchPixels});
    for (const PixelBlock& b : d.pixelBlocks) {
        mx::array t = mx::multiply(normWith(h, b.inNorm, kPixelNormEps), dense(b.scale, condition));
        t = mx::add(t, dense(b.shift, condition));
        t = dense(b.mlp2, mx::nn::silu(dense(b.mlp0, t)));
        h = mx::add(h, mx::multiply(dense(b.gate, condition), t));
    }
    return dense(d.finalLinear, mx::fast::rms_norm(h, d.finalNorm, kEps));
}

}  // namespace

std::vector<float> cosineBasis() {
    std::vector<float> basis(static_cast<std::size_t>(kPatchPixels) * kBasisWidth);
    auto pos = [](int i) { return i / 15.0; };
    auto freq = [](int j) { return 8.0 * j / 7.0; };
    for (int py = 0; py < kPatchSide; ++py)
        for (int px = 0; px < kPatchSide; ++px)
            for (int a = 0; a < 8; ++a)
                for (int b = 0; b < 8; ++b) {
                    const double v = std::cos(std::numbers::pi * freq(a) * pos(px)) *
                                     std::cos(std::numbers::pi * freq(b) * pos(py)) / (1.0 + freq(a) * freq(b));
                    basis[static_cast<std::size_t>(kPatchSide * py + px) * kBasisWidth + 8 * a + b] =
                        static_cast<float>(v);
                }
    return basis;
}

mx::array denormImage(const mx::array& image) {
    const mx::array x = mx::add(mx::multiply(mx::astype(image, mx::float32), mx::array(0.5f)), mx::array(0.5f));
    return mx::minimum(mx::maximum(x, mx::array(0.0f)), mx::array(1.0f));
}

base::Result<mx::array> buildTimestepT0(const weight_map::WeightMap& map, const std::string& prefix) {
    return captured<mx::array>([&]() -> base::Result<mx::array> {
        Taker take(map);
        mx::array t = take.timeZero(prefix);
        if (take.failed()) return std::unexpected(take.error());
        return t;
    });
}

VaeGeometry vaeGeometry(const weight_map::WeightMap& map) {
    VaeGeometry g;
    const auto rows = [&](const std::string& name, int fallback) {
        const mx::array* tensor = map.find(name);
        return tensor != nullptr && tensor->ndim() >= 1 && tensor->shape(0) > 0 ? tensor->shape(0) : fallback;
    };
    if (const int blocks = weight_map::numberedCount(map, "pipeline.blocks."); blocks > 0) g.dicoBlocks = blocks;
    g.dicoWidth = rows("pipeline.s_embedder.proj2.weight", g.dicoWidth);
    g.headWidth = rows(kEncoderPrefix + "patch_cond_embed.weight", g.headWidth);
    return g;
}

base::Result<VaeDecoder> loadVaeDecoder(const weight_map::WeightMap& map, const VaeGeometry& g) {
    return captured<VaeDecoder>([&]() -> base::Result<VaeDecoder> {
        Taker take(map);
        VaeDecoder d;
        const std::string y = "pipeline.y_embedder.decoder";
        d.convIn = take.conv(y + ".conv_in", 1, -1, kLatentChannels);
        for (int i = 0; i < g.latentBlocks && !take.failed(); ++i) {
            const bool attention = std::ranges::find(g.attentionBlocks, i) != g.attentionBlocks.end();
            d.latentBlocks.push_back(latentBlock(take, at(y + ".block", i), attention));
        }
        d.normOut = take.norm(y + ".norm_out");
        d.convOut = take.conv(y + ".conv_out");
        const int features = d.convOut.weight.valid() ? d.convOut.weight.shape(0) : -1;
        const Conv stageIn = take.conv("pipeline.s_embedder.proj2", 1, g.dicoWidth, kLatentChannels + features, 1);
        d.blocks = take.dicoStage("pipeline.blocks", "pipeline.t_embedder", g);
        const Conv pixelFeatures =
            take.conv("pipeline.y_embedder_x", 1, kPixelFeatures * kPatchPixels, features, 1);
        const Dense embed = take.dense("pipeline.x_embedder.embedder.0", -1, kPixelInput);
        d.pixelCondition = take.dense("pipeline.dec_net.cond_embed", kPixelFeatures * kPatchPixels, g.dicoWidth);
        const int embedded = embed.weightT.valid() ? embed.weightT.shape(1) : -1;
        const Dense project = take.dense("pipeline.dec_net.input_proj", -1, embedded);
        const int width = project.weightT.valid() ? project.weightT.shape(1) : -1;
        std::array<Dense, kPixelBlocks> modulations;
        for (std::size_t i = 0; i < d.pixelBlocks.size(); ++i) {
            const std::string p = at("pipeline.dec_net.res_blocks", i);
            PixelBlock& b = d.pixelBlocks[i];
            b.inNorm = take.norm(p + ".in_ln");
            b.mlp0 = take.dense(p + ".mlp.0", -1, width);
            b.mlp2 = take.dense(p + ".mlp.2", width);
            modulations[i] = take.dense(p + ".adaLN_modulation.1", 3 * width, kPixelFeatures);
        }
        d.finalNorm = take.tensor("pipeline.final_layer.norm.weight", {width});
        d.finalLinear = take.dense("pipeline.final_layer.linear", 3, width);
        if (take.failed()) return std::unexpected(take.error());
        d.stageIn = inputChannels(stageIn, kLatentChannels, features);
        const std::vector<float> basis = cosineBasis();
        d.pixelInput = pixelInput(pixelFeatures, embed, project, mx::array(basis.data(), {kPatchPixels, kBasisWidth}));
        for (std::size_t i = 0; i < d.pixelBlocks.size(); ++i) splitModulation(modulations[i], d.pixelBlocks[i]);
        return d;
    });
}

base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map, const VaeGeometry& g) {
    return captured<VaeEncoder>([&]() -> base::Result<VaeEncoder> {
        Taker take(map);
        VaeEncoder e;
        const std::string& p = kEncoderPrefix;
        e.patchEmbed = take.conv(p + "patch_cond_embed", 1, g.headWidth, 3);
        for (std::size_t i = 0; i < e.heads.size(); ++i)
            e.heads[i] = headBlock(take, at(p + "head_blocks", i), g.headWidth);
        e.projDown = take.conv(p + "proj_down", 1, -1, g.headWidth, 1);
        e.noiseProj = take.conv(p + "z_proj", 1, -1, kLatentChannels, 1);
        e.fuse = take.conv(p + "fuse_proj", 1, g.dicoWidth, -1, 1);
        e.blocks = take.dicoStage(p + "blocks", p + "t_embedder", g);
        e.normOut = take.norm(p + "norm_out");
        e.projOut = take.conv(p + "proj_out", 1, 2 * kLatentChannels, g.dicoWidth, 1);
        if (take.failed()) return std::unexpected(take.error());
        return e;
    });
}

base::Result<mx::array> VaeDecoder::decode(const mx::array& latent) const {
    if (latent.ndim() != 4 || latent.shape(1) != kLatentChannels)
        return base::fail("MlxError", "a latent of 128 channels [B, 128, h, w] is decoded");
    return mx::capture([&] {
        const int batch = latent.shape(0), h = latent.shape(2), w = latent.shape(3);
        mx::array y = conv(convIn, mx::astype(mx::transpose(latent, {0, 2, 3, 1}), mx::float32), 1, 1);
        for (const LatentBlock& b : latentBlocks) y = b.attention ? attentionForward(b, y) : residualForward(b, y);
        y = conv(convOut, mx::nn::silu(groupNorm(y, normOut)), 1, 1);

        mx::array x = conv(stageIn, y);
        for (const DiCoBlock& b : blocks) x = dicoForward(b, x);
        const int positions = batch * h * w;
        x = mx::reshape(x, {positions, x.shape(3)});
        y = mx::reshape(y, {positions, y.shape(3)});
        mx::eval({x, y});

        std::vector<mx::array> pixels;
        for (int from = 0; from < positions; from += kPixelChunk) {
            const int to = std::min(positions, from + kPixelChunk);
            mx::array chunk = pixelStage(*this, mx::slice(x, {from, 0}, {to, x.shape(1)}),
                                         mx::slice(y, {from, 0}, {to, y.shape(1)}));
            chunk.eval();
            pixels.push_back(chunk);
        }
        const mx::array rgb = mx::reshape(mx::concatenate(pixels, 0), {batch, h, w, kPatchSide, kPatchSide, 3});
        const mx::array image = mx::reshape(mx::transpose(rgb, {0, 1, 3, 2, 4, 5}),
                                            {batch, h * kPatchSide, w * kPatchSide, 3});
        return mx::transpose(image, {0, 3, 1, 2});
    });
}

base::Result<mx::array> VaeEncoder::encode(const mx::array& image) const {
    if (image.ndim() != 4 || image.shape(3) != 3 || image.shape(1) % kPatchSide || image.shape(2) % kPatchSide)
        return base::fail("MlxError", "an image [1, H, W, 3] with sides that are multiples of 16 is encoded");
    return mx::capture([&] {
        mx::array x = conv(patchEmbed, mx::astype(image, mx::float32), kPatchSide);
        for (const HeadBlock& b : heads) {
            mx::array h = conv(b.conv2, conv(b.conv1, normWith(x, b.norm1, kEps)), 1, 1);
            h = conv(b.conv3, channelAttention(b.channelAttention, mx::nn::gelu(h)));
            x = mx::add(x, h);
            h = conv(b.conv5, mx::nn::gelu(conv(b.conv4, normWith(x, b.norm2, kEps))));
            x = mx::add(x, h);
        }
        // The noise slot is zeros: its projection is the bias alone.
        const mx::Shape grid = {1, x.shape(1), x.shape(2), noiseProj.bias.shape(0)};
        const mx::array noise = mx::broadcast_to(noiseProj.bias, grid);
        x = conv(fuse, mx::concatenate({conv(projDown, x), noise}, 3));
        for (const DiCoBlock& b : blocks) x = dicoForward(b, x);
        return conv(projOut, normWith(x, normOut, kEps));
    });
}

}  // namespace riro_zadu
