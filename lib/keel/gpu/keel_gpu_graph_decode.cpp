/*
 * Evaluates one token on the GPU and picks the route for a cold prompt prefill. A token is
 * embedded into hc_cur, passed through the layers in order with hc_cur and hc_next trading places
 * after each, and optionally given the output head. Evaluation wraps that encoding in one begin
 * and end of the command batch, reads the logits back and may then sleep to respect a power limit.
 * Streaming graphs leave for their own evaluation path before any of this. The remaining functions
 * turn switches and the model variant into thresholds.
 */
#include "keel/gpu/keel_gpu_graph_decode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;

constexpr u32 kDefaultSplitLayers = 4;
constexpr u32 kDefaultResumeMin = 4;

// A steady clock is unaffected by changes to the system time; only differences between readings
// mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// Work may still be queued after a failure: wait for all of it.
bool fail_after_sync() {
    // The result is false even when the wait succeeds, so callers can return it directly.
    if (keel_gpu_synchronize() == 0) std::fputs("keel: Metal synchronize after graph eval failure also failed\n", stderr);
    return false;
}

}  // namespace

// Gives the number of layers after which a token's commands are flushed early. Unset, non-numeric
// or larger than the layer count falls back to the default; 0 is accepted and means no early
// flush.
u32 keel_gpu_graph_token_split_after_layers() {
    const std::optional<std::string>& text = base::switches().keel_metal_graph_token_split_layers;
    if (!text || text->empty()) return kDefaultSplitLayers;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (end == text->c_str() || value > keel_active_variant.n_layer) return kDefaultSplitLayers;
    return static_cast<u32>(value);
}

int keel_gpu_graph_encode_token(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, std::int32_t token, u32 pos,
                                bool want_logits, bool allow_split) {
    const keel_model_variant& v = keel_active_variant;
    if (g->raw_cap == 0) {
        std::fputs("keel: Metal graph raw KV cache is not allocated\n", stderr);
        return 0;
    }
    // The row count depends only on the position and the ring, so one value serves every layer of
    // this token.
    const u32 n_raw = keel_gpu_graph_decode_raw_rows(g->raw_window, pos, g->raw_cap);
    keel_gpu_graph_dspark_capture_token_begin(g);
    const keel_tensor* embd = weights->token_embd;
    if (!keel_gpu_embed_token_hc_tensor(g->hc_cur, model.map, model.size, embd->offset, static_cast<u32>(embd->dims[1]), token,
                                        v.n_embd, v.n_hc)) {
        return 0;
    }
    const u32 split = allow_split ? keel_gpu_graph_token_split_after_layers() : 0;
    for (u32 il = 0; il < v.n_layer; ++il) {
        const int ok = keel_gpu_graph_encode_decode_layer(g, model, &weights->layers[il], il, pos, n_raw, token);
        // Exchanges the two handles so this layer's output becomes the next one's input. It comes
        // before the checks, so the capture call already sees the exchanged pair.
        std::swap(g->hc_cur, g->hc_next);
        if (!ok || !keel_gpu_graph_dspark_capture_decode_layer(g, il)) return 0;
        // With a split of 4 the flush follows layer index 3, letting the first layers start while
        // the rest are still being encoded. A split of 0 never equals il + 1.
        if (il + 1 == split && !keel_gpu_flush_commands()) return 0;
    }
    // Without logits only the head is left out; the layers have all been encoded by now.
    if (!want_logits) return 1;
    return keel_gpu_graph_encode_output_head(g, model.map, model.size, weights, g->n_vocab_out) ? 1 : 0;
}

