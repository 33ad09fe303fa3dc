/*
 * Turns rows of flattened patch values into merged tokens, plus three side outputs tapped from
 * chosen blocks. Loading validates the geometry, gathers the tensors and lays the patch projection
 * out in the same value order that the forward pass gives its input. The forward pass checks the
 * grids before anything else, because the window divisions and attention slices rely on them, then
 * projects the patches, adds interpolated positions and runs the blocks over one shared pair of
 * rotary tables. The learned positions, the rotary tables and the mergers all assume the same
 * merge-window row order, so a change to that order has to be made in all three.
 */
#include "diffusion/riro_zadu_vision.h"

#include <cmath>

#include "base/logger.h"
#include "diffusion/riro_zadu_ops.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace riro_zadu {
namespace {

constexpr float kNormEps = 1e-6f;
// Kept in double because the frequencies and angles are computed in double and narrowed to float
// only when the tables are filled.
constexpr double kRopeBase = 10000.0;

// The row and column, within its frame, of patch n of a frame w patches wide
// (merge-window order).
std::pair<std::uint64_t, std::uint64_t> patchPlace(std::uint64_t n, std::uint64_t w) {
    const std::uint64_t window = n / 4, within = n % 4;
    const std::uint64_t a = window / (w / 2), b = window % (w / 2);
    return {2 * a + within / 2, 2 * b + within % 2};
}

base::Result<void> checkGrids(std::span<const VisionGrid> grids, std::uint64_t rows) {
    std::uint64_t total = 0;
    for (const VisionGrid& g : grids) {
        if (g.t == 0 || g.h < 2 || g.w < 2 || g.h % 2 || g.w % 2)
            return base::fail("MlxError", "vision grid " + std::to_string(g.t) + "x" + std::to_string(g.h) + "x" +
                                              std::to_string(g.w) + " cannot be merged in 2 x 2 windows");
        total += g.t * g.h * g.w;
    }
    // The grid total must equal the row count exactly, since the rotary tables are sized by the
    // rows but filled by walking the grids, and the attention windows are cut at offsets summed
    // from the grids.
    if (total != rows)
        return base::fail("MlxError", "the grids describe " + std::to_string(total) + " patches, the input holds " +
                                          std::to_string(rows));
    return {};
}

// The interpolated position rows of one image, in patch order: [t·h·w, hidden].
mx::array imagePositions(const mx::array& table, const VisionGrid& g, mx::Dtype dtype) {
    // The lookup comes back in row-major order; the reshape and transpose at the end bring it into
    // merge-window order.
    const PositionLookup lookup = positionLookup(g.h, g.w);
    const int hw = static_cast<int>(g.h * g.w), hidden = table.shape(1);
    std::vector<std::int32_t> rows;
    std::vector<float> weights;
    for (int c = 0; c < 4; ++c) {
        rows.insert(rows.end(), lookup.rows[c].begin(), lookup.rows[c].end());
        weights.insert(weights.end(), lookup.weights[c].begin(), lookup.weights[c].end());
    }
    // The four corner lists are laid end to end, so one gather fetches them all and axis 0 of the
    // result is the corner, which the weighted sum then removes.
    const mx::array gathered = mx::reshape(mx::take(table, mx::array(rows.data(), {4 * hw}), 0), {4, hw, hidden});
    const mx::array w = mx::astype(mx::array(weights.data(), {4, hw, 1}), dtype);
    mx::array p = mx::sum(mx::multiply(gathered, w), 0);
    const int t = static_cast<int>(g.t), h = static_cast<int>(g.h), wd = static_cast<int>(g.w);
    // The lookup covers a single frame and has no time coordinate, so every frame of an image gets
    // the same position rows.
    if (t > 1) p = mx::tile(p, {t, 1});
    // Splitting rows and columns into (window, within) pairs and swapping the two middle axes
    // makes the four patches of a window adjacent. For h = 2, w = 4 the row-major patches 0 to 7
    // come out as 0, 1, 4, 5, 2, 3, 6, 7.
    p = mx::reshape(p, {t, h / 2, 2, wd / 2, 2, hidden});
    return mx::reshape(mx::transpose(p, {0, 1, 3, 2, 4, 5}), {t * h * wd, hidden});
}

// cos and sin [N, d] (float32) of the rotary embedding over patch rows and columns.
std::pair<mx::array, mx::array> rotaryTables(std::span<const VisionGrid> grids, std::uint64_t rows, int d) {
    // A quarter of the head width goes to row angles and a quarter to column angles, and both are
    // then repeated to fill d. This is why checkConfig insists on a head width that is a multiple
    // of 4.
    const int quarter = d / 4;
    std::vector<double> freqs(static_cast<std::size_t>(quarter));
    for (int k = 0; k < quarter; ++k) freqs[k] = 1.0 / std::pow(kRopeBase, 2.0 * k / (d / 2));
    std::vector<float> cos(rows * static_cast<std::size_t>(d)), sin(cos.size());
    std::size_t row = 0;
    for (const VisionGrid& g : grids) {
        for (std::uint64_t f = 0; f < g.t; ++f) {
            // n restarts for each frame while row runs on over all images, so frames of one image
            // share their angles and the tables still line up with the patch rows.
            for (std::uint64_t n = 0; n < g.h * g.w; ++n, ++row) {
                const auto [r, c] = patchPlace(n, g.w);
                float* cr = cos.data() + row * d;
                float* sr = sin.data() + row * d;
                for (int k = 0; k < quarter; ++k) {
                    const double angles[2] = {static_cast<double>(r) * freqs[k], static_cast<double>(c) * freqs[k]};
                    for (int part = 0; part < 2; ++part) {
                        for (int copy = 0; copy < 2; ++copy) {
                            // The layout is row angles, column angles, then the same two again, so
                            // entries i and i + d/2 hold the same angle, as applyVisionRope needs
                            // for its pairs. With d = 64, the column angle k = 3 lands at 16 + 3 =
                            // 19 and at 32 + 16 + 3 = 51.
                            const int at = copy * (d / 2) + part * quarter + k;
                            cr[at] = static_cast<float>(std::cos(angles[part]));
                            sr[at] = static_cast<float>(std::sin(angles[part]));
                        }
                    }
                }
            }
        }
    }
    const int n = static_cast<int>(rows);
    return {mx::array(cos.data(), {n, d}), mx::array(sin.data(), {n, d})};
}

// x [N, H, d] rotated by cos and sin [N, d], in float32.
mx::array applyVisionRope(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int n = x.shape(0), heads = x.shape(1), d = x.shape(2);
    const mx::array xf = mx::astype(x, mx::float32);
    const mx::array a = mx::multiply(xf, mx::reshape(cos, {n, 1, d}));
    const mx::array first = mx::slice(xf, {0, 0, 0}, {n, heads, d / 2});
    const mx::array last = mx::slice(xf, {0, 0, d / 2}, {n, heads, d});
    const mx::array r = mx::concatenate({mx::negative(last), first}, -1);
    const mx::array y = mx::add(a, mx::multiply(r, mx::reshape(sin, {n, 1, d})));
    return x.dtype() == mx::float32 ? y : mx::astype(y, x.dtype());
}

// Attention of q, k, v [N, H, d] within each window [s, e), back to [N, H · d].
mx::array windowedAttention(const mx::array& q, const mx::array& k, const mx::array& v,
                            const std::vector<std::pair<int, int>>& windows) {
    const int n = q.shape(0), heads = q.shape(1), d = q.shape(2);
    // The usual 1 / √d scaling by head width; for d = 64 it is 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    auto window = [&](const mx::array& x, int s, int e) {
        return mx::reshape(mx::transpose(sliceContig(x, {s, 0, 0}, {e, heads, d}, {1, 1, 1}), {1, 0, 2}),
                           {1, heads, e - s, d});
    };
    std::vector<mx::array> parts;
    for (const auto& [s, e] : windows) {
        const mx::array a = mx::fast::scaled_dot_product_attention(window(q, s, e), window(k, s, e), window(v, s, e), scale);
        parts.push_back(mx::transpose(mx::reshape(a, {heads, e - s, d}), {1, 0, 2}));
    }
    const mx::array joined = parts.size() == 1 ? mx::contiguous(parts.front()) : mx::concatenate(parts, 0);
    return mx::reshape(joined, {n, heads * d});
}

