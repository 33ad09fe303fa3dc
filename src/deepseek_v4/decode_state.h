#pragma once
// The state one DeepSeek-V4 sequence keeps (each sequence has its own; the
// model record holds one for its own warm-up sequence): each layer's KV rows, compressed rows and indexer rows, the host
// compressor rings of compressed layers, the compressor rows that lazy
// decode steps have not pushed yet, and the draft stages' view of the main
// KV. A new sequence replaces it; everything it holds is its own.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/rotary.h"
#include "models/model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// A ring of projected compressor rows and their gate scores.
struct CompressorRing {
    std::vector<float> kv;     // rows × stride, zero at creation
    std::vector<float> score;  // rows × stride, −∞ at creation
    std::vector<float> output; // compressed rows made on the host
    std::uint64_t rows = 0;    // ratio, 2 × ratio at ratio 4, 8 for the indexer
    std::uint64_t stride = 0;  // head_dim, 2 × head_dim at ratio 4, 2 × index_head_dim for the indexer
};

struct LayerDecodeState {
    GpuRows raw, compressed, indexer;        // widths head_dim, head_dim, index_head_dim
    std::optional<CompressorRing> main_ring;  // ratio not 0
    std::optional<CompressorRing> index_ring; // ratio 4
};

// A compressor projection row of one position that a lazy decode step left
// on the array side.
struct PendingCompRow {
    std::uint64_t layer = 0;
    mx::array row;
    std::uint64_t position = 0;
};

// The main model's KV as each draft stage sees it, and the captured
// target-layer states of the last absorbed position.
struct DsparkMainKv {
    std::vector<GpuRows> stages;  // width head_dim each
    mx::array last_hidden;
    bool last_hidden_present = false;
};

// The rings of one layer after one row of a verification chunk was pushed:
// the ring contents and the length of its host output.
struct CompressorSnapshot {
    std::vector<float> main_kv, main_score;
    std::uint64_t main_output = 0;
    std::vector<float> index_kv, index_score;
    std::uint64_t index_output = 0;
};

// One CompressorSnapshot per chunk row and layer, entry (i, l) at i × stride
// + l. Only an armed table receives snapshots.
struct DsparkAnchors {
    std::vector<CompressorSnapshot> entries;
    std::uint64_t rows = 0;
    std::uint64_t stride = 0;  // the layer count
    bool armed = false;

    CompressorSnapshot& at(std::uint64_t row, std::uint64_t layer) { return entries[row * stride + layer]; }
};

// A ring's contents and output length at a snapshot.
struct RingCopy {
    std::vector<float> kv, score;
    std::uint64_t output = 0;
};

struct LayerSnapshot {
    std::uint64_t raw = 0, compressed = 0, indexer = 0;  // row counts
    std::optional<RingCopy> main_ring, index_ring;
};

// The decode state before a speculative round: the position, every layer's
// row counts and rings, and the row counts of the stage buffers.
struct Dsv4Snapshot {
    std::uint64_t position = 0;
    std::vector<LayerSnapshot> layers;
    std::vector<std::uint64_t> stage_rows;
};

struct DecodeState {
    std::vector<LayerDecodeState> layers;  // one per transformer layer
    std::uint64_t position = 0;            // tokens absorbed
    std::optional<DsparkMainKv> main_kv;   // with enabled draft stages
    std::optional<DsparkAnchors> anchors;  // made by the first speculative round
    std::vector<PendingCompRow> pending;
};

// A fresh state for a new sequence: empty row buffers and rings for every
// layer by its compress ratio, and a DsparkMainKv of n_stages buffers when
// n_stages is not 0. Errors: OutOfMemory.
base::Result<DecodeState> newDecodeState(const model::ModelConfig& config, std::uint32_t n_stages);

}  // namespace deepseek_v4
