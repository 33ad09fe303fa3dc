#pragma once
// The two batched kernels of the prefill attention stage. The attention
// worker takes one position and a group of up to 16 heads per task row: the
// position's query against the K/V rows of its sliding window (itself and up
// to window - 1 earlier rows), the compressed rows visible to it (filtered
// by its indexer mask where it has one) and the head's sink logit, which
// adds to the softmax denominator only. The group's heads run side by side
// in vector lanes, each lane taking the one-token head's float steps in its
// order, so every head has the one-token head's bits over the same rows on
// every instruction-set form. The grouped output projection quantizes each
// position's 8 head groups once and reads the 8,192 rows of attn_output_a
// once for all positions of a pass (keel_batch_pass_tokens of them), then
// runs the dense attn_output_b product; it gives the one-token projection's
// bits. Every fault ends the process.
#include <cstdint>

#include "keel/keel_engine.h"

struct attention_prefix_batch_task {
    float* out;  // n x n_head x head_dim; row (t, h) at (t n_head + h) head_dim
    const keel_engine* engine;
    const keel_layer_weights* layer;  // attn_sinks: n_head f32 sink logits
    const float* q;                   // as out, normalised and rotated
    const float* kv;                  // head_dim each; position t's own row is row before + t
    const float* comp;                // compressed rows (any valid pointer when none)
    const std::uint32_t* visible;     // n counts of visible compressed rows, or null
    const std::uint8_t* has_mask;     // n flags, or null
    const std::uint8_t* mask_bits;    // n rows of mask_row_bytes; bit i % 8 of byte i / 8 = row i allowed
    std::uint64_t mask_row_bytes;
    std::uint32_t n;
    std::uint32_t window;  // the layer's raw_cap
    std::uint32_t before;  // rows of earlier positions ahead of position 0's row in kv
};

// The task rows of n positions.
std::uint64_t attention_prefix_batch_rows(std::uint32_t n);

// Pool worker over task rows [start, end) of attention_prefix_batch_rows.
void layer_attention_prefix_batch_worker(void* task, std::uint64_t start, std::uint64_t end);
// out (n x n_embd) = attn_output_b (attn_output_a grouped (att)) for att of
// n x n_head x head_dim values.
void layer_grouped_out_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                             const float* att, std::uint32_t n);
