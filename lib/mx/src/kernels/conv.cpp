// Convolutions over up to three spatial axes. Patches of a tile of output
// positions are gathered into rows (zeros where they fall into padding or
// between dilated inputs) and multiplied with a block of each group's
// weights by sgemm, the tiles and blocks spread over the threads;
// depthwise convolutions (one input and one output channel per group) run a
// direct loop over channels instead.
#include <cblas.h>

#include <algorithm>
#include <array>
#include <vector>

#include "conv_kernels.h"
#include "float_buffer.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

// Sizes and steps of the (up to three) spatial axes, padded with unit axes.
struct Geometry {
    std::array<std::int64_t, 3> in{1, 1, 1}, out{1, 1, 1}, kernel{1, 1, 1};
    std::array<std::int64_t, 3> stride{1, 1, 1}, pad{0, 0, 0}, kdil{1, 1, 1}, idil{1, 1, 1};
    std::int64_t batch = 1, cin = 1, cout = 1, groups = 1;
    std::int64_t in_positions() const { return in[0] * in[1] * in[2]; }
    std::int64_t out_positions() const { return out[0] * out[1] * out[2]; }
    std::int64_t kernel_positions() const { return kernel[0] * kernel[1] * kernel[2]; }
};

Geometry geometry(const array& input, const array& weight, const ConvParams& p, const array& out) {
    Geometry g;
    int dims = static_cast<int>(input.ndim()) - 2;
    int off = 3 - dims;
    for (int d = 0; d < dims; ++d) {
        g.in[off + d] = input.shape(1 + d);
        g.out[off + d] = out.shape(1 + d);
        g.kernel[off + d] = weight.shape(1 + d);
        g.stride[off + d] = p.stride[d];
        g.pad[off + d] = p.pad_lo[d];
        g.kdil[off + d] = p.kernel_dilation[d];
        g.idil[off + d] = p.input_dilation[d];
    }
    g.batch = input.shape(0);
    g.cin = input.shape(-1);
    g.cout = weight.shape(0);
    g.groups = p.groups;
    return g;
}

// The input position (flattened, within one image) read by output position
// o with kernel offset k, or −1 when it falls outside or between inputs.
inline std::int64_t source(const Geometry& g, const std::array<std::int64_t, 3>& o, const std::array<std::int64_t, 3>& k) {
    std::int64_t pos = 0;
    for (int d = 0; d < 3; ++d) {
        std::int64_t t = o[d] * g.stride[d] - g.pad[d] + k[d] * g.kdil[d];
        if (t < 0 || t % g.idil[d] != 0) return -1;
        t /= g.idil[d];
        if (t >= g.in[d]) return -1;
        pos = pos * g.in[d] + t;
    }
    return pos;
}

inline std::array<std::int64_t, 3> unflatten(std::int64_t i, const std::array<std::int64_t, 3>& dims) {
    return {i / (dims[1] * dims[2]), (i / dims[2]) % dims[1], i % dims[2]};
}

// Weights as float32 [C_out, kernel positions, C_in / groups], reversed along
// the kernel axes when flipping.
std::vector<float> weights(const array& weight, const Geometry& g, bool flip) {
    std::int64_t kp = g.kernel_positions(), cg = g.cin / g.groups;
    std::vector<float> raw(weight.size()), w(weight.size());
    to_floats(weight, raw.data());
    for (std::int64_t co = 0; co < g.cout; ++co)
        for (std::int64_t k = 0; k < kp; ++k) {
            std::int64_t src = flip ? kp - 1 - k : k;
            std::copy_n(raw.data() + (co * kp + src) * cg, cg, w.data() + (co * kp + k) * cg);
        }
    return w;
}

// The input row each kernel position of output q reads (-1: none).
void sources(const Geometry& g, std::int64_t q, std::int64_t* rows) {
    const std::int64_t op = g.out_positions(), n = q / op;
    const auto o = unflatten(q % op, g.out);
    for (std::int64_t k = 0; k < g.kernel_positions(); ++k) {
        const std::int64_t s = source(g, o, unflatten(k, g.kernel));
        rows[k] = s < 0 ? -1 : n * g.in_positions() + s;
    }
}