// A pre-norm block: attention and the feed-forward part each read a normalised copy and add their
// result to the unnormalised x. The second norm reads x after the attention result has been added.
mx::array blockForward(const VitBlockW& b, const VisionConfig& config, mx::array x, const mx::array& cos,
                       const mx::array& sin, const std::vector<std::pair<int, int>>& windows) {
    const int n = x.shape(0), heads = config.heads, d = config.hidden / config.heads;
    const mx::array y = layerNormLast(x, b.norm1Weight, b.norm1Bias, kNormEps);
    const mx::array qkv = mx::reshape(b.qkv(y), {n, 3, heads, d});
    auto part = [&](int i) { return mx::reshape(mx::slice(qkv, {0, i, 0, 0}, {n, i + 1, heads, d}), {n, heads, d}); };
    // Only queries and keys are rotated; the values go in as projected, so position affects the
    // attention weights and not the content that is summed.
    const mx::array q = applyVisionRope(part(0), cos, sin), k = applyVisionRope(part(1), cos, sin);
    x = mx::add(x, b.proj(windowedAttention(q, k, part(2), windows)));
    const mx::array z = layerNormLast(x, b.norm2Weight, b.norm2Bias, kNormEps);
    return mx::add(x, b.fc2(geluTanh(b.fc1(z))));
}

