#pragma once
// The KV compressor of a DeepSeek-V4 layer with compress ratio r: every
// window of r positions is pooled into one row (a per-feature softmax of the
// gate scores over the window's kv values), RMS-normalised, rotated at the
// window's first position and put through the minifloat round trip. Ratio-4
// layers pool overlapping windows of 2r positions and carry a second
// compressor, the indexer's, whose rows are Hadamard-rotated and rounded to
// E2M1. Pooling runs on the host over the layer's rings; the finished rows
// are appended to the layer's row buffers.
//
//   auto proj = deepseek_v4::compInProj(model, layer, x);           // [n, CIN_W]
//   deepseek_v4::pushCompChunk(model, state, layer, host_rows, p0, n, table);
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// A step's or chunk's compressor projection [n, CIN_W] whose host push was
// put off until the step's attention is built.
struct DeferredCompRow {
    std::uint64_t layer = 0;
    mx::array projection;
};

// The numbers a host push needs besides the compressor's weights.
struct PushShape {
    float eps = 1e-6f;
    std::uint64_t rope_dim = 0;
};

// The fused projection of the layer's normalised input x [n, hidden]: the
// main compressor's kv and score columns, then the indexer's. Errors:
// MlxError.
base::Result<mx::array> compInProj(const Dsv4Model& model, std::size_t layer, const mx::array& x);

// Records position p (kv and score rows of coff × D values) and, when p
// closes a window, appends the window's finished D values to ring.output.
// Errors: OutOfMemory.
base::Result<void> compressorPush(const PushShape& shape, const CompressorWeights& weights, CompressorRing& ring,
                                  const float* kv, const float* score, std::uint64_t p, std::uint64_t ratio,
                                  bool indexer, const FreqTable& table);

// Pushes n host rows of CIN_W values (positions p0…) into the layer's rings
// and appends the rows they finish to its compressed and indexer buffers.
// With the state's anchors armed, the rings after row i (i below the
// table's rows) are recorded in entry (i, layer).
// Errors: OutOfMemory, MlxError.
base::Result<void> pushCompChunk(Dsv4Model& model, DecodeState& state, std::size_t layer, const float* rows,
                                 std::uint64_t p0, std::uint64_t n, const FreqTable& table);

// Evaluates the deferred projections of a chunk of n positions from p0 and
// pushes them in list order. Errors: MlxError, NoData, OutOfMemory.
base::Result<void> processDeferredCompChunk(Dsv4Model& model, DecodeState& state,
                                            const std::vector<DeferredCompRow>& rows, std::uint64_t p0,
                                            std::uint64_t n, const FreqTable& table);

// The compressor part of an attention step over x [n, hidden] at positions
// p0…: when the step closes a window of either compressor (or deferral is
// off) the rows are pushed at once, so the attention of the step reads them;
// otherwise the projection joins `deferred`. Errors: those of the pushes.
base::Result<void> compressStep(Dsv4Model& model, DecodeState& state, std::size_t layer, const mx::array& x,
                                std::uint64_t p0, std::uint64_t n, const FreqTable& table,
                                std::vector<DeferredCompRow>& deferred);

// Nanoseconds the host pushes took since the last reset, counted while
// VANTOR_DSV4_TRACE is on (the driver's trace lines report it).
std::uint64_t& compressionNanos();

}  // namespace deepseek_v4
