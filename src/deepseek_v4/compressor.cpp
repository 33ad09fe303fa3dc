/*
 * Host-side pooling of compressor rows, reached by two routes. compressStep projects the layer
 * input and either pushes the rows through pushCompChunk at once or queues the projection, which
 * processDeferredCompChunk later brings to the host and pushes the same way. Both end in pushRows,
 * which runs compressorPush for each position and uploads what the ring's output gained once per
 * chunk. The rings live in the decode state and are addressed by position modulo ratio, so a
 * layer's positions must arrive in order without gaps: a closing position pools whatever the slots
 * hold.
 */
#include "deepseek_v4/compressor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "base/error_names.h"
#include "base/switches.h"
#include "deepseek_v4/minifloat.h"
#include "deepseek_v4/try.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

// Pools the ring's window into out (D values): for every feature a softmax
// of its scores over the window's rows, weighting the rows' kv values. With
// overlap, rows r… of the ring give their second half of columns.
void poolWindow(const CompressorRing& ring, std::uint64_t ratio, std::size_t coff, std::size_t d,
                std::span<float> out) {
    const std::uint64_t rows = ratio * coff;
    for (std::size_t j = 0; j < d; ++j) {
        // With ratio 4 and coff 2, rows 0 to 3 (the earlier window) read column j and rows 4 to 7
        // (the current one) read column d + j, so a position offers different columns to each of
        // the two windows it joins.
        auto col = [&](std::uint64_t i) { return j + (coff == 2 && i >= ratio ? d : 0); };
        // Subtracting the largest score keeps exp in range: two scores of 1000 each weigh exp(0) =
        // 1 instead of overflowing. With a finite maximum, sum is at least 1 and the division is
        // defined. Rows still at their initial −∞ weigh 0, so the first overlapping window pools
        // just its own positions.
        double m = -std::numeric_limits<double>::infinity();
        for (std::uint64_t i = 0; i < rows; ++i) m = std::max(m, double{ring.score[i * ring.stride + col(i)]});
        double sum = 0, acc = 0;
        for (std::uint64_t i = 0; i < rows; ++i) {
            const double w = std::exp(ring.score[i * ring.stride + col(i)] - m);
            sum += w;
            acc += w * ring.kv[i * ring.stride + col(i)];
        }
        out[j] = static_cast<float>(acc / sum);
    }
}

// Moves the window just closed into the ring's first half.
void shiftOverlap(CompressorRing& ring, std::uint64_t ratio) {
    // Whole rows move, and their scores already carry the ape term, which is not added again. The
    // second half keeps its old values until the next ratio positions overwrite them.
    for (std::uint64_t i = 0; i < ratio; ++i) {
        std::copy_n(ring.kv.begin() + (ratio + i) * ring.stride, ring.stride, ring.kv.begin() + i * ring.stride);
        std::copy_n(ring.score.begin() + (ratio + i) * ring.stride, ring.stride,
                    ring.score.begin() + i * ring.stride);
    }
}

// Divides the row by its root mean square, with eps under the root, and applies the norm weights,
// taken as 1 when norm_host is empty. Then it rotates adjacent pairs of the last rope_dim values
// by row q of the table. The table must reach row q, and 2 × half must not exceed rope_dim, or the
// pairs would run past the row.
void normRotate(const PushShape& shape, const CompressorWeights& weights, std::span<float> row, std::uint64_t q,
                const FreqTable& table) {
    const std::size_t d = row.size();
    double ssq = 0;
    for (float v : row) ssq += double{v} * v;
    const float f = static_cast<float>(1.0 / std::sqrt(ssq / static_cast<double>(d) + shape.eps));
    for (std::size_t j = 0; j < d; ++j) {
        const float w = weights.norm_host.empty() ? 1.0f : weights.norm_host[j];
        row[j] = w * (row[j] * f);
    }
    const std::uint64_t half = table.half, tail = d - shape.rope_dim;
    for (std::uint64_t k = 0; k < half; ++k) {
        const float c = table.cos[q * half + k], s = table.sin[q * half + k];
        const float a = row[tail + 2 * k], b = row[tail + 2 * k + 1];
        row[tail + 2 * k] = a * c - b * s;
        row[tail + 2 * k + 1] = a * s + b * c;
    }
}

// Fast Walsh–Hadamard transform by butterflies of doubling width, scaled by 1/√d so the row keeps
// its length: [3, 1] becomes [4, 2] / √2. The size must be a power of two, otherwise row[i + h]
// reaches past the end.
void hadamardInPlace(std::span<float> row) {
    const std::size_t d = row.size();
    for (std::size_t h = 1; h < d; h *= 2)
        for (std::size_t s = 0; s < d; s += 2 * h)
            for (std::size_t i = s; i < s + h; ++i) {
                const float a = row[i], b = row[i + h];
                row[i] = a + b;
                row[i + h] = a - b;
            }
    const float inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    for (float& v : row) v *= inv;
}

