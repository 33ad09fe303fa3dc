/*
 * Picks the vocabulary row whose base logit plus low-rank bias is largest, and expands single
 * tensor rows to floats. The pooled path quantizes the embedding once, shares it through a job
 * record on the caller's stack, lets workers leave chunk winners there, and merges them after the
 * pool call. The plain path writes the biases to a buffer, then scans serially and changes the
 * caller's logits.
 */
#include "keel/cpu/keel_dspark_markov.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Also the stride between blocks in the mapped file, so the struct must match the stored layout
// byte for byte.
constexpr u64 kQ8_0BlockBytes = sizeof(block_q8_0);
// Ranks up to this quantize into the call's own frame.
constexpr u64 kFrameRank = 1024;
constexpr u64 kFrameBlocks = kFrameRank / QK8_0;
// Rows whose dots one step of a chunk takes before their scores.
constexpr u64 kTileRows = 64;

// Rounds up, so a partial last block counts whole: 100 values take (100 + 31) / 32 = 4 blocks.
u64 blocksOf(u64 values) { return (values + QK8_0 - 1) / QK8_0; }

bool isMatrix(const keel_tensor* t) { return t != nullptr && t->n_dims == 2; }

void q8_0RowToF32(float* out, const std::uint8_t* row, u64 n) {
    for (u64 b = 0; b < blocksOf(n); ++b) {
        block_q8_0 block;
        // Copying the block out avoids assuming that the mapped bytes are aligned for the struct.
        std::memcpy(&block, row + b * kQ8_0BlockBytes, sizeof block);
        const float d = keel_fp16_to_fp32(block.d);
        // The last block may be partly used: with n = 100, block 3 yields 100 - 96 = 4 values, so
        // nothing is written past out[n - 1].
        const u64 count = n - b * QK8_0 < QK8_0 ? n - b * QK8_0 : QK8_0;
        for (u64 k = 0; k < count; ++k) out[b * QK8_0 + k] = d * static_cast<float>(block.qs[k]);
    }
}

}  // namespace

bool dspark_dense_row_to_f32(float* destination, const keel_model* map, const keel_tensor* tensor, u32 row) {
    if (destination == nullptr || map == nullptr || !isMatrix(tensor) || row >= tensor->dims[1]) return false;
    const u64 n = tensor->dims[0];
    const std::uint8_t* data = map->base + tensor->offset;
    switch (tensor->type) {
        case KEEL_TYPE_F32: std::memcpy(destination, data + u64{row} * n * 4, n * 4); return true;
        case KEEL_TYPE_F16: {
            const std::uint8_t* at = data + u64{row} * n * 2;
            for (u64 i = 0; i < n; ++i) {
                std::uint16_t h;
                std::memcpy(&h, at + 2 * i, 2);
                destination[i] = keel_fp16_to_fp32(h);
            }
            return true;
        }
        // Rows start on block boundaries, so the stride is whole blocks: at n = 100, row 2 begins
        // 8 blocks in, not at value 200.
        case KEEL_TYPE_Q8_0: q8_0RowToF32(destination, data + u64{row} * blocksOf(n) * kQ8_0BlockBytes, n); return true;
        default: return false;
    }
}

void dspark_markov_q8_0_argmax_worker(void* context, u64 start, u64 end) {
    auto* job = static_cast<dspark_markov_job*>(context);
    // Recovers the chunk's index from its first row: with chunk_rows 125, a start of 250 gives
    // slot 2.
    u64 slot = job->chunk_rows == 0 ? 0 : start / job->chunk_rows;
    if (slot >= dspark_markov_job::max_slots) slot = dspark_markov_job::max_slots - 1;
    // If no score beats this, the slot keeps -FLT_MAX and the merge's strict comparison passes
    // over it.
    float best = -FLT_MAX;
    u64 index = start;
    const u64 row_bytes = job->blocks * kQ8_0BlockBytes;
    float dots[kTileRows];
    for (u64 first = start; first < end; first += kTileRows) {
        // The last step takes what is left: a chunk of 125 rows runs as 64 and then 61.
        const u64 rows = end - first < kTileRows ? end - first : kTileRows;
        dot_q8_0_rows(reinterpret_cast<const block_q8_0*>(job->weight_rows + first * row_bytes), rows, job->embedding_values,
                      job->embedding_scales, job->rank, job->blocks, dots);
        for (u64 i = 0; i < rows; ++i) {
            const float score = job->logits[first + i] + dots[i];
            // A NaN score compares false and leaves both alone.
            if (score > best) {
                best = score;
                index = first + i;
            }
        }
    }
    job->result_index[slot] = static_cast<u32>(index);
    job->result_value[slot] = best;
}