// normWidth tells the two merger kinds apart: hidden when the norm runs per patch, 4 · hidden when
// it runs over joined windows. It has to agree with the postShuffle flag that forward passes for
// the same merger.
void takeMerger(WeightTaker& take, const std::string& prefix, const VisionConfig& c, int normWidth, VitMergerW& m) {
    take.norm(prefix + ".norm", normWidth, m.normWeight);
    take.normBias(prefix + ".norm", normWidth, m.normBias);
    take.linear(prefix + ".linear_fc1", 4 * c.hidden, 4 * c.hidden, true, m.fc1);
    take.linear(prefix + ".linear_fc2", 4 * c.hidden, c.outHidden, true, m.fc2);
}

void takeBlock(WeightTaker& take, const std::string& p, const VisionConfig& c, VitBlockW& b) {
    take.norm(p + ".norm1", c.hidden, b.norm1Weight);
    take.normBias(p + ".norm1", c.hidden, b.norm1Bias);
    take.norm(p + ".norm2", c.hidden, b.norm2Weight);
    take.normBias(p + ".norm2", c.hidden, b.norm2Bias);
    take.linear(p + ".attn.qkv", c.hidden, 3 * c.hidden, true, b.qkv);
    take.linear(p + ".attn.proj", c.hidden, c.hidden, true, b.proj);
    take.linear(p + ".mlp.linear_fc1", c.hidden, c.intermediate, true, b.fc1);
    take.linear(p + ".mlp.linear_fc2", c.intermediate, c.hidden, true, b.fc2);
}

// Runs before any tensor is read. A tap outside the blocks would match no block index in forward
// and leave its deep-stack output unset; for a depth of 24 the valid taps are 0 to 23.
base::Result<void> checkConfig(const VisionConfig& c) {
    for (std::size_t k = 0; k < c.deepStackTaps.size(); ++k) {
        const int tap = c.deepStackTaps[k];
        if (tap < 0 || tap >= c.depth) {
            base::logging::err("[rirozadu] deep-stack tap {} is block {}, outside a tower of {} blocks", k, tap, c.depth);
            return base::fail("DeepStackTapOutOfRange", "deep-stack tap " + std::to_string(k) + " is block " +
                                                            std::to_string(tap) + " of a tower of depth " +
                                                            std::to_string(c.depth));
        }
    }
    // The test for heads <= 0 comes first so that the remainders after it cannot divide by zero.
    if (c.heads <= 0 || c.hidden % c.heads != 0 || (c.hidden / c.heads) % 4 != 0)
        return base::fail("RiroZaduGeometry", "a tower " + std::to_string(c.hidden) + " wide cannot have " +
                                                  std::to_string(c.heads) + " heads whose width is a multiple of 4");
    return {};
}

}  // namespace

