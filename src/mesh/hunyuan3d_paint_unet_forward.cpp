// The multiview paint UNet's forward pass, its rotary positions and the
// reference pass that fills the request's cache.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "mesh/hunyuan3d_paint_unet.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace hunyuan3d_paint_unet {

namespace {

using hunyuan3d::mergeHeads;
using hunyuan3d::splitHeads;
using hunyuan3d_paint::kHeadWidth;
using hunyuan3d_paint::kLevels;
using hunyuan3d_paint::kViews;

// The resnets and the output norm use the first value and the attention modules' group norm uses
// the second, so the two are not interchangeable although both go to groupNorm.
constexpr float kResnetEps = 1e-5f, kAttentionEps = 1e-6f, kLayerNormEps = 1e-5f;
constexpr float kAttentionScale = 0.125f;  // 1 / √64
constexpr int kHead = static_cast<int>(kHeadWidth);
// The three axes share one head: 24 + 24 + 16 = 64 channels. Each count must be even, because
// rotation works on channel pairs.
constexpr std::uint32_t kAxisXY = 24, kAxisZ = 16;

// A failure with its own name, raised inside the graph building and turned
// back into an error value at the boundary.
struct NamedFailure : std::runtime_error {
    NamedFailure(std::string n, const std::string& detail) : std::runtime_error(detail), name(std::move(n)) {}
    std::string name;
};

// Runs the body and turns whatever standard exception it throws into an error result. Work that is
// still lazy when the body returns would fail outside this try, which is why the callers evaluate
// their arrays inside the body.
template <class F>
auto guardedForward(F&& body) -> base::Result<decltype(body())> {
    try {
        // A void body has no value to return, so success is reported with an empty result.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const NamedFailure& e) {
        // This handler has to come before the general one: NamedFailure is itself a std::exception
        // and would otherwise lose its name and be reported as MlxError.
        return base::fail(e.name, e.what());
    } catch (const std::exception& e) {
        return base::fail("MlxError", e.what());
    }
}

// What every block of one UNet evaluation reads.
struct ForwardCtx {
    mx::array text, dino;     // dino: unread in write mode
    const RefCache* cache;    // read by the main pass
    // This pointer also selects the mode: attnModuleForward runs the reference block when it is
    // set and the main block when it is null.
    RefCache* writeTo;        // the reference pass's cache; none in the main pass
    const VoxelRopes* ropes;  // none in write mode
    const PaintGeometry& geometry;
    float refScale = 0.0f;
    // Their product is the batch size, with all views of one material stored next to each other: 2
    // · 6 = 12 in the main pass and 1 · 1 in the reference pass.
    int nPbr = 1, nViews = 1;
};

mx::array conv(const mx::array& x, const Conv& c, int stride, int padding) {
    return conv2d(x, c.weight, c.bias, stride, padding);
}

// Two rounds of normalisation, SiLU and convolution, with the time embedding added between them
// and the input added at the end. The feature maps are channels-last.
mx::array resnetForward(const Resnet& r, const mx::array& x, const mx::array& temb) {
    mx::array h = conv(silu(groupNorm(kResnetEps, x, r.norm1Weight, r.norm1Bias)), r.conv1, 1, 1);
    const mx::array t = r.timeEmbProj.forward(silu(temb));
    // One embedding serves the whole batch: the [1, C] projection becomes [1, 1, 1, C] and
    // broadcasts over images, rows and columns.
    h = mx::add(h, mx::reshape(t, {1, 1, 1, t.shape(-1)}));
    h = conv(silu(groupNorm(kResnetEps, h, r.norm2Weight, r.norm2Bias)), r.conv2, 1, 1);
    // Without a shortcut x is added as it is, so the block's input and output channel counts must
    // agree.
    return mx::add(h, r.shortcut ? conv(x, *r.shortcut, 1, 0) : x);
}

// Self-attention is the same call with one array passed as both query and keyValue. The result has
// the query's token count, whatever the length of keyValue.
mx::array crossAttn(const MixedLinear& q, const MixedLinear& k, const MixedLinear& v, const MixedLinear& out,
                    const mx::array& query, const mx::array& keyValue, int heads) {
    const mx::array o = mx::fast::scaled_dot_product_attention(splitHeads(q.forward(query), heads, kHead),
                                                               splitHeads(k.forward(keyValue), heads, kHead),
                                                               splitHeads(v.forward(keyValue), heads, kHead),
                                                               kAttentionScale);
    return out.forward(mergeHeads(o));
}

// A gated feed-forward layer: the first half of the projection is the value, and the second half
// passes through GELU and scales it.
mx::array ffForward(const TransformerBlock& b, const mx::array& x) {
    const mx::array p = b.ffIn.forward(x);
    const int width = p.shape(-1), half = width / 2;
    mx::Shape start(p.ndim(), 0), stop = p.shape();
    stop.back() = half;
    const mx::array a = mx::slice(p, start, stop);
    start.back() = half;
    stop.back() = width;
    const mx::array g = mx::slice(p, start, stop);
    // The exact GELU, g / 2 · (1 + erf(g / √2)). For g = 1 that is 0.5 · (1 + 0.683), about 0.841,
    // and for g = 0 it closes the gate.
    const mx::array gelu =
        mx::multiply(mx::multiply(g, mx::array(0.5f)), mx::add(mx::erf(mx::multiply(g, mx::array(0.70710677f))),
                                                               mx::array(1.0f)));
    return b.ffOut.forward(mx::multiply(a, gelu));
}

// x [B, heads, T, 64] with its 32 channel pairs rotated by the [1, 1, T, 64] factors.
mx::array ropeApply(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const mx::Shape s = x.shape();
    // The rotation is computed in float32, and only the result goes back to float16.
    const mx::array f = mx::astype(x, mx::float32);
    const mx::array pairs = mx::reshape(f, {s[0], s[1], s[2], kHead / 2, 2});
    const mx::array x0 = mx::slice(pairs, {0, 0, 0, 0, 0}, {s[0], s[1], s[2], kHead / 2, 1});
    const mx::array x1 = mx::slice(pairs, {0, 0, 0, 0, 1}, {s[0], s[1], s[2], kHead / 2, 2});
    // Each pair (x0, x1) becomes (−x1, x0), so the sum below yields x0 · cos − x1 · sin and x1 ·
    // cos + x0 · sin. The pair (1, 0) at 90° turns into (0, 1). This needs the same factor in both
    // channels of a pair, which ropeAxisTables provides.
    const mx::array rot = mx::reshape(mx::concatenate({mx::negative(x1), x0}, -1), s);
    return mx::astype(mx::add(mx::multiply(f, cos), mx::multiply(rot, sin)), mx::float16);
}

// Appends 64 zeros to each head. They add nothing to a query-key dot product, so the attention
// weights stay the same while the width reaches the 128 channels of the joined values in
// referenceAttention.
mx::array padLastDim(const mx::array& x) {
    std::vector<std::pair<int, int>> widths(x.ndim(), {0, 0});
    widths.back() = {0, kHead};
    return mx::pad(x, widths);
}

mx::array layerNorm(const mx::array& x, const mx::array& w, const mx::array& b) {
    return mx::fast::layer_norm(x, w, b, kLayerNormEps);
}

// Slice [from, to) of the last axis.
mx::array lastAxis(const mx::array& x, int from, int to) {
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start.back() = from;
    stop.back() = to;
    return mx::slice(x, start, stop);
}

// Recovers the level from the token count, which is the square of the grid side: 4096 tokens
// belong to the level whose grid is 64. Latents of a size that the geometry does not have end in
// the throw.
std::uint32_t levelOf(int tokens, const PaintGeometry& g) {
    for (std::uint32_t l = 0; l < kLevels; ++l)
        if (static_cast<int>(g.grid(l) * g.grid(l)) == tokens) return l;
    throw NamedFailure("BadTokenCount", std::to_string(tokens) + " tokens per view match no level of the UNet");
}

// Lets all views look at the cached reference tokens. Only the albedo half supplies queries, and
// one set of attention weights serves both materials, whose values travel side by side through a
// single attention call.
mx::array referenceAttention(const TransformerBlock& b, const BlockExtras& e, const mx::array& y1, const mx::array& c,
                             const ForwardCtx& ctx, int tokens) {
    const int width = y1.shape(-1), heads = static_cast<int>(b.heads);
    const int viewTokens = ctx.nViews * tokens;
    // The views are joined into one sequence of nViews · tokens, giving a batch of 1 that matches
    // the cached [1, L, C] states.
    const mx::array albedo = mx::reshape(mx::slice(y1, {0, 0, 0}, {ctx.nViews, tokens, width}), {1, viewTokens, width});
    const mx::array q = padLastDim(splitHeads(e.refQ.forward(albedo), heads, kHead));
    const mx::array k = padLastDim(splitHeads(e.refK.forward(c), heads, kHead));
    const mx::array v = splitHeads(mx::concatenate({e.refV.forward(c), e.refVMr.forward(c)}, -1), heads, 2 * kHead);
    // The scale stays at 1 / √64 although the heads are 128 wide here, because the padded half of
    // queries and keys is zero.
    const mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, kAttentionScale);
    // The first 64 output channels of each head go through the albedo projection and the last 64
    // through the metallic-roughness one.
    const mx::array outAlbedo = e.refOut.forward(mergeHeads(lastAxis(o, 0, kHead)));
    const mx::array outMr = e.refOutMr.forward(mergeHeads(lastAxis(o, kHead, 2 * kHead)));
    // Stacks albedo views before metallic-roughness views, the batch order of the hidden states
    // this is added to.
    const mx::array both = mx::reshape(mx::concatenate({outAlbedo, outMr}, 0), {2 * ctx.nViews, tokens, width});
    return mx::multiply(both, mx::array(ctx.refScale));
}

