#include "keel/gpu/keel_gpu_graph_slice.h"

#include <cstdio>
#include <utility>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_layer_batch.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

u64 hc_row_bytes() { return u64{4} * keel_active_variant.n_hc * keel_active_variant.n_embd; }

// The layers stream from the file only through the streaming prefill and
// decode forms, which this build does not have.
bool refuse_streaming(const keel_gpu_graph* g) {
    if (!g->ssd_streaming) return false;
    std::fputs("keel: Metal graph layer slices under SSD expert streaming are not available in this build\n", stderr);
    return true;
}

bool read_logits(const keel_gpu_graph* g, float* logits) {
    return logits == nullptr || keel_gpu_tensor_read(g->logits, 0, logits, u64{4} * keel_active_variant.n_vocab) != 0;
}

// Encodes the token's layers of the range into the open batch, and the head
// when logits are wanted.
bool encode_token_layers(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    const keel_model_variant& v = keel_active_variant;
    const auto token = static_cast<std::int32_t>(s.tokens[0]);
    if (s.hidden_in == nullptr) {
        const keel_tensor* embd = w->token_embd;
        if (!keel_gpu_embed_token_hc_tensor(g->hc_cur, model.map, model.size, embd->offset, static_cast<u32>(embd->dims[1]), token,
                                            v.n_embd, v.n_hc)) {
            return false;
        }
    }
    const u32 n_raw = keel_gpu_graph_decode_raw_rows(g->raw_window, s.pos, g->raw_cap);
    const u32 split = keel_gpu_graph_token_split_after_layers();
    for (u32 il = s.layer_first; il <= s.layer_last; ++il) {
        const int ok = keel_gpu_graph_encode_decode_layer(g, model, &w->layers[il], il, s.pos, n_raw, token);
        std::swap(g->hc_cur, g->hc_next);
        if (!ok) return false;
        if (il - s.layer_first + 1 == split && il != s.layer_last && !keel_gpu_flush_commands()) return false;
    }
    return s.logits == nullptr || keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
}

// Encodes the span's rows and layers into the open batch; the head reads a
// view of the last row, which `*head_row` then holds for the caller to free.
bool encode_batch_layers(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s,
                         keel_gpu_tensor* head_row) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph_workspace& ws = g->workspace;
    if (s.hidden_in == nullptr) {
        const keel_tensor* embd = w->token_embd;
        if (!keel_gpu_embed_tokens_hc_tensor(ws.batch_hc_cur, ws.batch_tokens, model.map, model.size, embd->offset,
                                             static_cast<u32>(embd->dims[1]), s.n_tokens, v.n_embd, v.n_hc)) {
            return false;
        }
    }
    for (u32 il = s.layer_first; il <= s.layer_last; ++il)
        if (!keel_gpu_graph_encode_layer_batch(g, model, &w->layers[il], il, s.pos, s.n_tokens)) return false;
    if (s.logits == nullptr) return true;
    *head_row = keel_gpu_tensor_view(ws.batch_hc_cur, u64{s.n_tokens - 1} * hc_row_bytes(), hc_row_bytes());
    if (*head_row == nullptr) return false;
    const keel_gpu_tensor hc = g->hc_cur;
    g->hc_cur = *head_row;
    const bool ok = keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
    g->hc_cur = hc;
    return ok;
}

}  // namespace

bool keel_gpu_graph_eval_slice_token(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    if (refuse_streaming(g)) return false;
    if (g->raw_cap == 0) {
        std::fputs("keel: Metal graph raw KV cache is not allocated\n", stderr);
        return false;
    }
    if (s.hidden_in != nullptr && keel_gpu_tensor_write(g->hc_cur, 0, s.hidden_in, hc_row_bytes()) == 0) return false;
    if (keel_gpu_begin_commands() == 0) return false;
    if (!encode_token_layers(g, model, w, s) || keel_gpu_end_commands() == 0) return false;
    if (s.hidden_out == nullptr && s.logits == nullptr && keel_gpu_synchronize() == 0) return false;
    if (s.hidden_out != nullptr && keel_gpu_tensor_read(g->hc_cur, 0, s.hidden_out, hc_row_bytes()) == 0) return false;
    return read_logits(g, s.logits);
}

bool keel_gpu_graph_eval_slice_batch(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    if (refuse_streaming(g)) return false;
    keel_gpu_graph_workspace& ws = g->workspace;
    const u64 rows_bytes = u64{s.n_tokens} * hc_row_bytes();
    if (s.n_tokens == 0 || s.n_tokens > g->prefill_chunk ||
        keel_gpu_tensor_write(ws.batch_tokens, 0, s.tokens, u64{4} * s.n_tokens) == 0 ||
        (s.hidden_in != nullptr && keel_gpu_tensor_write(ws.batch_hc_cur, 0, s.hidden_in, rows_bytes) == 0) ||
        keel_gpu_begin_commands() == 0) {
        return false;
    }
    keel_gpu_tensor head_row = nullptr;
    const bool ok = encode_batch_layers(g, model, w, s, &head_row) && keel_gpu_end_commands() != 0;
    if (head_row != nullptr) keel_gpu_tensor_free(head_row);
    if (!ok) return false;
    if (s.hidden_out == nullptr && s.logits == nullptr && keel_gpu_synchronize() == 0) return false;
    if (s.hidden_out != nullptr && keel_gpu_tensor_read(ws.batch_hc_cur, 0, s.hidden_out, rows_bytes) == 0) return false;
    return read_logits(g, s.logits);
}

bool keel_gpu_graph_eval_head_from_row(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const float* row, float* logits) {
    if (keel_gpu_tensor_write(g->hc_cur, 0, row, hc_row_bytes()) == 0 || keel_gpu_begin_commands() == 0) return false;
    const bool encoded = keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
    if (keel_gpu_end_commands() == 0 || !encoded) return false;
    return read_logits(g, logits);
}