PositionLookup positionLookup(std::uint64_t h, std::uint64_t w) {
    constexpr int last = kPositionSide - 1;
    // Spreads n patches over the table side so that the first and last patch fall exactly on its
    // ends. With n = 4, i = 1 gives f = 47 / 3 ≈ 15.67, so lo = 15, hi = 16 and frac ≈ 0.67. A
    // single patch takes position 0, which avoids dividing by n − 1 = 0.
    auto axis = [](std::uint64_t n, std::uint64_t i, int& lo, int& hi, double& frac) {
        const double f = n == 1 ? 0.0 : static_cast<double>(i) * last / static_cast<double>(n - 1);
        lo = static_cast<int>(f);
        frac = f - lo;
        // At the last patch lo is already 47, and the cap keeps hi at 47 instead of running past
        // the table; frac is 0 there, so hi adds nothing.
        hi = std::min(lo, last - 1) + 1;
    };
    PositionLookup out;
    for (std::uint64_t i = 0; i < h; ++i) {
        int h0, h1;
        double dh;
        axis(h, i, h0, h1, dh);
        for (std::uint64_t j = 0; j < w; ++j) {
            int w0, w1;
            double dw;
            axis(w, j, w0, w1, dw);
            const std::int32_t rows[4] = {h0 * kPositionSide + w0, h0 * kPositionSide + w1, h1 * kPositionSide + w0,
                                          h1 * kPositionSide + w1};
            // The weights follow the corner order of rows and sum to 1. With dh = 0.5 and dw =
            // 0.25 they are 0.375, 0.125, 0.375 and 0.125.
            const double weights[4] = {(1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw};
            for (int c = 0; c < 4; ++c) {
                out.rows[c].push_back(rows[c]);
                out.weights[c].push_back(static_cast<float>(weights[c]));
            }
        }
    }
    return out;
}

mx::array mergerForward(const VitMergerW& merger, const mx::array& x, bool postShuffle) {
    // Joining a window is a plain reshape because its four patches are consecutive rows: 16
    // patches of width 1024 become 4 rows of 4096. Rows in any other order would mix unrelated
    // patches without an error.
    const int m = x.shape(0) >> 2, width = 4 * x.shape(1);
    const mx::array y = postShuffle
                            ? layerNormLast(mx::reshape(x, {m, width}), merger.normWeight, merger.normBias, kNormEps)
                            : mx::reshape(layerNormLast(x, merger.normWeight, merger.normBias, kNormEps), {m, width});
    return merger.fc2(geluTanh(merger.fc1(y)));
}

mx::array scatterRows(const mx::array& base, std::span<const std::int32_t> indices, const mx::array& rows, bool add) {
    const int k = static_cast<int>(indices.size()), d = base.shape(1);
    const mx::array at = mx::broadcast_to(mx::reshape(mx::array(indices.data(), {k}), {k, 1}), {k, d});
    // With add, the current rows are read from base before anything is written, so an index that
    // occurs twice does not accumulate both additions.
    const mx::array values = add ? mx::add(mx::take_along_axis(base, at, 0), rows) : rows;
    return mx::put_along_axis(base, at, values, 0);
}

base::Result<VisionOut> VisionTower::forward(const mx::array& patches, std::span<const VisionGrid> grids) const {
    // Must precede the read of shape(0) and the grid check, which take the first axis as the patch
    // count.
    if (patches.ndim() != 2) return base::fail("MlxError", "vision patches must be a matrix [N, 1536]");
    const std::uint64_t rows = static_cast<std::uint64_t>(patches.shape(0));
    if (auto checked = checkGrids(grids, rows); !checked) return std::unexpected(checked.error());
    return mx::capture([&] {
        const int n = patches.shape(0);
        mx::array x = mx::reshape(mx::astype(patches, dtype), {n, 3, 2, 16, 16});
        // Moves the channel last, the order in which loadVisionTower lays out patchWeight; the two
        // permutations must stay the same.
        x = mx::reshape(mx::transpose(x, {0, 2, 3, 4, 1}), {n, kPatchValues});
        x = linearT(x, patchWeight, patchBias);
        std::vector<mx::array> positions;
        std::vector<std::pair<int, int>> windows;
        int start = 0;
        for (const VisionGrid& g : grids) {
            positions.push_back(imagePositions(positionTable, g, dtype));
            // One window per frame, with start running on across images: a grid of t = 2, h = 4, w
            // = 6 arriving first gives [0, 24) and [24, 48), and the next image begins at 48.
            for (std::uint64_t f = 0; f < g.t; ++f, start += static_cast<int>(g.h * g.w))
                windows.emplace_back(start, start + static_cast<int>(g.h * g.w));
        }
        x = mx::add(x, positions.size() == 1 ? positions.front() : mx::concatenate(positions, 0));
        // Built once and shared by all blocks, since the angles depend only on the grids and the
        // head width.
        const auto [cos, sin] = rotaryTables(grids, rows, config.hidden / config.heads);
        VisionOut out;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            x = blockForward(blocks[i], config, x, cos, sin, windows);
            // The taps are side branches: they read x after block i and do not feed back into it.
            // Every tap is compared, so several taps may name the same block.
            for (std::size_t k = 0; k < out.deepStack.size(); ++k)
                if (config.deepStackTaps[k] == static_cast<int>(i))
                    out.deepStack[k] = mergerForward(deepStackMergers[k], x, true);
        }
        out.main = mergerForward(merger, x, false);
        return out;
    });
}

