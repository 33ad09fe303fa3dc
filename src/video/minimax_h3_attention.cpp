/*
 * Computes attention over a packed sequence whose last segment is the generated video, densely or
 * restricted to part of that video. A setting word becomes a mode in sparseModeOf, and sparseFor
 * combines the mode with the block index and layout into the SparseParams that attnForward
 * receives. attnForward projects, normalises and rotates, then picks one attention path;
 * sparseAttention regroups video rows into batches and puts them back in sequence order.
 * ropeTables reports failure through its Result, whereas the attention functions throw and need a
 * caller that catches.
 */
#include "video/minimax_h3_attention.h"

#include <cmath>
#include <vector>

#include "base/logger.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "video/minimax_h3_rope.h"

namespace minimax_h3 {
namespace {

// Rows [start, stop) of the third axis of a 4-D array.
mx::array rows4(const mx::array& x, int start, int stop) {
    mx::Shape hi = x.shape();
    hi[2] = stop;
    return mx::slice(x, {0, 0, start, 0}, hi);
}

// [1, H, T·P, D] to the batches of a pattern: [T, H, P, D] (1) or [P, H, T, D]
// (2), a view: attention reads rows through their strides.
mx::array batched(const mx::array& x, const SparseParams& p) {
    const int h = x.shape(1), d = x.shape(3);
    const int t = static_cast<int>(p.frames), n = static_cast<int>(p.perFrame);
    // Relies on video rows being stored frame after frame, row = frame · P + position. With T = 2
    // and P = 3, row 4 is frame 1, position 1.
    const mx::array split = mx::reshape(x, {h, t, n, d});
    return mx::transpose(split, p.pattern == 1 ? std::vector<int>{1, 0, 2, 3} : std::vector<int>{2, 0, 1, 3});
}

// The batches back to [1, H, T·P, D].
mx::array unbatched(const mx::array& x, const SparseParams& p) {
    // Pattern 1 swaps two axes, so the same permutation undoes it; pattern 2 rotates three axes
    // and needs the separate inverse {1, 2, 0, 3}.
    const mx::array back = mx::transpose(x, p.pattern == 1 ? std::vector<int>{1, 0, 2, 3}
                                                            : std::vector<int>{1, 2, 0, 3});
    return mx::reshape(back, {1, x.shape(1), static_cast<int>(p.frames * p.perFrame), x.shape(3)});
}

}  // namespace

std::uint8_t sparseModeOf(const std::optional<std::string>& word) {
    if (!word) return 0;
    const std::pair<const char*, std::uint8_t> modes[] = {{"mix", 1}, {"spatial", 2}, {"temporal", 3}};
    // The comparison is exact, so "Mix" falls through to 0 and logs nothing.
    for (const auto& [name, mode] : modes)
        if (*word == name) {
            base::logging::info("[minimax-h3] sparse attention policy: {}", name);
            return mode;
        }
    return 0;
}

SparseParams sparseFor(std::uint8_t mode, int block, int depth, const PackedLayout& layout) {
    SparseParams p;
    p.frames = layout.latentFrames;
    // One row covers 2 × 2 latent cells, and each side is halved with integer division: 44 × 80
    // gives 22 · 40 = 880 rows a frame.
    p.perFrame = (layout.latentHeight / 2) * (layout.latentWidth / 2);
    // Takes the last segment as the generated video, so a layout that appends anything after it
    // would break the frame grouping.
    p.start = layout.segments.empty() ? 0 : layout.segments.back().start;
    switch (mode) {
        case 1: {
            // For depth 10 this selects blocks 2, 3, 4 and 7, with patterns 1, 2, 1 and 2; the
            // first two, the last two and blocks 5 and 6 stay dense.
            const bool sparse = block >= 2 && block + 2 < depth && block != depth / 2 && block != depth / 2 + 1;
            if (sparse) p.pattern = block % 2 == 0 ? 1 : 2;
            break;
        }
        case 2: p.pattern = 1; break;
        case 3: p.pattern = 2; break;
        default: break;
    }
    p.on = p.pattern != 0;
    return p;
}

base::Result<RopeTables> ropeTables(std::span<const double> positions, const mx::array& invFreq, mx::Dtype dtype) {
    return mx::capture([&] {
        const int rows = static_cast<int>(positions.size() / 3), f = invFreq.shape(0);
        std::vector<float> at(positions.begin(), positions.end());
        const mx::array pos = mx::reshape(mx::array(at.data(), {rows, 3}), {rows, 3, 1});
        const mx::array freq = mx::reshape(mx::astype(invFreq, mx::float32), {1, 1, f});
        // Broadcasting gives [rows, 3, F], flattened so that each row lists its three axes in
        // turn. The axis of size 1 lets one table serve all heads.
        const mx::array angles = mx::reshape(mx::multiply(pos, freq), {1, rows, 1, 3 * f});
        // Cosine and sine are taken in float32 and cast afterwards, because rounding large angles
        // to a narrower type first would distort the rotation.
        RopeTables t{mx::astype(mx::cos(angles), dtype), mx::astype(mx::sin(angles), dtype)};
        t.cos.eval();
        t.sin.eval();
        return t;
    });
}

mx::array sparseAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                          const SparseParams& p) {
    const int length = q.shape(2), start = static_cast<int>(p.start);
    // Prefix rows attend to the full k and v, video included; the sparsity applies to the video
    // rows alone.
    const mx::array prefixOut = mx::fast::scaled_dot_product_attention(rows4(q, 0, start), k, v, scale);
    const mx::array qs = batched(rows4(q, start, length), p);
    const mx::array ks = batched(rows4(k, start, length), p);
    const mx::array vs = batched(rows4(v, start, length), p);
    const mx::array own = mx::fast::scaled_dot_product_attention_shared(qs, ks, vs, rows4(k, 0, start),
                                                                        rows4(v, 0, start), scale);
    return mx::concatenate({prefixOut, unbatched(own, p)}, 2);
}

