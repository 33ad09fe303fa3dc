/*
 * Adds one layer's work for n prompt tokens to the command batch the caller has open, attention
 * first and feed-forward second. The second half runs only when the first has encoded, and a
 * failure in either returns at once.
 */
#include "keel/gpu/keel_gpu_graph_layer_batch.h"

#include <cstdio>
#include <utility>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_attention_batch.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn_batch.h"
#include "keel/gpu/keel_gpu_graph_ops.h"

bool keel_gpu_graph_encode_layer_batch(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, std::uint32_t il, std::uint32_t pos,
                                       std::uint32_t n) {
    // A profiled layer starts in a batch of its own, so its first stage
    // times only its own work.
    if (keel_gpu_graph_layer_stage_profile_enabled(il) && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return false;
    if (!keel_gpu_graph_encode_layer_attention_batch(g, m, l, il, pos, n)) {
        std::fprintf(stderr, "keel: gpu layer %u attention batch encode failed\n", il);
        return false;
    }
    if (!keel_gpu_graph_encode_layer_ffn_batch(g, m, l, il, pos, n)) {
        std::fprintf(stderr, "keel: gpu layer %u ffn batch encode failed\n", il);
        return false;
    }
    // Reached only once both halves have encoded. The two handles trade places and no data is
    // copied, so a view of `batch_hc_cur` taken before this call shows the layer's input
    // afterwards.
    std::swap(g->workspace.batch_hc_cur, g->workspace.batch_hc_next);
    return true;
}
