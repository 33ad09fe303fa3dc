#pragma once
// Two services the layer-major prefill calls after each layer's command
// batch has completed: the power limit, which sleeps the inference thread
// so the GPU is busy for roughly the graph's power percentage of the time,
// and the activation statistics (an importance matrix for quantisation),
// which add a layer batch's squared FFN inputs and routed intermediate
// activations to a caller's collector, per (layer, selected expert).
#include <cstdint>
#include <vector>

struct keel_gpu_graph;

// Expert slots a collector keeps per layer (the largest expert count of the
// supported models).
inline constexpr std::uint32_t keel_imatrix_expert_slots = 384;

// Sized by its creator for the model; the staging holds one batch.
struct keel_imatrix_collector {
    std::uint32_t capacity;  // largest batch (tokens) it takes
    std::uint32_t n_embd, n_used, n_ff;
    // Staging of one batch: FFN input rows, routed intermediate rows (F32,
    // or the F16 bits), selected ids, one squared input row.
    std::vector<float> input, mid;
    std::vector<std::uint16_t> mid_f16;
    std::vector<std::int32_t> ids;
    std::vector<float> scratch;
    // Sums of squares: n_embd values per (layer, slot), n_ff per (layer,
    // slot); and the rows counted into each.
    std::vector<float> input_sums, mid_sums;
    std::vector<std::int32_t> input_counts, mid_counts;
    std::uint32_t hits;
    std::uint64_t rows;
    std::uint32_t batches;
};

// A zeroed collector for `n_layer` layers of the given widths.
keel_imatrix_collector keel_imatrix_collector_make(std::uint32_t n_layer, std::uint32_t n_embd, std::uint32_t n_used, std::uint32_t n_ff,
                                                   std::uint32_t capacity);

// Adds the first n_tokens rows of the graph's batch_ffn_norm, batch_moe_mid
// (F16 when the batch MoE left it so) and batch_router_selected, for layer
// `layer`; ids outside 0 .. n_expert - 1 are skipped. False when the batch
// exceeds the capacity or a read fails.
bool keel_imatrix_collect_layer_batch(keel_imatrix_collector* collector, keel_gpu_graph* graph, std::uint32_t layer,
                                      std::uint32_t n_tokens);

// The power limit after a layer of `seconds` (keel_gpu_power's rule over the
// layer's own smoothed time; a layer past the model is not paced).
void keel_gpu_graph_power_note_prefill_layer(keel_gpu_graph* graph, std::uint32_t layer, double seconds);