// Appends the rows the ring's output gained since `before` to the buffer.
base::Result<void> uploadGrowth(const CompressorRing& ring, std::size_t before, std::size_t d, GpuRows& buffer) {
    const std::size_t grown = ring.output.size() - before;
    if (grown == 0) return {};
    const int n = static_cast<int>(grown / d);
    auto rows = mx::capture([&] { return mx::array(ring.output.data() + before, {n, static_cast<int>(d)}); });
    if (!rows) return std::unexpected(rows.error());
    return buffer.appendGpu(*rows, static_cast<std::uint64_t>(n));
}

// Where a chunk push records the ring after each of its rows: the armed
// anchors of the decode state (none when absent or disarmed), the layer and
// which of its rings is pushed.
struct AnchorTarget {
    DsparkAnchors* anchors = nullptr;
    std::size_t layer = 0;
    bool indexer = false;
};

AnchorTarget anchorTarget(DecodeState& state, std::size_t layer, bool indexer) {
    DsparkAnchors* anchors = state.anchors && state.anchors->armed ? &*state.anchors : nullptr;
    return {anchors, layer, indexer};
}

// The row is the index within the chunk, not the position. The copy is taken after the push, so
// for a closing row it holds the shifted ring, and the output length counts floats, not rows.
void recordAnchor(const AnchorTarget& target, std::uint64_t row, const CompressorRing& ring) {
    if (target.anchors == nullptr || row >= target.anchors->rows) return;
    CompressorSnapshot& entry = target.anchors->at(row, target.layer);
    if (target.indexer) {
        entry.index_kv.assign(ring.kv.begin(), ring.kv.end());
        entry.index_score.assign(ring.score.begin(), ring.score.end());
        entry.index_output = ring.output.size();
    } else {
        entry.main_kv.assign(ring.kv.begin(), ring.kv.end());
        entry.main_score.assign(ring.score.begin(), ring.score.end());
        entry.main_output = ring.output.size();
    }
}

base::Result<void> pushRows(const PushShape& shape, const CompressorWeights& weights, CompressorRing& ring,
                            GpuRows& buffer, const float* rows, std::uint64_t width, std::uint64_t offset,
                            std::uint64_t p0, std::uint64_t n, std::uint64_t ratio, const AnchorTarget& anchor,
                            const FreqTable& table) {
    const std::size_t before = ring.output.size();
    const std::uint64_t cd = ring.stride;
    for (std::uint64_t i = 0; i < n; ++i) {
        // One host row holds cd kv values followed by cd scores, starting at the compressor's
        // offset.
        const float* kv = rows + i * width + offset;
        DSV4_TRY(compressorPush(shape, weights, ring, kv, kv + cd, p0 + i, ratio, anchor.indexer, table));
        recordAnchor(anchor, i, ring);
    }
    return uploadGrowth(ring, before, weights.head_dim, buffer);
}

PushShape pushShape(const Dsv4Model& model) {
    return PushShape{model.config.rms_norm_eps, model.config.qk_rope_head_dim};
}

base::Result<void> pushLayerRows(Dsv4Model& model, DecodeState& state, std::size_t layer, const float* rows,
                                 std::uint64_t p0, std::uint64_t n, const FreqTable& table);

// Counts the windows complete before and after the step. At ratio 4, p0 = 2 with n = 1 gives 0 and
// 0, so none closes; p0 = 3 with n = 1 gives 0 and 1. The ratio must not be 0.
bool closesWindow(std::uint64_t p0, std::uint64_t n, std::uint64_t ratio) {
    return (p0 + n) / ratio != p0 / ratio;
}

}  // namespace

base::Result<mx::array> compInProj(const Dsv4Model& model, std::size_t layer, const mx::array& x) {
    return mx::capture([&] { return mx::matmul(mx::astype(x, mx::float32), model.layer_hosts[layer].comp_in); });
}

base::Result<void> compressorPush(const PushShape& shape, const CompressorWeights& weights, CompressorRing& ring,
                                  const float* kv, const float* score, std::uint64_t p, std::uint64_t ratio,
                                  bool indexer, const FreqTable& table) {
    const std::size_t e = ring.stride, d = weights.head_dim, coff = weights.coff;
    const std::uint64_t c = p % ratio;
    // New rows of an overlapping ring go to its second half: p = 5 at ratio 4 gives c = 1 and slot
    // 5. The ape row follows c, not the slot.
    const std::uint64_t slot = c + (coff == 2 ? ratio : 0);
    std::copy_n(kv, e, ring.kv.begin() + slot * e);
    for (std::size_t i = 0; i < e; ++i) ring.score[slot * e + i] = score[i] + weights.ape_host[c * e + i];
    if ((p + 1) % ratio != 0) return {};
    try {
        std::vector<float> row(d);
        poolWindow(ring, ratio, coff, d, row);
        // The shift has to follow the pooling, which still needs the earlier window in the first
        // half.
        if (coff == 2) shiftOverlap(ring, ratio);
        // The rotation uses the first position of the current window, even with overlap: p = 7 at
        // ratio 4 rotates at 4, although the pooling also covered positions 0 to 3.
        normRotate(shape, weights, row, p + 1 - ratio, table);
        if (indexer) {
            hadamardInPlace(row);
            simInPlace(row, kFp4);
        } else {
            // Rounding comes last, on the rotated values; the main compressor leaves its rotary
            // tail unrounded, while the indexer rounds the whole row.
            simInPlace(std::span(row).first(d - shape.rope_dim), kFp8);
        }
        ring.output.insert(ring.output.end(), row.begin(), row.end());
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "a compressed row");
    }
    return {};
}