// Each material becomes one batch row that holds the tokens of all its views, so tokens attend
// across views but not across materials.
mx::array multiviewAttention(const TransformerBlock& b, const BlockExtras& e, const mx::array& y1,
                             const ForwardCtx& ctx, int tokens) {
    const int width = y1.shape(-1), heads = static_cast<int>(b.heads);
    // Looked up before the tables are touched, so an unknown token count raises BadTokenCount and
    // never indexes them.
    const std::uint32_t level = levelOf(tokens, ctx.geometry);
    const mx::array& cos = ctx.ropes->cos[level];
    const mx::array& sin = ctx.ropes->sin[level];
    const mx::array seq = mx::reshape(y1, {ctx.nPbr, ctx.nViews * tokens, width});
    // Queries and keys are rotated and values are not, so position affects only where a token
    // attends. The tables list tokens by view, row and column, the same order as this sequence.
    const mx::array q = ropeApply(splitHeads(e.mvQ.forward(seq), heads, kHead), cos, sin);
    const mx::array k = ropeApply(splitHeads(e.mvK.forward(seq), heads, kHead), cos, sin);
    const mx::array v = splitHeads(e.mvV.forward(seq), heads, kHead);
    const mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, kAttentionScale);
    return mx::reshape(e.mvOut.forward(mergeHeads(o)), {ctx.nPbr * ctx.nViews, tokens, width});
}