bool dspark_markov_q8_0_argmax(u32* out, const keel_model* map, const keel_tensor* markov_w2, const float* embedding,
                               const float* logits) {
    if (out == nullptr || map == nullptr || embedding == nullptr || logits == nullptr || !isMatrix(markov_w2) ||
        markov_w2->type != KEEL_TYPE_Q8_0)
        return false;
    const u64 rank = markov_w2->dims[0], vocab = markov_w2->dims[1];
    // The upper bound on vocab lets the workers narrow a row index to 32 bits without loss.
    if (vocab == 0 || vocab >= (u64{1} << 32) || rank == 0) return false;

    const u64 blocks = blocksOf(rank);
    std::int8_t frame_values[kFrameRank];
    float frame_scales[kFrameBlocks];
    std::int8_t* values = frame_values;
    float* scales = frame_scales;
    if (rank > kFrameRank) {
        // Sized in whole blocks, not rank, to hold the padded last block: rank 1100 needs 35
        // blocks, or 1120 values.
        values = static_cast<std::int8_t*>(xmalloc(blocks * QK8_0));
        scales = static_cast<float*>(xmalloc(blocks * sizeof(float)));
    }
    keel_quantize_row_q8_0(embedding, values, scales, rank);

    const u64 threads = keel_threads_size();
    dspark_markov_job job{};
    job.weight_rows = map->base + markov_w2->offset;
    job.embedding_values = values;
    job.embedding_scales = scales;
    job.logits = logits;
    job.rank = rank;
    job.blocks = blocks;
    // Rounded up so that threads chunks cover the vocabulary: 1000 rows over 7 threads give 143,
    // with 142 in the last. The worker divides by this same value to find its slot, so it must
    // agree with how the pool splits the rows.
    job.chunk_rows = (vocab + threads - 1) / threads;
    // Slots that no chunk fills must lose the merge, hence the lowest finite value before the pool
    // starts.
    for (u32 i = 0; i < dspark_markov_job::max_slots; ++i) {
        job.result_index[i] = 0;
        job.result_value[i] = -FLT_MAX;
    }
    keel_parallel_for_min_rows(vocab, dspark_markov_q8_0_argmax_worker, &job, keel_parallel_min_rows);

    // Chunks lie in increasing row order: an equal score later never replaces.
    float best = -FLT_MAX;
    u32 result = 0;
    const u64 slots = threads < dspark_markov_job::max_slots ? threads : dspark_markov_job::max_slots;
    // Stops at the first slot whose rows would start past the end: 5 rows over 4 threads make
    // chunks of 2, so slots 0 to 2 are read.
    for (u64 i = 0; i < slots && i * job.chunk_rows < vocab; ++i) {
        if (job.result_value[i] > best) {
            best = job.result_value[i];
            result = job.result_index[i];
        }
    }
    // Both buffers move to the heap together, so one pointer test decides for the pair.
    if (values != frame_values) {
        std::free(values);
        std::free(scales);
    }
    *out = result;
    return true;
}

bool dspark_markov_biased_argmax(u32* out, const keel_model* map, const keel_tensor* markov_w2, const float* embedding,
                                 float* logits, float* scratch) {
    if (out == nullptr || map == nullptr || embedding == nullptr || logits == nullptr || scratch == nullptr ||
        !isMatrix(markov_w2) || markov_w2->dims[1] == 0)
        return false;
    const u64 vocab = markov_w2->dims[1];
    matvec_any(scratch, map, markov_w2, embedding);
    float best = -FLT_MAX;
    u32 result = 0;
    for (u64 v = 0; v < vocab; ++v) {
        // The sums stay in logits after the call, so a second call on the same array would add the
        // bias twice.
        logits[v] += scratch[v];
        if (logits[v] > best) {
            best = logits[v];
            result = static_cast<u32>(v);
        }
    }
    *out = result;
    return true;
}