std::uint64_t& compressionNanos() {
    static std::uint64_t nanos = 0;
    return nanos;
}

base::Result<void> pushCompChunk(Dsv4Model& model, DecodeState& state, std::size_t layer, const float* rows,
                                 std::uint64_t p0, std::uint64_t n, const FreqTable& table) {
    if (!base::switches().dsv4_trace) return pushLayerRows(model, state, layer, rows, p0, n, table);
    const auto start = std::chrono::steady_clock::now();
    // The result is held until the clock is read, so failed pushes are counted too.
    auto pushed = pushLayerRows(model, state, layer, rows, p0, n, table);
    compressionNanos() += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return pushed;
}

namespace {

base::Result<void> pushLayerRows(Dsv4Model& model, DecodeState& state, std::size_t layer, const float* rows,
                                 std::uint64_t p0, std::uint64_t n, const FreqTable& table) {
    const Dsv4LayerHost& host = model.layer_hosts[layer];
    LayerDecodeState& ls = state.layers[layer];
    const PushShape shape = pushShape(model);
    // The main compressor takes the first 2 × cd_main columns (kv, then scores) and the indexer
    // the ones after them. The layer must have a main ring, so its ratio cannot be 0.
    const std::uint64_t width = host.comp_in_width, cd_main = ls.main_ring->stride;
    DSV4_TRY(pushRows(shape, *host.comp, *ls.main_ring, ls.compressed, rows, width, 0, p0, n,
                      model.globals.blocks[layer].compress_ratio, anchorTarget(state, layer, false), table));
    if (!ls.index_ring) return {};
    return pushRows(shape, *host.index_comp, *ls.index_ring, ls.indexer, rows, width, 2 * cd_main, p0, n, 4,
                    anchorTarget(state, layer, true), table);
}

}  // namespace

base::Result<void> processDeferredCompChunk(Dsv4Model& model, DecodeState& state,
                                            const std::vector<DeferredCompRow>& rows, std::uint64_t p0,
                                            std::uint64_t n, const FreqTable& table) {
    if (rows.empty()) return {};
    const auto start = std::chrono::steady_clock::now();
    std::vector<mx::array> arrays;
    for (const DeferredCompRow& row : rows) arrays.push_back(row.projection);
    // One evaluation covers the projections of all queued layers before any is read on the host.
    DSV4_TRY(mx::capture([&] { mx::eval(arrays); }));
    for (const DeferredCompRow& row : rows) {
        HostArena scratch;
        const std::size_t count = model.layer_hosts[row.layer].comp_in_width * n;
        std::span<float> host;
        DSV4_ASSIGN(host, toHostF32(scratch, row.projection, count));
        // Every entry is pushed at the same p0 and n, so the list must come from a single chunk. A
        // failure stops here with the earlier entries already in their rings.
        DSV4_TRY(pushCompChunk(model, state, row.layer, host.data(), p0, n, table));
    }
    if (model.dspark_profile.profiling)
        model.dspark_profile.chunk_comp_ns += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return {};
}

base::Result<void> compressStep(Dsv4Model& model, DecodeState& state, std::size_t layer, const mx::array& x,
                                std::uint64_t p0, std::uint64_t n, const FreqTable& table,
                                std::vector<DeferredCompRow>& deferred) {
    mx::array projection;
    DSV4_ASSIGN(projection, compInProj(model, layer, x));
    const LayerDecodeState& ls = state.layers[layer];
    const bool main_done = closesWindow(p0, n, model.globals.blocks[layer].compress_ratio);
    const bool index_done = ls.index_ring && closesWindow(p0, n, 4);
    // A step that closes no window adds no compressed row, so its push can wait. At ratio 4,
    // single steps at positions 0 to 2 may be queued while position 3 pushes at once. Queued rows
    // must reach the ring before that closing push, or it pools stale slots.
    if (!main_done && !index_done && base::switches().dsv4_comp_defer) {
        try {
            deferred.push_back(DeferredCompRow{layer, projection});
        } catch (const std::bad_alloc&) {
            return base::fail(base::errors::kOutOfMemory, "the deferred compressor rows");
        }
        return {};
    }
    HostArena scratch;
    std::span<float> host;
    DSV4_ASSIGN(host, toHostF32(scratch, projection, model.layer_hosts[layer].comp_in_width * n));
    return pushCompChunk(model, state, layer, host.data(), p0, n, table);
}

}  // namespace deepseek_v4