// One block of the main pass. The self, reference and multiview attentions all read the same
// normalised input y1 and add their results to h, so none of them sees another's output. Text and
// image-token attention share y2 in the same way, and the feed-forward layer comes last.
mx::array transformerBlockMain(const TransformerBlock& b, const mx::array& x, const ForwardCtx& ctx) {
    // Tested before the extras are dereferenced. A UNet loaded with extras set to false stops
    // here.
    if (!b.extras) throw NamedFailure("MlxError", "a UNet without the multiview layers ran the main pass");
    const BlockExtras& e = *b.extras;
    const int tokens = x.shape(1), width = x.shape(2), heads = static_cast<int>(b.heads);
    const std::optional<mx::array>& cached = ctx.cache->entries[b.layerIndex];
    if (!cached)
        throw NamedFailure("EmptyRefCache",
                           "the reference pass left slot " + std::to_string(b.layerIndex) + " of the cache empty");
    const mx::array y1 = layerNorm(x, b.norm1Weight, b.norm1Bias);
    std::vector<mx::array> materials;
    for (int m = 0; m < ctx.nPbr; ++m) {
        // Rows [m · nViews, (m + 1) · nViews) belong to material m. With six views, m = 1 takes
        // rows 6 to 11 and uses the separate metallic-roughness layers.
        const mx::array slice = mx::slice(y1, {m * ctx.nViews, 0, 0}, {(m + 1) * ctx.nViews, tokens, width});
        materials.push_back(m == 0 ? crossAttn(b.q, b.k, b.v, b.out, slice, slice, heads)
                                   : crossAttn(e.qMr, e.kMr, e.vMr, e.outMr, slice, slice, heads));
    }
    mx::array h = mx::add(x, mx::concatenate(materials, 0));
    h = mx::add(h, referenceAttention(b, e, y1, *cached, ctx, tokens));
    h = mx::add(h, multiviewAttention(b, e, y1, ctx, tokens));
    const mx::array y2 = layerNorm(h, b.norm2Weight, b.norm2Bias);
    h = mx::add(h, crossAttn(b.textQ, b.textK, b.textV, b.textOut, y2, ctx.text, heads));
    h = mx::add(h, crossAttn(e.dinoQ, e.dinoK, e.dinoV, e.dinoOut, y2, ctx.dino, heads));
    return mx::add(h, ffForward(b, layerNorm(h, b.norm3Weight, b.norm3Bias)));
}

