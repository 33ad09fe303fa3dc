/*
 * Turns one hidden row into vocabulary logits in two chained GPU steps, the second reading the
 * normed row that the first leaves in the graph. One entry only encodes into a batch the caller
 * holds open; the other checks its arguments, owns the batch and copies the logits out.
 */
#include "keel/gpu/keel_gpu_glm_head.h"

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_dump.h"
#include "keel/gpu/keel_gpu_glm_ffn.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_weights.h"

// Dereferences g, w and w->output_norm unchecked, so a direct caller must vouch for them.
bool keel_gpu_glm_encode_output_head_from(keel_gpu_glm_graph* g, keel_gpu_model model, const keel_weights* w, keel_gpu_tensor hidden) {
    const keel_model_variant& v = keel_active_variant;
    return keel_gpu_rms_norm_weight_tensor(g->output_norm, hidden, model.map, model.size, w->output_norm->offset, v.n_embd, v.rms_eps) &&
           keel_gpu_glm_matvec(g->logits, model, w->output, v.n_embd, v.n_vocab, g->output_norm, g->ssd_streaming);
}

bool keel_gpu_glm_forward_output_head(keel_gpu_glm_graph* g, keel_gpu_model model, const keel_weights* w, keel_gpu_tensor hidden,
                                      float* logits) {
    if (g == nullptr || model.map == nullptr || w == nullptr || w->output_norm == nullptr || w->output == nullptr || hidden == nullptr ||
        logits == nullptr)
        return false;
    if (!keel_gpu_begin_commands()) return false;
    if (!keel_gpu_glm_encode_output_head_from(g, model, w, hidden)) {
        keel_gpu_synchronize();
        return false;
    }
    // The batch must end before the logits are read, or the read could precede the product.
    if (!keel_gpu_end_commands()) return false;
    if (keel_gpu_glm_hidden_dump_layer() < 0) keel_gpu_glm_dump_hidden_row(hidden);
    return keel_gpu_tensor_read(g->logits, 0, logits, 4ull * keel_active_variant.n_vocab) != 0;
}