bool keel_gpu_graph_eval_token(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, std::int32_t token, u32 pos,
                               float* logits) {
    if (g->ssd_streaming) return keel_gpu_graph_eval_token_streaming(g, model, weights, token, pos, logits);
    const bool profile = base::switches().keel_metal_graph_token_profile;
    // A power limit needs the token's duration even when no profile line is wanted.
    const bool timed = profile || keel_gpu_power_limited(g->power_percent);
    const double t0 = timed ? now_seconds() : 0.0;
    bool ok = keel_gpu_begin_commands() != 0 &&
              keel_gpu_graph_encode_token(g, model, weights, token, pos, logits != nullptr, true) != 0;
    const double t1 = timed ? now_seconds() : 0.0;
    // Skipped when encoding failed; the synchronise at the failure return then deals with work
    // already queued.
    ok = ok && keel_gpu_end_commands() != 0;
    const double t2 = timed ? now_seconds() : 0.0;
    const bool read = ok && logits != nullptr;
    // Read only after the batch has ended, since the head's result is not there earlier. The
    // caller's buffer must hold n_vocab floats.
    if (read) ok = keel_gpu_tensor_read(g->logits, 0, logits, 4ull * keel_active_variant.n_vocab) != 0;
    const double t3 = timed ? now_seconds() : 0.0;
    // Printed before the failure check, so a failed token still reports its times. Here logits=1
    // means a read was attempted.
    if (profile) {
        std::fprintf(stderr, "keel: metal graph token pos=%u encode=%.3f ms execute=%.3f ms read=%.3f ms total=%.3f ms logits=%d\n", pos,
                     (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t3 - t0) * 1e3, read ? 1 : 0);
    }
    if (!ok) return fail_after_sync();
    // Untimed tokens pass 0 seconds, which is harmless because without a power limit the call
    // returns at once.
    keel_gpu_graph_power_note_decode_token(g, t3 - t0);
    return true;
}

void keel_gpu_graph_power_note_decode_token(keel_gpu_graph* g, double seconds) {
    if (!keel_gpu_power_limited(g->power_percent)) return;
    // The sleep is based on the smoothed average, so it is updated first.
    keel_gpu_power_smooth(g->power_step_avg, seconds);
    keel_gpu_power_sleep(g->power_percent, g->power_step_avg);
}

bool keel_gpu_graph_prefill_raw_swa(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                    u32 count, float* logits, bool verbose, keel_gpu_prefill_progress_fn display, void* display_user,
                                    keel_gpu_prefill_cancel_fn cancel, void* cancel_user, std::uint8_t* cancelled) {
    // The negative test has to come before the cast: a length of -1 would turn into 4294967295 and
    // let any count through.
    if (count == 0 || prompt == nullptr || prompt->length < 0 || count > static_cast<u32>(prompt->length) || count > g->prefill_chunk) {
        return false;
    }
    // The disable switch is tested first and forces the layer-major route. Both routes start at
    // position 0, but only the streaming one receives the cancel callback.
    if (!base::switches().keel_metal_disable_streaming_cold_decode_prefill && keel_gpu_graph_use_streaming_decode_prefill(g, weights, count)) {
        return keel_gpu_graph_prefill_decode_streaming_range(g, model, weights, prompt, 0, count, logits, verbose, nullptr, nullptr, display,
                                                             display_user, cancel, cancel_user, cancelled);
    }
    return keel_gpu_graph_prefill_layer_major(g, model, weights, prompt, 0, count, logits, verbose, nullptr, display, display_user);
}

u32 keel_gpu_graph_resume_prefill_min_tokens() { return keel_gpu_resume_prefill_min_from(base::switches().keel_metal_resume_prefill_min); }

u32 keel_gpu_resume_prefill_min_from(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultResumeMin;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // No digits at all means the default, while "8 tokens" is read as 8.
    if (end == text->c_str()) return kDefaultResumeMin;
    // Zero or a negative number gives the largest 32-bit value, a minimum that practically no
    // prompt reaches.
    if (value < 1) return 0xffffffffu;
    return static_cast<u32>(static_cast<unsigned long long>(value) & 0xffffffffull);
}

namespace {

// The expert count whose bounds a published DeepSeek-V4 model takes (Flash
// 256, Pro 384); 0, whose bounds are 0, for any other file.
u32 selected_addr_experts() {
    const u32 variant = keel_active_variant.variant;
    return variant == KEEL_VARIANT_FLASH ? 256 : variant == KEEL_VARIANT_PRO ? 384 : 0;
}

}  // namespace

u32 keel_gpu_graph_stream_prefill_batch_selected_addr_auto_max() {
    // The maximum here and the minimum below take the same expert count, so the two bounds always
    // belong to one variant.
    return keel_gpu_stream_prefill_batch_selected_addr_auto_max(selected_addr_experts());
}

u32 keel_gpu_graph_stream_prefill_batch_selected_addr_auto_min() {
    return keel_gpu_stream_prefill_batch_selected_addr_auto_min(selected_addr_experts());
}
