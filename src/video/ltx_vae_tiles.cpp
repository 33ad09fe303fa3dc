// The tiled video decoder: spatial halves cross-faded over 256 pixels and
// temporal chunks cross-faded over 24 frames, each piece evaluated and the
// buffer cache cleared before the next, so that only one piece's
// activations are resident at a time.
#include <optional>
#include <vector>

#include "base/logger.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_vae_decoder.h"

namespace ltx_video {
namespace {

using transformer::orFail;

constexpr int kPixelsPerLatent = 32;
// The same axis numbers index the latent and the decoded video, so slicing and joining both rely
// on the decoder keeping this axis order.
constexpr int kFrameAxis = 2, kRowAxis = 3, kColumnAxis = 4;

// Cuts [start, stop) along one axis and keeps the others whole. The result is a lazy slice, so
// callers wrap it in mx::contiguous when it must not hold on to the larger array.
mx::array piece(const mx::array& x, int axis, int start, int stop) {
    mx::Shape begin(x.ndim(), 0), end = x.shape();
    begin[axis] = start;
    end[axis] = stop;
    return mx::slice(x, begin, end);
}

mx::array fade(const mx::array& a, const mx::array& b, int axis) {
    const int n = a.shape(axis);
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) w[k] = 1.0f - static_cast<float>(k + 1) / static_cast<float>(n + 1);
    mx::Shape shape(a.ndim(), 1);
    shape[axis] = n;
    const mx::array w32(w, shape);
    const mx::array wa = mx::astype(w32, a.dtype());
    // The complement is taken in float32 before the cast, so a low-precision dtype rounds each
    // weight just once.
    const mx::array wb = mx::astype(mx::subtract(mx::array(1.0f), w32), a.dtype());
    return mx::astype(mx::add(mx::multiply(a, wa), mx::multiply(b, wb)), a.dtype());
}

// Evaluation comes first because the graph's intermediate buffers are released by it; clearing the
// cache earlier would leave them held.
mx::array settled(mx::array x) {
    mx::eval(x);
    mx::clear_cache();
    return x;
}

// Two halves along latent axis `axis` (3 rows, 4 columns) decoded by `half`
// and joined across 256 cross-faded pixels.
template <class Decode>
mx::array halves(const mx::array& latent, int axis, const std::vector<FrameRange>& parts, Decode&& half) {
    // The first half is fully evaluated before the second is built, which keeps the two decodes
    // from being resident together. A failed decode leaves through orFail as an exception, so
    // callers run this inside transformer::guarded.
    const mx::array first = settled(orFail(half(mx::contiguous(piece(latent, axis, parts[0].first, parts[0].end)))));
    const mx::array second = settled(orFail(half(mx::contiguous(piece(latent, axis, parts[1].first, parts[1].end)))));
    // With 40 latent rows the parts are [0, 24) and [16, 40), each decoded to 768 pixels. The join
    // is 512 + 256 faded + 512 = 1280, which is 40 × 32.
    const int overlap = kSpatialOverlap * kPixelsPerLatent, p1 = first.shape(axis);
    mx::array joined = mx::contiguous(mx::concatenate(
        {piece(first, axis, 0, p1 - overlap),
         fade(piece(first, axis, p1 - overlap, p1), piece(second, axis, 0, overlap), axis),
         piece(second, axis, overlap, second.shape(axis))},
        axis));
    return settled(joined);
}

// Frames kept of a chunk of `length` latent frames (decoded 8L − 7): the
// first keeps [0, 8L − 31), a middle one [25, 8L − 31), the last [25, 8L − 7).
FrameRange keptFrames(int length, bool first, bool last) {
    const int decoded = 8 * length - 7;
    return {first ? 0 : kFadeFrames + 1, last ? decoded : decoded - kFadeFrames};
}

}  // namespace