// The block without extras: self-attention, text attention and feed-forward. It stores its
// normalised input, taken before any attention, since the main pass derives its reference keys and
// values from exactly that state.
mx::array transformerBlockReference(const TransformerBlock& b, const mx::array& x, const ForwardCtx& ctx) {
    const int heads = static_cast<int>(b.heads);
    mx::array y1 = mx::contiguous(layerNorm(x, b.norm1Weight, b.norm1Bias));
    // Evaluated before it is stored, so the slot holds finished data and a failure surfaces inside
    // the reference pass.
    y1.eval();
    ctx.writeTo->entries[b.layerIndex] = y1;
    mx::array h = mx::add(x, crossAttn(b.q, b.k, b.v, b.out, y1, y1, heads));
    h = mx::add(h, crossAttn(b.textQ, b.textK, b.textV, b.textOut, layerNorm(h, b.norm2Weight, b.norm2Bias),
                             ctx.text, heads));
    return mx::add(h, ffForward(b, layerNorm(h, b.norm3Weight, b.norm3Bias)));
}

// Flattens the image grid to tokens, runs the block and restores the grid, with a residual around
// the whole. The flattening is row by row, and voxelRopes lays out its tables to match.
mx::array attnModuleForward(const AttnModule& m, const mx::array& x, const ForwardCtx& ctx) {
    const mx::Shape s = x.shape();
    mx::array h = mx::reshape(groupNorm(kAttentionEps, x, m.normWeight, m.normBias), {s[0], s[1] * s[2], s[3]});
    h = m.projIn.forward(h);
    h = ctx.writeTo ? transformerBlockReference(m.block, h, ctx) : transformerBlockMain(m.block, h, ctx);
    h = mx::reshape(m.projOut.forward(h), s);
    return mx::add(h, x);
}

