/*
 * Runs a span of tokens through a contiguous range of layers, starting from embeddings or hidden
 * HC rows and giving back rows, logits or both. The one-token path works on hc_cur and swaps it
 * with hc_next after each layer; the longer path works on the workspace's batch_hc_cur. Both keep
 * one order: install the spans a streaming graph needs, put the input in place, encode and end the
 * batches, then read results back. A failing step returns false at once and can leave a command
 * batch open, so the caller must synchronise before it goes on.
 */
#include "keel/gpu/keel_gpu_graph_slice.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_layer_batch.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_graph_stream_prefill.h"
#include "keel/gpu/keel_gpu_stream_install.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Bytes of one token's HC state, as 4-byte floats: with n_hc 4 and n_embd 1000 it is 16000.
// Starting from a u64 keeps the whole product in 64 bits.
u64 hc_row_bytes() { return u64{4} * keel_active_variant.n_hc * keel_active_variant.n_embd; }

// A streaming graph maps the slice's decode spans (its embedding and head
// as the span needs them) before its token runs; the graph's whole static
// map is then no longer the installed one.
bool map_streaming_slice(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    if (!g->ssd_streaming) return true;
    // Cleared before the spans are built, so a failure here also makes the next whole-token decode
    // install its static map again instead of trusting the flag.
    g->static_decode_map_ready = false;
    const keel_model file = keel_gpu_graph_stream_file(model);
    model_map_span_vec spans{};
    const bool built =
        weights_model_map_decode_static_slice_spans(w, s.layer_first, s.layer_last, s.hidden_in == nullptr, s.logits != nullptr, &spans);
    if (!built) std::fputs("keel: Metal SSD streaming could not build static decode spans\n", stderr);
    const bool ok = built && keel_gpu_stream_install_model_spans(&file, &spans, "static decode");
    // Reached on success and failure alike; spans starts zeroed, so a build that allocated nothing
    // frees a null pointer.
    std::free(spans.items);
    return ok;
}

// The span's ids as a prompt vector the prefill uploads read (not owned).
keel_tokens prompt_view(const std::uint32_t* tokens, u32 n) {
    // Length and capacity are both n, and the ids are reinterpreted in place, so the view must not
    // outlive the caller's tokens and must not be written through or grown.
    return {const_cast<std::int32_t*>(reinterpret_cast<const std::int32_t*>(tokens)), static_cast<std::int32_t>(n),
            static_cast<std::int32_t>(n)};
}

// Null logits mean none were asked for and count as success. Otherwise the batch that encoded the
// head must have ended before this reads n_vocab floats.
bool read_logits(const keel_gpu_graph* g, float* logits) {
    return logits == nullptr || keel_gpu_tensor_read(g->logits, 0, logits, u64{4} * keel_active_variant.n_vocab) != 0;
}

// Encodes the token's layers of the range into the open batch, and the head
// when logits are wanted.
bool encode_token_layers(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    const keel_model_variant& v = keel_active_variant;
    const auto token = static_cast<std::int32_t>(s.tokens[0]);
    // With hidden rows given, hc_cur was already filled before the batch opened, so the embedding
    // is skipped.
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
        // The layer's output becomes the next layer's input. After the loop hc_cur therefore holds
        // the last layer's rows, which the head and the hidden_out read both rely on.
        std::swap(g->hc_cur, g->hc_next);
        if (!ok) return false;
        // The split counts from the range's first layer: for layers 10..19 and a split of 4 the
        // flush follows layer 13. A split of 0 never matches, since the count starts at 1.
        if (il - s.layer_first + 1 == split && il != s.layer_last && !keel_gpu_flush_commands()) return false;
    }
    return s.logits == nullptr || keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
}

// Encodes the head over a view of the span's last row into the open batch.
bool encode_batch_head(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    // The view is taken only once the layers are encoded, so it refers to the batch_hc_cur of that
    // moment. For 5 tokens it starts 4 rows in; n_tokens must be at least 1 or the offset would
    // wrap.
    keel_gpu_scoped_view row(g->workspace.batch_hc_cur, u64{s.n_tokens - 1} * hc_row_bytes(), hc_row_bytes());
    return keel_gpu_graph_encode_output_head_on(g, model, w, row.t);
}

// The span's layers, then the head when logits are wanted, in one batch.
bool run_batch_layers(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    if (keel_gpu_begin_commands() == 0) return false;
    for (u32 il = s.layer_first; il <= s.layer_last; ++il)
        if (!keel_gpu_graph_encode_layer_batch(g, model, &w->layers[il], il, s.pos, s.n_tokens)) return false;
    if (s.logits != nullptr && !encode_batch_head(g, model, w, s)) return false;
    return keel_gpu_end_commands() != 0;
}