// Splits at i · frames / n, multiplying before dividing so that rounding spreads over the chunks,
// and widens each inner edge by kChunkOverlap on both sides.
std::vector<FrameRange> temporalChunks(int frames) {
    if (frames < kTileFrames) return {{0, frames}};
    const int n = (frames + kChunkFrames - 1) / kChunkFrames;
    std::vector<FrameRange> chunks;
    for (int i = 0; i < n; ++i) {
        const int first = i == 0 ? 0 : i * frames / n - kChunkOverlap;
        const int end = i == n - 1 ? frames : (i + 1) * frames / n + kChunkOverlap;
        const FrameRange kept = keptFrames(end - first, i == 0, i == n - 1);
        // A chunk with nothing left between its fades makes the whole split fall back to one
        // range. A middle chunk of 7 latent frames would keep [25, 25), while one of 8 keeps 8
        // frames.
        if (kept.end - kept.first < 1) return {{0, frames}};
        chunks.push_back({first, end});
    }
    return chunks;
}

// Both cuts are measured from n / 2, so an odd n lengthens the second half and leaves the overlap
// unchanged. A single range tells the caller not to tile this axis.
std::vector<FrameRange> spatialHalves(int n, int threshold) {
    if (n < threshold) return {{0, n}};
    return {{0, n / 2 + kSpatialOverlap / 2}, {n / 2 - kSpatialOverlap / 2, n}};
}

base::Result<mx::array> crossFade(const mx::array& a, const mx::array& b, int axis) {
    return mx::capture([&] { return fade(a, b, axis); });
}

base::Result<mx::array> vaeDecodeTiledH(const Component& weights, const mx::array& latent) {
    const std::vector<FrameRange> parts = spatialHalves(latent.shape(kRowAxis), kTileRows);
    if (parts.size() == 1) return vaeDecode(weights, latent);
    return transformer::guarded([&] {
        return halves(latent, kRowAxis, parts, [&](const mx::array& x) { return vaeDecode(weights, x); });
    });
}

// Splits columns first and hands each half to the row splitter, so a latent large in both
// directions is decoded as four quarters.
base::Result<mx::array> vaeDecodeTiledW(const Component& weights, const mx::array& latent) {
    const std::vector<FrameRange> parts = spatialHalves(latent.shape(kColumnAxis), kTileColumns);
    if (parts.size() == 1) return vaeDecodeTiledH(weights, latent);
    return transformer::guarded([&] {
        return halves(latent, kColumnAxis, parts, [&](const mx::array& x) { return vaeDecodeTiledH(weights, x); });
    });
}

base::Result<mx::array> vaeDecodeTiledF(const Component& weights, const mx::array& latent) {
    const std::vector<FrameRange> chunks = temporalChunks(latent.shape(kFrameAxis));
    if (chunks.size() == 1) return vaeDecodeTiledW(weights, latent);
    return transformer::guarded([&] {
        std::vector<mx::array> pieces;
        std::optional<mx::array> tail;  // the previous chunk's last 24 frames
        const int n = static_cast<int>(chunks.size());
        for (int i = 0; i < n; ++i) {
            const FrameRange& c = chunks[i];
            // The lambda's scope drops the copied latent slice before the cache is cleared.
            mx::array video = [&] {
                const mx::array slice = mx::contiguous(piece(latent, kFrameAxis, c.first, c.end));
                return orFail(vaeDecodeTiledW(weights, slice));
            }();
            mx::clear_cache();
            base::logging::info("[ltx][vae] temporal chunk {}/{} (latent frames {}..{}) decoded — running peak {:.2f} GB",
                                i + 1, n, c.first, c.end,
                                static_cast<double>(mx::get_peak_memory()) / static_cast<double>(1ull << 30));
            // Frame 0 is skipped because a chunk's first latent frame decodes to one frame and
            // each later one to eight. Frames 1 to 24 therefore belong to its latent frames 1 to
            // 3, which match the previous chunk's last three when neighbours share four latent
            // frames. This must run before `tail` is replaced below.
            if (tail) pieces.push_back(settled(mx::contiguous(fade(*tail, piece(video, kFrameAxis, 1, 1 + kFadeFrames), kFrameAxis))));
            const FrameRange kept = keptFrames(c.end - c.first, i == 0, i == n - 1);
            pieces.push_back(settled(mx::contiguous(piece(video, kFrameAxis, kept.first, kept.end))));
            // The contiguous copy lets the chunk's full video be freed; a plain slice would keep
            // its whole buffer alive into the next decode.
            if (i < n - 1) tail = settled(mx::contiguous(piece(video, kFrameAxis, kept.end, kept.end + kFadeFrames)));
        }
        return settled(mx::contiguous(mx::concatenate(pieces, kFrameAxis)));
    });
}

}  // namespace ltx_video