// Runs down path, mid block and up path over channels-last maps and returns the raw output in the
// same layout. The same walk serves both UNets; the context decides which kind of transformer
// block runs.
mx::array baseForward(const BaseUnet& u, const mx::array& input, const mx::array& temb, const ForwardCtx& ctx) {
    mx::array h = conv(input, u.convIn, 1, 1);
    // The stack holds the first convolution's output, two maps per down level and one per
    // downsampler: 1 + 8 + 3 = 12. The up path pops three on each of four levels, so it ends
    // empty.
    std::vector<mx::array> skips{h};
    for (const DownBlock& d : u.down) {
        for (std::size_t j = 0; j < d.resnets.size(); ++j) {
            h = resnetForward(d.resnets[j], h, temb);
            if (!d.attentions.empty()) h = attnModuleForward(d.attentions[j], h, ctx);
            skips.push_back(h);
        }
        if (d.downsampler) {
            h = conv(h, *d.downsampler, 2, 1);
            skips.push_back(h);
        }
    }
    h = resnetForward(u.mid.resnet0, h, temb);
    h = attnModuleForward(u.mid.attention, h, ctx);
    h = resnetForward(u.mid.resnet1, h, temb);
    for (const UpBlock& up : u.up) {
        for (std::size_t j = 0; j < up.resnets.size(); ++j) {
            // Skips are taken newest first and joined on the channel axis. Their height and width
            // must equal those of h, so a change to the order of pushes or pops breaks the shapes.
            h = mx::concatenate({h, skips.back()}, -1);
            skips.pop_back();
            h = resnetForward(up.resnets[j], h, temb);
            if (!up.attentions.empty()) h = attnModuleForward(up.attentions[j], h, ctx);
        }
        // Repeating rows and then columns doubles the grid by nearest neighbour, for example 32 ×
        // 32 to 64 × 64, before the convolution.
        if (up.upsampler) h = conv(mx::repeat(mx::repeat(h, 2, 1), 2, 2), *up.upsampler, 1, 1);
    }
    return conv(silu(groupNorm(kResnetEps, h, u.normOutWeight, u.normOutBias)), u.convOut, 1, 1);
}

mx::array hostF32(const std::vector<float>& values, mx::Shape shape) {
    mx::array a(values.data(), std::move(shape));
    a.eval();
    return a;
}

}  // namespace

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array conv2d(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias, int stride,
                 int padding) {
    const mx::array in = mx::contiguous(mx::astype(x, mx::float16));
    const mx::array y = mx::conv2d(in, weight, {stride, stride}, {padding, padding});
    return bias ? mx::add(y, *bias) : y;
}

mx::array groupNorm(float eps, const mx::array& x, const mx::array& weight, const mx::array& bias) {
    const mx::Shape s = x.shape();
    // Channels per group, 10 for 320 channels. The channel count must be a multiple of 32, or the
    // reshape below cannot hold all the values.
    const int per = s[3] / 32;
    mx::array f = mx::reshape(mx::astype(x, mx::float32), {s[0], s[1] * s[2], 32, per});
    // Moves the group axis ahead of the pixels, so that one mean over the last axis covers every
    // pixel and channel of a group within one image.
    f = mx::reshape(mx::transpose(f, {0, 2, 1, 3}), {s[0], 32, s[1] * s[2] * per});
    const mx::array d = mx::subtract(f, mx::mean(f, -1, true));
    const mx::array var = mx::mean(mx::multiply(d, d), -1, true);
    // The epsilon sits under the root, so a group of equal values has zero variance and still
    // gives zeros instead of a division by zero.
    mx::array y = mx::multiply(d, mx::rsqrt(mx::add(var, mx::array(eps))));
    // Reverses the two layout steps above. It must come before the weight and bias, which apply
    // per channel along the last axis.
    y = mx::reshape(mx::transpose(mx::reshape(y, {s[0], 32, s[1] * s[2], per}), {0, 2, 1, 3}), s);
    y = mx::add(mx::multiply(y, mx::astype(weight, mx::float32)), mx::astype(bias, mx::float32));
    return mx::astype(y, mx::float16);
}

Rope3d ropeAxisTables(std::uint32_t dim, std::uint32_t positions) {
    Rope3d t;
    const std::size_t n = static_cast<std::size_t>(dim) * positions;
    t.cos.resize(n);
    t.sin.resize(n);
    for (std::uint32_t p = 0; p < positions; ++p)
        for (std::uint32_t i = 0; i < dim; i += 2) {
            // For dim 16, position 3 and channel 8 this is 3 / 10000^0.5 = 0.03. The loop also
            // fills channel i + 1, so dim has to be even.
            const double theta = p / std::pow(10000.0, static_cast<double>(i) / dim);
            const std::size_t at = static_cast<std::size_t>(p) * dim + i;
            t.cos[at] = t.cos[at + 1] = static_cast<float>(std::cos(theta));
            t.sin[at] = t.sin[at + 1] = static_cast<float>(std::sin(theta));
        }
    return t;
}