base::Result<VisionTower> loadVisionTower(const weight_map::WeightMap& map, const VisionConfig& config, mx::Dtype dtype) {
    if (auto checked = checkConfig(config); !checked) return std::unexpected(checked.error());
    VisionTower tower;
    tower.config = config;
    tower.dtype = dtype;
    const std::string& p = config.prefix;
    WeightTaker take(map, dtype);
    // Held apart from the tower because the stored layout has the channel ahead of the frame and
    // must be rearranged first.
    mx::array patch;
    take.tensor(p + ".patch_embed.proj.weight", {config.hidden, 3, 2, 16, 16}, patch);
    take.tensor(p + ".patch_embed.proj.bias", {config.hidden}, tower.patchBias);
    take.tensor(p + ".pos_embed.weight", {kPositionSide * kPositionSide, config.hidden}, tower.positionTable);
    for (int i = 0; i < config.depth && !take.failed(); ++i)
        takeBlock(take, p + ".blocks." + std::to_string(i), config, tower.blocks.emplace_back());
    takeMerger(take, p + ".merger", config, config.hidden, tower.merger);
    for (int k = 0; k < 3; ++k)
        takeMerger(take, p + ".deepstack_merger_list." + std::to_string(k), config, 4 * config.hidden,
                   tower.deepStackMergers[static_cast<std::size_t>(k)]);
    // A failure in any of the takes above is reported here, before the patch tensor is used.
    if (take.failed()) return std::unexpected(take.error());
    // Rows [hidden, 1536] in (frame, row, column, channel) order, held as
    // their transposed view, as the dense linear layers hold theirs.
    auto laidOut = mx::capture([&] {
        mx::array w = mx::contiguous(mx::reshape(mx::transpose(patch, {0, 2, 3, 4, 1}), {config.hidden, kPatchValues}));
        w = mx::transpose(w, {1, 0});
        // MLX evaluates lazily, so forcing the work here does the rearranging once at load time
        // and lets its errors surface from the loader rather than from the first forward pass.
        w.eval();
        return w;
    });
    if (!laidOut) return std::unexpected(laidOut.error());
    tower.patchWeight = std::move(*laidOut);
    return tower;
}

}  // namespace riro_zadu