// A streaming graph's span: each layer in a batch of its own between the
// chunk's streaming steps (its spans installed and paged in, the prompt's
// picks captured for seeding), the cache seeded after the last, then the
// head over the output head's spans.
bool run_streaming_batch_layers(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s,
                                keel_gpu_stream_prefill_scope& stream) {
    for (u32 il = s.layer_first; il <= s.layer_last; ++il) {
        // The layer's streaming step comes before its batch opens, because the encoded commands
        // use the spans it installs.
        if (!stream.before(il) || keel_gpu_begin_commands() == 0) return false;
        // The capture goes into the same batch as the layer, after it, as it copies picks that
        // this layer's commands produce; after(il) runs once that batch has ended.
        if (!keel_gpu_graph_encode_layer_batch(g, model, &w->layers[il], il, s.pos, s.n_tokens) ||
            !keel_gpu_graph_capture_prefill_seed(g, il, s.n_tokens) || keel_gpu_end_commands() == 0 || !stream.after(il)) {
            return false;
        }
    }
    if (!stream.finish()) return false;
    if (s.logits == nullptr) return true;
    // The head's spans are installed only now, after the layers are finished, and only when logits
    // are wanted.
    if (!stream.map_head() || keel_gpu_begin_commands() == 0) return false;
    return encode_batch_head(g, model, w, s) && keel_gpu_end_commands() != 0;
}

}  // namespace

bool keel_gpu_graph_eval_slice_token(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    if (!map_streaming_slice(g, model, w, s)) return false;
    if (g->raw_cap == 0) {
        std::fputs("keel: Metal graph raw KV cache is not allocated\n", stderr);
        return false;
    }
    if (s.hidden_in != nullptr && keel_gpu_tensor_write(g->hc_cur, 0, s.hidden_in, hc_row_bytes()) == 0) return false;
    if (keel_gpu_begin_commands() == 0) return false;
    if (!encode_token_layers(g, model, w, s) || keel_gpu_end_commands() == 0) return false;
    // With nothing to read back there is no tensor read to surface a late error, so an explicit
    // synchronise decides the result.
    if (s.hidden_out == nullptr && s.logits == nullptr && keel_gpu_synchronize() == 0) return false;
    if (s.hidden_out != nullptr && keel_gpu_tensor_read(g->hc_cur, 0, s.hidden_out, hc_row_bytes()) == 0) return false;
    return read_logits(g, s.logits);
}

bool keel_gpu_graph_eval_slice_batch(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const keel_gpu_slice_span& s) {
    keel_gpu_graph_workspace& ws = g->workspace;
    const u64 rows_bytes = u64{s.n_tokens} * hc_row_bytes();
    const keel_tokens ids = prompt_view(s.tokens, s.n_tokens);
    // The bound on n_tokens is checked before any upload, and it also protects the last-row offset
    // used for the head.
    if (s.n_tokens == 0 || s.n_tokens > g->prefill_chunk || !keel_gpu_graph_upload_prompt_tokens(ws.batch_tokens, &ids, 0, s.n_tokens))
        return false;
    keel_gpu_stream_prefill_scope stream(g);
    const bool embed = s.hidden_in == nullptr;
    // This has to precede the input step below, since embedding the tokens reads the model's
    // embedding weights, which a streaming graph must have mapped first.
    if (!stream.begin(model, w, s.n_tokens, s.logits != nullptr, {s.layer_first, s.layer_last, embed})) return false;
    const bool rows_in = !embed ? keel_gpu_tensor_write(ws.batch_hc_cur, 0, s.hidden_in, rows_bytes) != 0
                                : keel_gpu_graph_upload_prompt_embeddings_hc(ws.batch_hc_cur, ws.batch_tokens, model, w, &ids, 0, s.n_tokens);
    if (!rows_in) return false;
    const bool ran = g->ssd_streaming ? run_streaming_batch_layers(g, model, w, s, stream) : run_batch_layers(g, model, w, s);
    if (!ran) return false;
    if (s.hidden_out == nullptr && s.logits == nullptr && keel_gpu_synchronize() == 0) return false;
    if (s.hidden_out != nullptr && keel_gpu_tensor_read(ws.batch_hc_cur, 0, s.hidden_out, rows_bytes) == 0) return false;
    return read_logits(g, s.logits);
}

bool keel_gpu_graph_eval_slice_whole(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const std::uint32_t* tokens, u32 n,
                                     u32 pos, float* logits) {
    // A single token at position 0 also takes the layer-major path below.
    if (n == 1 && pos != 0) return keel_gpu_graph_eval_token(g, model, w, static_cast<std::int32_t>(tokens[0]), pos, logits);
    // The layer-major chunk reads its ids at their positions in the prompt.
    std::vector<std::int32_t> ids(u64{pos} + n, 0);
    // For pos 5 and n 3 the vector has 8 entries: 0..4 stay zero as filler and 5..7 receive the
    // tokens. The memory used grows with pos, not just with n.
    for (u32 i = 0; i < n; ++i) ids[u64{pos} + i] = static_cast<std::int32_t>(tokens[i]);
    const keel_tokens prompt{ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
    return keel_gpu_graph_prefill_layer_major(g, model, w, &prompt, pos, n, logits, false, nullptr, nullptr, nullptr);
}

bool keel_gpu_graph_eval_head_from_row(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, const float* row, float* logits) {
    if (keel_gpu_tensor_write(g->hc_cur, 0, row, hc_row_bytes()) == 0 || keel_gpu_begin_commands() == 0) return false;
    const bool encoded = keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
    // The batch is ended even when encoding the head failed, so this function does not leave it
    // open on that path.
    if (keel_gpu_end_commands() == 0 || !encoded) return false;
    return read_logits(g, logits);
}