// Depthwise convolutions: one input and one output channel per group,
// weights [C, kernel positions, 1]. Each output (position, channel) adds its
// kernel positions' products in order, from zero, in float32, whichever
// path runs it.

// The weights of `channels` channels, [channel, kernel position], laid out as
// [kernel position, channel] (reversed along the kernel axes when flipping),
// so an output position adds whole rows of channels.
void by_kernel_position(const float* w, std::int64_t channels, std::int64_t kp, bool flip, float* out) {
    for (std::int64_t ch = 0; ch < channels; ++ch)
        for (std::int64_t k = 0; k < kp; ++k) out[k * channels + ch] = w[ch * kp + (flip ? kp - 1 - k : k)];
}

// Many output positions: the weights laid out once, the positions over the
// threads.
void depthwise(const float* x, const array& weight, const Geometry& g, bool flip, float* y) {
    const std::int64_t kp = g.kernel_positions(), c = g.cin, op = g.out_positions();
    FloatBuffer raw(static_cast<std::size_t>(kp * c)), wt(static_cast<std::size_t>(kp * c));
    to_floats(weight, raw.data());
    by_kernel_position(raw.data(), c, kp, flip, wt.data());
    parallel_for(g.batch * op, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(c * kp, 1)),
                 [&](std::int64_t b, std::int64_t e) {
                     std::vector<std::int64_t> rows(static_cast<std::size_t>(kp));
                     for (std::int64_t q = b; q < e; ++q) {
                         sources(g, q, rows.data());
                         float* dst = y + q * c;
                         std::fill_n(dst, c, 0.0f);
                         for (std::int64_t k = 0; k < kp; ++k) {
                             if (rows[k] < 0) continue;
                             const float* src = x + rows[k] * c;
                             const float* wk = wt.data() + k * c;
                             for (std::int64_t ch = 0; ch < c; ++ch) dst[ch] += src[ch] * wk[ch];
                         }
                     }
                 });
}

// A few output positions: blocks of channels converted from the arrays' own
// types as they are needed and laid out as the many-position path lays them,
// the outputs stored in theirs. A decode step's (up to few_positions) on the
// calling thread; up to short_positions (a verify pass, a short chunk) the
// blocks over the threads.
constexpr std::int64_t few_positions = 4;
constexpr std::int64_t short_positions = 32;
constexpr std::int64_t channel_block = 256;
void depthwise_short(const array& input, const array& weight, const Geometry& g, bool flip, array& out) {
    const std::int64_t kp = g.kernel_positions(), c = g.cin, positions = g.batch * g.out_positions();
    allocate(out);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(positions * kp));
    for (std::int64_t q = 0; q < positions; ++q) sources(g, q, rows.data() + q * kp);
    const std::size_t in_item = size_of(input.dtype()), w_item = size_of(weight.dtype());
    const std::size_t out_item = size_of(out.dtype());
    auto blocks = [&](std::int64_t b0, std::int64_t b1) {
        std::vector<float> w(static_cast<std::size_t>(kp * channel_block)), wt(w.size()), xs(channel_block);
        float sums[channel_block];
        for (std::int64_t c0 = b0 * channel_block; c0 < std::min(c, b1 * channel_block); c0 += channel_block) {
            const std::int64_t nc = std::min(channel_block, c - c0);
            floats_from(base(weight) + c0 * kp * w_item, weight.dtype(), w.data(), nc * kp);
            by_kernel_position(w.data(), nc, kp, flip, wt.data());
            for (std::int64_t q = 0; q < positions; ++q) {
                const std::int64_t* from = rows.data() + q * kp;
                std::fill_n(sums, nc, 0.0f);
                for (std::int64_t k = 0; k < kp; ++k) {
                    if (from[k] < 0) continue;
                    floats_from(base(input) + (from[k] * c + c0) * in_item, input.dtype(), xs.data(), nc);
                    const float* wk = wt.data() + k * nc;
                    for (std::int64_t ch = 0; ch < nc; ++ch) sums[ch] += xs[ch] * wk[ch];
                }
                floats_to(sums, base(out) + (q * c + c0) * out_item, out.dtype(), nc);
            }
        }
    };
    const std::int64_t count = (c + channel_block - 1) / channel_block;
    if (positions <= few_positions) blocks(0, count);
    else parallel_for(count, 1, blocks);
}

