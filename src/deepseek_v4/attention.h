#pragma once
// Compressed sparse attention of a DeepSeek-V4 block over n tokens at
// positions p0…: low-rank queries with rotated tails, one shared KV row per
// position (E4M3-rounded outside its rotary tail) appended to the layer's
// raw rows, the layer's compressor step, then every head attends a sliding
// window of raw rows plus compressed rows (all of them at ratios other than
// 0 and 4, those the indexer picks at ratio 4) with a learned per-head sink
// in the softmax, and the grouped low-rank output projection.
//
//   auto out = deepseek_v4::attentionBatch(model, state, layer, x_normed, p0, rows, table, deferred);
#include <cstdint>
#include <vector>

#include <optional>

#include "base/error.h"
#include "deepseek_v4/compressor.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// Cosine and sine rows [n, rope_dim / 2] of the step's positions.
struct RotaryRows {
    mx::array cos, sin;
};

// The normalised query latent qa [n, q_lora_rank] of x [n, hidden] (float32,
// or bfloat16 as the product takes it) and the queries q [n, H, head_dim]
// (RMS-normalised per head, tails rotated at the rows' positions). Errors:
// MlxError.
struct QueryRows {
    mx::array qa, q;
};
base::Result<QueryRows> queryRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                  const RotaryRows& rows);

// The shared KV row of each token of x [n, hidden] (float32, or bfloat16 as
// the product takes it), [n, head_dim]: RMS norm, tail rotated at the row's
// position, E4M3 outside the tail. Errors: MlxError.
base::Result<mx::array> kvRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                               const RotaryRows& rows);

// queryRows and kvRows of one x: one product where the block's host holds
// wq_a and wkv stacked.
struct QueryKvRows {
    QueryRows query;
    mx::array kv;
};
base::Result<QueryKvRows> queryAndKvRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                         const RotaryRows& rows);

// The attention output o [n, H, head_dim] through the grouped wo_a and
// wo_b: [n, hidden]. Errors: MlxError.
base::Result<mx::array> outputProjection(const Dsv4Model& model, std::size_t layer, const mx::array& o);

// The sink softmax: scores [n, H, T] (already scaled and masked) with one
// extra column per head, sink [H, 1], in the normalisation; the
// probabilities of the T keys. Errors: MlxError.
base::Result<mx::array> sinkSoftmax(const mx::array& scores, const mx::array& sink);

// The compressed keys and their additive bias a chunk's queries see: the
// keys themselves [n, k, D], or rows [R, D] and the index [n, k] of each
// query's keys among them (the attention kernel reads them in place, with
// no gathered copy; every index below R).
struct CompressedKeys {
    mx::array keys;  // [n, k, D], or [R, D] with an index
    mx::array bias;  // [n, 1, k]
    mx::array index{};  // empty, or [n, k] integers
};

// Attention of the queries q [n, H, D] over keys that are also the values:
// the window keys and, when present, the compressed ones (k keys a query
// each, with their bias), and the sink [H, 1] in the softmax: scale × q·k + bias,
// the sink softmax over both sets and the sink, then the weighted sum of
// the keys; [n, H, D] as one registered kernel, each query and head summed
// on one thread. Errors: MlxError.
base::Result<mx::array> sinkAttention(const mx::array& q, const CompressedKeys& window,
                                      const std::optional<CompressedKeys>& compressed, const mx::array& sink,
                                      float scale);
// The indexer's scores of S rows for n queries, as one registered kernel:
// for index queries q [n, I, d], indexer rows [R, d] (the first S scored),
// head weights [n, I] and bias [n, S], score[i, j] = the sum over heads h in
// order of max(q[i, h] · row j, 0) × weights[i, h] (float32, from 0), plus
// bias[i, j]; the same bits on any thread count. Errors: MlxError.
base::Result<mx::array> indexScores(const mx::array& q, const mx::array& rows, const mx::array& weights,
                                    const mx::array& bias);

// The indexer's choice for the chunk's queries at ratio 4: at most
// index_topk rows each, among the windows that closed at or before the
// query; nothing when no row is scored yet. qa is the normalised query
// latent [n, q_lora_rank], x the layer input [n, hidden].
base::Result<std::optional<CompressedKeys>> indexerKeys(const Dsv4Model& model, const LayerDecodeState& ls,
                                                        std::size_t layer, const mx::array& x, const mx::array& qa,
                                                        std::uint64_t p0, const RotaryRows& rows);

// The attention sub-layer output [n, hidden] of x [n, hidden] (the layer's
// normalised input). Errors: MlxError, OutOfMemory, NoData.
base::Result<mx::array> attentionBatch(Dsv4Model& model, DecodeState& state, std::size_t layer,
                                       const mx::array& x, std::uint64_t p0, const RotaryRows& rows,
                                       const FreqTable& table, std::vector<DeferredCompRow>& deferred);

}  // namespace deepseek_v4