mx::array attnForward(const AttnW& w, const mx::array& x, const DitConfig& c, const std::optional<RopeTables>& rope,
                      std::uint8_t arm, const SparseParams& p) {
    const int length = x.shape(0), heads = c.heads, dh = c.headDim, width = c.attnWidth();
    const std::vector<mx::array> qkv = mx::split(w.qkv(x), 3, 1);
    // Splits a projection into heads and returns [1, heads, L, headDim]. The rotation sits inside
    // the norm branch, so v, passed without a norm, is not rotated either.
    const auto head = [&](const mx::array& part, const mx::array* norm) {
        mx::array h = mx::reshape(part, {1, length, heads, dh});
        if (norm) {
            h = mx::fast::rms_norm(h, *norm, c.qkNormEps);
            if (rope) {
                auto rotated = applyRopePub(h, rope->cos, rope->sin, 3 * c.ropeFreqsPerAxis, dh);
                // This function has no Result to return, so the error detail is rethrown as an
                // exception.
                if (!rotated) throw std::runtime_error(rotated.error().detail);
                h = std::move(*rotated);
            }
        }
        return mx::contiguous(mx::transpose(h, {0, 2, 1, 3}));
    };
    const mx::array q = head(qkv[0], &w.qNorm), k = head(qkv[1], &w.kNorm), v = head(qkv[2], nullptr);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    mx::array o;
    if (arm == 1) {
        // Since v already has the attention output's shape, the rest of the layer runs as usual; q
        // and k drop out of the lazy graph and are not computed.
        o = v;
    } else if (arm == 2) {
        // The factor is cast to q's dtype so that the product is not promoted to float32.
        o = mx::multiply(mx::add(mx::add(q, k), v), mx::astype(mx::array(0.33333334f), q.dtype()));
    } else if (p.on && (p.pattern == 1 || p.pattern == 2)) {
        o = sparseAttention(q, k, v, scale, p);
    } else {
        o = mx::fast::scaled_dot_product_attention(q, k, v, scale);
    }
    o = mx::reshape(mx::contiguous(mx::transpose(o, {0, 2, 1, 3})), {length, width});
    return w.out(o);
}

}  // namespace minimax_h3