// Rows [0, pn) of the patches of output positions [p0, p0 + pn) over group
// grp's input channels.
void gather_patches(const float* x, const Geometry& g, std::int64_t grp, std::int64_t p0, std::int64_t pn, float* cols) {
    const std::int64_t kp = g.kernel_positions(), cg = g.cin / g.groups, op = g.out_positions(), patch = kp * cg;
    for (std::int64_t i = 0; i < pn; ++i) {
        const std::int64_t q = p0 + i, n = q / op;
        const auto o = unflatten(q % op, g.out);
        float* row = cols + i * patch;
        for (std::int64_t k = 0; k < kp; ++k) {
            const std::int64_t s = source(g, o, unflatten(k, g.kernel));
            if (s < 0) std::fill_n(row + k * cg, cg, 0.0f);
            else std::copy_n(x + (n * g.in_positions() + s) * g.cin + grp * cg, cg, row + k * cg);
        }
    }
}

// The work is cut into tiles of output positions by blocks of a group's
// output channels, fixed by the shapes alone (so the sums do not depend on
// the thread count); each task gathers its tile's patches (once for the
// blocks of a tile it runs in a row) and runs one single-threaded sgemm.
constexpr std::int64_t conv_tile_positions = 128, conv_block_channels = 128;
void grouped(const float* x, const std::vector<float>& w, const Geometry& g, float* y) {
    const std::int64_t kp = g.kernel_positions(), cg = g.cin / g.groups, og = g.cout / g.groups;
    const std::int64_t total = g.batch * g.out_positions(), patch = kp * cg;
    const std::int64_t tiles = (total + conv_tile_positions - 1) / conv_tile_positions;
    const std::int64_t blocks = (og + conv_block_channels - 1) / conv_block_channels;
    const std::int64_t per_tile = g.groups * blocks;
    parallel_for(tiles * per_tile, 1, [&](std::int64_t t0, std::int64_t t1) {
        FloatBuffer cols(static_cast<std::size_t>(conv_tile_positions * patch));
        std::int64_t gathered = -1;  // the tile and group whose patches cols holds
        for (std::int64_t t = t0; t < t1; ++t) {
            const std::int64_t tile = t / per_tile, grp = t % per_tile / blocks, block = t % blocks;
            const std::int64_t p0 = tile * conv_tile_positions, pn = std::min(conv_tile_positions, total - p0);
            if (gathered != t / blocks) gather_patches(x, g, grp, p0, pn, cols.data()), gathered = t / blocks;
            const std::int64_t c0 = block * conv_block_channels, nc = std::min(conv_block_channels, og - c0);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, pn, nc, patch, 1.0f, cols.data(), patch,
                        w.data() + (grp * og + c0) * patch, patch, 0.0f, y + p0 * g.cout + grp * og + c0, g.cout);
        }
    });
}

}  // namespace

void conv_kernel(const array& input, const array& weight, const ConvParams& p, array& out) {
    Geometry g = geometry(input, weight, p, out);
    const bool depthwise_conv = g.kernel_positions() > 0 && g.cin == g.groups && g.cout == g.groups;
    const bool float_types = is_floating(input.dtype()) && is_floating(weight.dtype());
    if (depthwise_conv && float_types && out.size() > 0 && g.batch * g.out_positions() <= short_positions)
        return depthwise_short(input, weight, g, p.flip, out);
    // float32 arrays are read and written in place, others through float32 copies.
    const bool in_place = input.dtype() == float32, out_in_place = out.dtype() == float32;
    FloatBuffer xs(in_place ? 0 : input.size()), ys(out_in_place ? 0 : out.size());
    if (!in_place) to_floats(input, xs.data());
    if (out_in_place) allocate(out);
    const float* x = in_place ? ptr<float>(input) : xs.data();
    float* y = out_in_place ? ptr<float>(out) : ys.data();
    if (out.size() > 0) {
        if (g.kernel_positions() * (g.cin / g.groups) == 0) std::fill_n(y, out.size(), 0.0f);
        else if (depthwise_conv) depthwise(x, weight, g, p.flip, y);
        else grouped(x, weights(weight, g, p.flip), g, y);
    }
    if (!out_in_place) store_floats(ys.data(), out);
}

}  // namespace mx::detail