std::array<std::uint32_t, 3> voxelIndex(std::span<const float> map, std::uint32_t side, std::uint32_t row,
                                        std::uint32_t column, std::uint32_t block, std::uint32_t resolution) {
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    double sum[3] = {0.0, 0.0, 0.0};
    std::uint64_t count = 0;
    for (std::uint32_t y = row * block; y < row * block + block; ++y)
        for (std::uint32_t x = column * block; x < column * block + block; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * side + x;
            const float c[3] = {map[at], map[plane + at], map[2 * plane + at]};
            // A single channel at exactly 1.0 drops the whole pixel from both the sum and the
            // count.
            if (c[0] == 1.0f || c[1] == 1.0f || c[2] == 1.0f) continue;
            for (int i = 0; i < 3; ++i) sum[i] += c[i];
            ++count;
        }
    // Compared in integers, so nothing is rounded: a block of 8 has 64 pixels and needs at least 4
    // that count. A count of zero always returns here, which keeps the division below from
    // dividing by zero.
    if (16 * count < static_cast<std::uint64_t>(block) * block) return {0, 0, 0};
    std::array<std::uint32_t, 3> index{};
    for (int i = 0; i < 3; ++i) {
        // Clamping keeps the index within 0 to resolution − 1, the rows that the rotary tables
        // have. With a resolution of 64, a mean of 0.5 gives 31.5 and rounds to 32.
        const double mean = std::clamp(sum[i] / static_cast<double>(count), 0.0, 1.0);
        index[i] = static_cast<std::uint32_t>(std::round(mean * (resolution - 1)));
    }
    return index;
}

base::Result<VoxelRopes> voxelRopes(std::span<const float> positionMaps, const PaintGeometry& geometry) {
    const std::uint32_t side = geometry.viewSide();
    const std::size_t mapSize = 3 * static_cast<std::size_t>(side) * side;
    if (positionMaps.size() != kViews * mapSize)
        return base::fail("BadPaintInput", std::to_string(positionMaps.size()) + " position values for six " +
                                               std::to_string(side) + "-pixel maps");
    return mx::capture([&] {
        VoxelRopes ropes;
        for (std::uint32_t l = 0; l < kLevels; ++l) {
            // The pixel block behind one token: a 512-pixel side over a grid of 64 gives blocks of
            // 8 × 8.
            const std::uint32_t g = geometry.grid(l), r = geometry.voxelResolution(l), block = side / g;
            // x and y have the same channel count and resolution, so they share one table.
            const Rope3d xy = ropeAxisTables(kAxisXY, r), z = ropeAxisTables(kAxisZ, r);
            const std::size_t rows = kViews * static_cast<std::size_t>(g) * g;
            std::vector<float> cos(rows * kHeadWidth), sin(rows * kHeadWidth);
            for (std::uint32_t v = 0; v < kViews; ++v)
                for (std::uint32_t row = 0; row < g; ++row)
                    for (std::uint32_t col = 0; col < g; ++col) {
                        const auto idx = voxelIndex(positionMaps.subspan(v * mapSize, mapSize), side, row, col, block, r);
                        // Start of the token's row, ordered by view, grid row and column. On a
                        // grid of 64, view 1, row 2, column 3 is token (64 + 2) · 64 + 3 = 4227.
                        const std::size_t at = ((static_cast<std::size_t>(v) * g + row) * g + col) * kHeadWidth;
                        // Copies the table row for position p into the token's channels from
                        // offset on, for cosine and sine alike. The three calls below start at 0,
                        // 24 and 48 and together fill all 64 channels.
                        auto place = [&](const Rope3d& t, std::uint32_t dim, std::uint32_t p, std::size_t offset) {
                            std::copy_n(t.cos.begin() + static_cast<std::ptrdiff_t>(p) * dim, dim, cos.begin() + at + offset);
                            std::copy_n(t.sin.begin() + static_cast<std::ptrdiff_t>(p) * dim, dim, sin.begin() + at + offset);
                        };
                        place(xy, kAxisXY, idx[0], 0);
                        place(xy, kAxisXY, idx[1], kAxisXY);
                        place(z, kAxisZ, idx[2], 2 * kAxisXY);
                    }
            const int n = static_cast<int>(rows);
            // The two leading axes of size 1 let one table broadcast over both materials and all
            // heads.
            ropes.cos[l] = hostF32(cos, {1, 1, n, static_cast<int>(kHeadWidth)});
            ropes.sin[l] = hostF32(sin, {1, 1, n, static_cast<int>(kHeadWidth)});
        }
        return ropes;
    });
}

