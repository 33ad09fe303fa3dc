/*
 * Encodes one draft step as a single GPU command batch and reads the chosen token back once the
 * batch has ended. The entry point checks its inputs, opens the batch and calls the encoder, which
 * mixes the token's embedding into the input streams, runs the block and then the head. The
 * encoders reach the block and head through the graph's own stream and ring fields, so those are
 * swapped for the draft's tensors while encoding and restored before the batch is ended. The draft
 * ring's row count is the state carried from one call to the next, and it moves only after a fully
 * successful step.
 */
#include "keel/gpu/keel_gpu_mtp_step.h"

#include <algorithm>
#include <cstdio>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_gguf.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;

// The block runs as this layer of the graph: a window-only layer, so it
// touches no compressed cache, with the draft ring in place of its own.
constexpr u32 kBlockLayer = 1;

// The graph's streams and layer 1's ring, put back on every way out.
struct BlockFrame {
    keel_gpu_graph* g;
    keel_gpu_tensor cur, next, ring;
    // Saves the tensor handles, not their contents, so it must be built before any of the three
    // fields is reassigned.
    explicit BlockFrame(keel_gpu_graph* graph)
        : g(graph), cur(graph->hc_cur), next(graph->hc_next), ring(graph->raw_kv[kBlockLayer]) {}
    ~BlockFrame() {
        g->hc_cur = cur;
        g->hc_next = next;
        g->raw_kv[kBlockLayer] = ring;
    }
    // A copy would run the restoring destructor a second time, possibly after the fields had been
    // given new values.
    BlockFrame(const BlockFrame&) = delete;
    BlockFrame& operator=(const BlockFrame&) = delete;
};

// The block's input streams into spec_hc[5]: the normed, projected
// embedding on every stream plus the normed, projected input streams.
bool encode_block_input(keel_gpu_graph* g, keel_gpu_model target, const keel_weights* w, keel_gpu_model support,
                        const mtp_weights* m, keel_gpu_tensor hidden_in, std::int32_t token) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc;
    const keel_tensor* embd = w->token_embd;
    // The calls run in data order and each reads what an earlier one wrote: spec_embd 0 to 1 to 2,
    // then spec_hc 2 for the repeated embedding, 3 and 4 for the input streams, and 5 for the sum.
    // The && chain stops at the first failure. The embedding table comes from the target's map,
    // the norms and projections from the support model's.
    return keel_gpu_embed_token_hc_tensor(g->spec_embd[0], target.map, target.size, embd->offset, static_cast<u32>(embd->dims[1]), token,
                                          E, 1) != 0 &&
           keel_gpu_rms_norm_weight_tensor(g->spec_embd[1], g->spec_embd[0], support.map, support.size, m->enorm->offset, E, v.rms_eps) !=
               0 &&
           keel_gpu_matmul_quant_tensor(g->spec_embd[2], support.map, support.size, m->e_proj->offset, m->e_proj->type, E, E,
                                        g->spec_embd[1], 1) != 0 &&
           keel_gpu_repeat_hc_tensor(g->spec_hc[2], g->spec_embd[2], E, H) != 0 &&
           keel_gpu_rms_norm_weight_rows_tensor(g->spec_hc[3], hidden_in, support.map, support.size, m->hnorm->offset, E, H, v.rms_eps) !=
               0 &&
           keel_gpu_matmul_quant_tensor(g->spec_hc[4], support.map, support.size, m->h_proj->offset, m->h_proj->type, E, E, g->spec_hc[3],
                                        H) != 0 &&
           keel_gpu_add_tensor(g->spec_hc[5], g->spec_hc[2], g->spec_hc[4], H * E) != 0;
}

bool encode_draft(keel_gpu_graph* g, keel_gpu_model target, const keel_weights* w, keel_gpu_model support, const mtp_weights* m,
                  keel_gpu_tensor hidden_in, keel_gpu_tensor hidden_out, std::int32_t token, u32 position) {
    // Declared first so that the early returns below restore the graph as well.
    const BlockFrame frame(g);
    if (!encode_block_input(g, target, w, support, m, hidden_in, token)) return false;
    // Counts the row this step adds, bounded by both the window and the ring's capacity. With a
    // window of 128 and a capacity of 256, 5 stored rows give 6, and 128 stored rows stay at 128.
    const u32 rows = std::min({g->spec_raw_rows + 1, g->raw_window, g->raw_cap});
    g->hc_cur = g->spec_hc[5];
    g->hc_next = hidden_out;
    g->raw_kv[kBlockLayer] = g->spec_raw_kv;
    if (keel_gpu_graph_encode_decode_layer(g, support, &m->block, kBlockLayer, position, rows, token) == 0) return false;
    // The layer wrote its result to hidden_out, so the current streams must point there before the
    // head is encoded.
    g->hc_cur = hidden_out;
    const keel_gpu_hc_head head{support.map, support.size, m->hc_head_fn, m->hc_head_scale, m->hc_head_base, m->norm};
    return keel_gpu_graph_encode_hc_head(g, head, target.map, target.size, w->output, g->n_vocab_out) &&
           keel_gpu_argmax_tensor(g->verify_tops, g->logits, keel_active_variant.n_vocab) != 0;
}

}  // namespace

bool keel_gpu_mtp_draft_from_hc(keel_gpu_graph* g, keel_gpu_model target, const keel_weights* w, keel_gpu_model support,
                                const mtp_weights* m, keel_gpu_tensor hidden_in, keel_gpu_tensor hidden_out, std::int32_t token,
                                u32 position, float* logits, std::int32_t* out_token) {
    // `logits` may be null because that output is optional; the tensors tested here are needed by
    // every draft.
    if (m == nullptr || m->e_proj == nullptr || m->block.attn_q_a == nullptr || hidden_in == nullptr || hidden_out == nullptr ||
        out_token == nullptr || g->spec_raw_kv == nullptr || g->verify_tops == nullptr) {
        return false;
    }
    // If encoding fails, the short circuit skips ending the batch, and the failure branch below
    // synchronizes instead.
    bool ok = keel_gpu_begin_commands() != 0 && encode_draft(g, target, w, support, m, hidden_in, hidden_out, token, position) &&
              keel_gpu_end_commands() != 0;
    // Both reads come after the batch has ended, since the logits and the argmax exist only once
    // the GPU has run it.
    ok = ok && (logits == nullptr || keel_gpu_tensor_read(g->logits, 0, logits, 4ull * keel_active_variant.n_vocab) != 0);
    ok = ok && keel_gpu_tensor_read(g->verify_tops, 0, out_token, 4) != 0;
    if (!ok) {
        if (keel_gpu_synchronize() == 0) std::fputs("keel: Metal synchronize after MTP draft failure also failed\n", stderr);
        return false;
    }
    // A failed step returns before this point, so a retry computes the same row count as the
    // failed attempt did.
    g->spec_raw_rows = std::min(g->spec_raw_rows + 1, g->raw_window);
    return true;
}