mx::array PaintUnet::timeEmbedding(const BaseUnet& unet, float t) const {
    const std::uint32_t half = geometry.widths[0] / 2;
    std::vector<float> e(2 * half);
    for (std::uint32_t k = 0; k < half; ++k) {
        // The frequencies fall from 1 at k = 0 towards 1 / 10000, as exp(−9.2103405) is about
        // 0.0001. At t = 0, which the reference pass uses, the cosine half is all ones and the
        // sine half all zeros.
        const float f = std::exp(-9.2103405f * static_cast<float>(k) / static_cast<float>(half));
        e[k] = std::cos(t * f);
        e[half + k] = std::sin(t * f);
    }
    const mx::array x = hostF32(e, {1, static_cast<int>(2 * half)});
    return unet.time2.forward(silu(unet.time1.forward(x)));
}

base::Result<void> PaintUnet::referencePass(const mx::array& referenceLatent, RefCache& cache) const {
    return guardedForward([&] {
        // The empty dino array and the null ropes are acceptable because the reference block reads
        // neither. If the pass fails midway, the slots written up to then stay filled.
        const ForwardCtx ctx{mx::expand_dims(textRef, 0), mx::array(), &cache, &cache, nullptr, geometry, 0.0f, 1, 1};
        const mx::array input = mx::transpose(referenceLatent, {0, 2, 3, 1});
        mx::array out = baseForward(dual, input, timeEmbedding(dual, 0.0f), ctx);
        // The output is dropped, but evaluating it runs the rest of the graph while errors can
        // still be caught.
        out.eval();
    });
}

base::Result<mx::array> PaintUnet::forward(const mx::array& latents, const mx::array& normalLatents,
                                           const mx::array& positionLatents, const mx::array& tokens, bool useTokens,
                                           const RefCache& cache, const VoxelRopes& ropes, float t,
                                           float refScale) const {
    return guardedForward([&] {
        const int batch = 2 * static_cast<int>(kViews), views = static_cast<int>(kViews);
        // Both materials of a view get the same normal and position latents, so each set of six is
        // repeated to match the batch of twelve.
        const mx::array normals = mx::concatenate({normalLatents, normalLatents}, 0);
        const mx::array positions = mx::concatenate({positionLatents, positionLatents}, 0);
        // Joined on the channel axis, 4 + 4 + 4 = 12 channels per image, then moved to the
        // channels-last layout that baseForward expects.
        const mx::array input =
            mx::transpose(mx::concatenate({latents, normals, positions}, 1), {0, 2, 3, 1});
        auto text = [&](const mx::array& table) {
            return mx::broadcast_to(mx::expand_dims(table, 0), {views, table.shape(0), table.shape(1)});
        };
        // Rows 0 to 5 carry the albedo text and rows 6 to 11 the metallic-roughness text, in the
        // order of the latents.
        const mx::array texts = mx::contiguous(mx::concatenate({text(textAlbedo), text(textMr)}, 0));
        // The shape is read even when useTokens is false, so the caller must still pass an array
        // with the right last two dimensions.
        const mx::Shape tokenShape{batch, tokens.shape(-2), tokens.shape(-1)};
        const mx::array dino = mx::contiguous(useTokens ? mx::broadcast_to(tokens, tokenShape)
                                                        : mx::broadcast_to(mx::array(0.0f, mx::float16), tokenShape));
        const ForwardCtx ctx{texts, dino, &cache, nullptr, &ropes, geometry, refScale, 2, views};
        const mx::array out = baseForward(base, input, timeEmbedding(base, t), ctx);
        mx::array result = mx::astype(mx::contiguous(mx::transpose(out, {0, 3, 1, 2})), mx::float32);
        // The graph is evaluated here so that a failure becomes an error result instead of
        // escaping later in the caller.
        result.eval();
        return result;
    });
}

}  // namespace hunyuan3d_paint_unet
