/*
 * Runs a stretch of prompt tokens through the model on the GPU and, when asked, reads back logits
 * for one of its rows. A range is taken either token by token through the decode path, when the
 * graph streams and the range is short enough, or in chunks sized so that the raw ring keeps the
 * rows still needed. Each chunk uploads its token ids, warms the kernels, then goes through all
 * layers in one command batch or in one or two batches per layer. Layers hand over their state
 * through `batch_hc_cur`, which is swapped after each layer, so the output row must be picked
 * after the last one. Failures return false, after a synchronise once work may be queued; a
 * cancelled range returns true and is told apart by the `cancelled` flag.
 */
#include "keel/gpu/keel_gpu_graph_prefill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_attention_batch.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_ffn_batch.h"
#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/gpu/keel_gpu_graph_stream_prefill.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer_batch.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_prefill_stats.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/keel.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Token count from which embeddings are looked up on the GPU, unless the switch holds a usable
// number.
constexpr u32 kDefaultEmbedMin = 512;
constexpr u32 kWarmupMinTokens = 9;
constexpr u32 kWholePrefillMaxTokens = 2048;
// With a display hook, a chunk longer than this goes layer by layer, so that the hook hears of
// progress between layers.
constexpr u32 kDisplayBatchMaxTokens = 31;
constexpr std::uint32_t kTypeF16 = 1;

// Shared by the whole process, not kept per graph: one successful warm-up serves later graphs too.
bool warmed = false;

// A steady clock, so a change of the system time cannot distort the measured spans.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool range_in_prompt(const keel_tokens* prompt, u32 start, u32 count) {
    if (prompt == nullptr || prompt->length < 0) return false;
    const u64 length = static_cast<u64>(prompt->length);
    // Subtracting avoids the overflow that start + count could have. With length 10 and start 8, a
    // count of 3 fails because only 2 tokens remain; an empty range at the very end passes.
    return start <= length && count <= length - start;
}

// Needs a non-null prompt with a length of zero or more, which `range_in_prompt` establishes.
u32 prompt_length(const keel_tokens* prompt) { return static_cast<u32>(prompt->length); }

void report(keel_gpu_prefill_progress_fn hook, void* user, const char* stage, u32 pos, const keel_tokens* prompt) {
    if (hook != nullptr) hook(user, stage, pos, prompt_length(prompt));
}

bool cancel_fired(keel_gpu_prefill_cancel_fn cancel, void* user, std::uint8_t* cancelled) {
    if (cancel == nullptr || cancel(user) == 0) return false;
    // The flag is set here and never cleared, so the caller must zero it before the run. As a
    // cancelled run returns true, the flag is what separates it from a finished one.
    if (cancelled != nullptr) *cancelled = 1;
    return true;
}

// Waits for everything queued after a failure; the line when that fails too.
bool fail_after_sync(const char* also_failed) {
    if (keel_gpu_synchronize() == 0) std::fputs(also_failed, stderr);
    // False whichever way the synchronise went, so a caller can return this call directly.
    return false;
}

// A base-10 number of at least one digit, when the text has one.
bool leading_number(const std::optional<std::string>& text, unsigned long long* value) {
    if (!text || text->empty()) return false;
    char* end = nullptr;
    *value = std::strtoull(text->c_str(), &end, 10);
    // Trailing text is ignored: "12abc" yields 12, while "abc" moves nothing and counts as no
    // number.
    return end != text->c_str();
}

u32 embed_gpu_min_tokens() {
    unsigned long long v = 0;
    // A value too large for 32 bits is treated like a missing one. "0" is accepted and sends every
    // count to the GPU form, given a token buffer.
    if (!leading_number(base::switches().keel_metal_gpu_batch_embed_min, &v) || v > 4294967295ull) return kDefaultEmbedMin;
    return static_cast<u32>(v);
}

// Bytes of one token's state: n_hc streams of n_embd floats.
u64 hc_row_bytes() { return 4ull * keel_active_variant.n_hc * keel_active_variant.n_embd; }

bool read_logits(const keel_gpu_graph* g, float* logits) {
    return keel_gpu_tensor_read(g->logits, 0, logits, 4ull * keel_active_variant.n_vocab) != 0;
}

// The whole chunk in one command batch.
bool whole_prefill(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt, u32 start, u32 count,
                   float* logits, bool verbose, bool profile, keel_gpu_prefill_progress_fn display, void* display_user) {
    const keel_model_variant& v = keel_active_variant;
    const char* also_failed = "keel: Metal synchronize after whole-prefill graph failure also failed\n";
    keel_gpu_graph_workspace& w = g->workspace;
    const double t0 = now_seconds();
    // The GPU form of the embedding reads the ids from `batch_tokens`, so the caller must have
    // uploaded this same range beforehand.
    if (!keel_gpu_graph_upload_prompt_embeddings_hc(w.batch_hc_cur, w.batch_tokens, model, weights, prompt, start, count) ||
        keel_gpu_begin_commands() == 0) {
        return fail_after_sync(also_failed);
    }
    for (u32 il = 0; il < v.n_layer; ++il) {
        // The capture follows the layer call, so it sees the workspace after that layer's swap.
        if (!keel_gpu_graph_encode_layer_batch(g, model, &weights->layers[il], il, start, count) ||
            !keel_gpu_graph_dspark_capture_prefill_layer(g, il, start, count)) {
            std::fprintf(stderr, "keel: gpu whole-prefill layer %u encode failed\n", il);
            return fail_after_sync(also_failed);
        }
        if (verbose) std::fprintf(stderr, "keel: gpu prefill layer %u/%u\r", il + 1, v.n_layer);
    }
    if (verbose) std::fputc('\n', stderr);
    // Reported once the layers are encoded, before the batch has been ended and its work
    // completed.
    report(display, display_user, "prefill_display", start + count, prompt);
    // The view is made after the loop because each layer swaps the two state tensors; made
    // earlier, it could point at the wrong one.
    keel_gpu_scoped_view row(w.batch_hc_cur, u64{keel_gpu_graph_prefill_head_row(count)} * hc_row_bytes(), hc_row_bytes());
    if (logits != nullptr && !keel_gpu_graph_encode_output_head_on(g, model, weights, row.t)) return fail_after_sync(also_failed);
    const double t1 = now_seconds();
    if (keel_gpu_end_commands() == 0) return fail_after_sync(also_failed);
    const double t2 = now_seconds();
    keel_gpu_release_zero_prefix_prefill_mask_cache();
    // The logits hold this chunk's values only after the batch has ended, so the read cannot move
    // above that call.
    if (logits != nullptr && !read_logits(g, logits)) return fail_after_sync(also_failed);
    const double t3 = now_seconds();
    if (profile) {
        std::fprintf(stderr, "keel: gpu graph prefill total tokens=%u encode=%.3f ms execute=%.3f ms read=%.3f ms total=%.3f ms\n", count,
                     (t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t3 - t0) * 1e3);
    }
    return true;
}

// Encode and execute milliseconds of the layer-by-layer form's batches.
struct Timing {
    // Both sums only grow, so one object can gather several batches.
    double encode = 0.0, execute = 0.0;
};

// One batch of `encode` timed into `t`: false when it cannot be opened, the
// encode fails (the batch then left for the caller's synchronise) or the
// commit fails.
template <typename Encode>
bool timed_batch(Timing& t, Encode&& encode) {
    const double t0 = now_seconds();
    if (keel_gpu_begin_commands() == 0 || !encode()) return false;
    const double t1 = now_seconds();
    // The times are added even when the commit fails, so the caller's profile line still covers
    // that batch. A failed encode returns earlier and adds nothing.
    const bool ok = keel_gpu_end_commands() != 0;
    t.encode += (t1 - t0) * 1e3;
    t.execute += (now_seconds() - t1) * 1e3;
    return ok;
}

// One command batch per layer (two with the split profile).
bool layer_by_layer(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt, u32 start, u32 count,
                    float* logits, bool verbose, keel_imatrix_collector* collector, bool profile, bool split,
                    keel_gpu_prefill_progress_fn display, void* display_user) {
    const keel_model_variant& v = keel_active_variant;
    const char* also_failed = "keel: Metal synchronize after layer-major prefill failure also failed\n";
    keel_gpu_graph_workspace& w = g->workspace;
    const double start_time = now_seconds();
    // Lives for the whole function. Its calls keep a fixed order: begin, then before and after
    // around each layer's batches, finish after the last layer, and map_head ahead of the output
    // head.
    keel_gpu_stream_prefill_scope stream(g);
    Timing total;
    if (!stream.begin(model, weights, count, logits != nullptr, {0, v.n_layer - 1, true})) return fail_after_sync(also_failed);
    {
        Timing embed;
        // The embeddings get a batch of their own, which ends before the first layer's batch is
        // opened.
        const bool ok = timed_batch(embed, [&] {
            return keel_gpu_graph_upload_prompt_embeddings_hc(w.batch_hc_cur, w.batch_tokens, model, weights, prompt, start, count);
        });
        if (split) std::fprintf(stderr, "keel: metal layer-major prefill embed encode=%.3f ms execute=%.3f ms\n", embed.encode, embed.execute);
        if (!ok) return fail_after_sync("keel: Metal synchronize after layer-major prefill embed failure also failed\n");
        total.encode += embed.encode;
        total.execute += embed.execute;
    }
    // The power limiter needs layer times too, not just the profiles. When none of them is on, the
    // clock is not read here and the power note gets 0.
    const bool timed = profile || split || keel_gpu_power_limited(g->power_percent);
    for (u32 il = 0; il < v.n_layer; ++il) {
        const keel_layer_weights* layer = &weights->layers[il];
        const double t0 = timed ? now_seconds() : 0.0;
        Timing attn, ffn;
        // Runs while no batch of this layer is open, and `after` below likewise runs once they
        // have ended.
        if (!stream.before(il)) return fail_after_sync(also_failed);
        if (!split) {
            const bool ok = timed_batch(attn, [&] {
                if (keel_gpu_graph_encode_layer_batch(g, model, layer, il, start, count) &&
                    keel_gpu_graph_dspark_capture_prefill_layer(g, il, start, count) && keel_gpu_graph_capture_prefill_seed(g, il, count)) {
                    return true;
                }
                std::fprintf(stderr, "keel: gpu layer-major prefill layer %u encode failed\n", il);
                return false;
            });
            if (profile) std::fprintf(stderr, "keel: gpu layer-major prefill layer %u encode=%.3f ms execute=%.3f ms\n", il, attn.encode, attn.execute);
            if (!ok) return fail_after_sync(also_failed);
        } else {
            // The split form calls the two halves directly so that each can be timed in its own
            // batch; the swap that the combined layer call would do is therefore done by hand
            // below.
            bool ok = timed_batch(attn, [&] {
                if (keel_gpu_graph_encode_layer_attention_batch(g, model, layer, il, start, count)) return true;
                std::fprintf(stderr, "keel: gpu layer-major prefill layer %u attention encode failed\n", il);
                return false;
            });
            // The feed-forward batch is not opened after a failed attention batch; its times then
            // print as 0.
            ok = ok && timed_batch(ffn, [&] {
                if (keel_gpu_graph_encode_layer_ffn_batch(g, model, layer, il, start, count)) {
                    // Has to come before the captures, so that they find the same workspace state
                    // as in the unsplit form, and before the next layer, which reads
                    // `batch_hc_cur`.
                    std::swap(w.batch_hc_cur, w.batch_hc_next);
                    if (keel_gpu_graph_dspark_capture_prefill_layer(g, il, start, count) && keel_gpu_graph_capture_prefill_seed(g, il, count)) {
                        return true;
                    }
                }
                std::fprintf(stderr, "keel: gpu layer-major prefill layer %u ffn encode failed\n", il);
                return false;
            });
            std::fprintf(stderr, "keel: metal layer-major prefill layer %u attn encode=%.3f execute=%.3f ms ffn encode=%.3f execute=%.3f ms\n", il,
                         attn.encode, attn.execute, ffn.encode, ffn.execute);
            if (!ok) return fail_after_sync(also_failed);
        }
        if (!stream.after(il)) return fail_after_sync(also_failed);
        // The collector runs between layers, after this layer's batches have ended. That is why a
        // collector rules out the one-batch form.
        if (collector != nullptr && !keel_imatrix_collect_layer_batch(collector, g, il, count)) return fail_after_sync(also_failed);
        total.encode += attn.encode + ffn.encode;
        total.execute += attn.execute + ffn.execute;
        keel_gpu_graph_power_note_prefill_layer(g, il, timed ? now_seconds() - t0 : 0.0);
        // Progress inside a chunk is spread evenly over the layers, with the product taken in 64
        // bits. From start 1000 with 500 tokens and 40 layers, the eighth layer reports 1000 + 500
        // x 8 / 40 = 1100.
        const u32 reached = il + 1 == v.n_layer ? start + count : start + static_cast<u32>(u64{count} * (il + 1) / v.n_layer);
        report(display, display_user, "prefill_display", reached, prompt);
        if (verbose) {
            std::fprintf(stderr, "keel: gpu prefill layer %u/%u\r", il + 1, v.n_layer);
            std::fflush(stderr);
        }
    }
    keel_gpu_release_zero_prefix_prefill_mask_cache();
    if (verbose) std::fputc('\n', stderr);
    if (!stream.finish()) return fail_after_sync(also_failed);
    Timing head;
    double read_ms = 0.0;
    if (logits != nullptr) {
        // Taken after the last swap, for the same reason as in the one-batch form.
        keel_gpu_scoped_view row(w.batch_hc_cur, u64{keel_gpu_graph_prefill_head_row(count)} * hc_row_bytes(), hc_row_bytes());
        // The head is mapped before its batch is opened, and only when logits are wanted, matching
        // the flag given to `begin`.
        if (!stream.map_head()) return fail_after_sync(also_failed);
        if (!timed_batch(head, [&] { return keel_gpu_graph_encode_output_head_on(g, model, weights, row.t); })) return fail_after_sync(also_failed);
        const double t0 = now_seconds();
        if (!read_logits(g, logits)) return fail_after_sync(also_failed);
        read_ms = (now_seconds() - t0) * 1e3;
    }
    if (split) std::fprintf(stderr, "keel: gpu layer-major prefill head encode=%.3f ms execute=%.3f ms\n", head.encode, head.execute);
    if (profile || split) {
        // The total is wall time from the start of the function. It also holds streaming,
        // collecting and power pauses between batches, so it can exceed the sum of the other
        // three.
        std::fprintf(stderr, "keel: gpu layer-major prefill total tokens=%u encode=%.3f ms execute=%.3f ms read=%.3f ms total=%.3f ms\n", count,
                     total.encode + head.encode, total.execute + head.execute, read_ms, (now_seconds() - start_time) * 1e3);
    }
    return true;
}

// The decode-style limit of a streaming graph.
u32 streaming_decode_prefill_limit(const keel_weights* weights) {
    const base::Switches& s = base::switches();
    // Checks run from strongest to weakest: the disabling switch, then a numeric limit that
    // applies to any variant, then the defaults per variant.
    if (s.keel_metal_disable_streaming_decode_prefill) return 0;
    if (s.keel_metal_streaming_decode_prefill_max && !s.keel_metal_streaming_decode_prefill_max->empty()) {
        const char* text = s.keel_metal_streaming_decode_prefill_max->c_str();
        char* end = nullptr;
        const long long v = std::strtoll(text, &end, 10);
        // Zero and negative numbers turn the route off, and values too large are held at the
        // 32-bit maximum. Text without a number falls through to the defaults.
        if (end != text) return v <= 0 ? 0 : v >= 4294967295LL ? 4294967295u : static_cast<u32>(v);
    }
    const u32 variant = keel_active_variant.variant;
    if (variant != KEEL_VARIANT_FLASH && variant != KEEL_VARIANT_PRO) return 0;
    const keel_layer_weights& l0 = weights->layers[0];
    const auto q4k = [](const keel_tensor* t) { return t != nullptr && t->type == 12; };
    // Layer 0 alone decides. All three expert tensors must be present with that type for the
    // higher limit; a Pro model, or a Flash model with any other mix, gets the lower one.
    if (variant == KEEL_VARIANT_FLASH && q4k(l0.ffn_gate_exps) && q4k(l0.ffn_up_exps) && q4k(l0.ffn_down_exps)) return 64;
    return 18;
}

}  // namespace

u32 keel_gpu_graph_prefill_step(u32 start, u32 pos, u32 end, u32 chunk, u32 raw_cap, u32 window) {
    // Zero stands for "no step possible", so a caller must test it before looping on the result.
    if (pos >= end || chunk == 0) return 0;
    u32 step = chunk;
    if (pos > 0) {
        // A later chunk's stores must leave the rows its first token reads.
        const u32 w = std::max<u32>(window, 1);
        // The first token reads up to window - 1 earlier rows. With a ring of 1024, a window of
        // 256 and a chunk of 1024, the step is 1024 - 256 + 1 = 769: the 255 older rows and 769
        // new ones fill the ring exactly. A ring smaller than the window gives 0. At position 0 no
        // older rows exist, so the limit is not applied.
        step = raw_cap >= w ? std::min(chunk, raw_cap - w + 1) : 0;
        // A range that begins mid-prompt is brought back to multiples of the chunk. Starting at
        // 100 with a chunk of 512, the first step is at most 412 and ends at 512.
        if (start > 0 && pos % chunk != 0) step = std::min(step, chunk - pos % chunk);
    }
    // The last step shrinks to the tokens left.
    return std::min(step, end - pos);
}

bool keel_gpu_graph_upload_prompt_tokens(keel_gpu_tensor token_buffer, const keel_tokens* prompt, u32 start, u32 count) {
    if (!range_in_prompt(prompt, start, count)) return false;
    std::vector<std::int32_t> ids(prompt->items + start, prompt->items + start + count);
    return keel_gpu_tensor_write(token_buffer, 0, ids.data(), 4ull * count) != 0;
}

bool keel_gpu_graph_upload_prompt_embeddings_hc(keel_gpu_tensor hc_out, keel_gpu_tensor token_buffer, keel_gpu_model model,
                                                const keel_weights* weights, const keel_tokens* prompt, u32 start, u32 count) {
    const keel_model_variant& v = keel_active_variant;
    if (!range_in_prompt(prompt, start, count)) return false;
    const keel_tensor* embd = weights->token_embd;
    // This form expects the ids to be in `token_buffer` already and does not upload them. Without
    // a buffer, or below the threshold, the rows are built on the CPU from `prompt`.
    if (token_buffer != nullptr && count >= embed_gpu_min_tokens()) {
        return keel_gpu_embed_tokens_hc_tensor(hc_out, token_buffer, model.map, model.size, embd->offset, static_cast<u32>(embd->dims[1]),
                                               count, v.n_embd, v.n_hc) != 0;
    }
    // The CPU form reads the table directly as 16-bit floats, so another layout ends the process
    // instead of producing wrong rows.
    if (embd->n_dims != 2 || embd->type != kTypeF16) keel_die("expected a 2D F16 token embedding tensor");
    const u64 E = v.n_embd, H = v.n_hc;
    std::vector<float> rows(count * H * E);
    const auto* table = reinterpret_cast<const std::uint16_t*>(static_cast<const std::uint8_t*>(model.map) + embd->offset);
    for (u32 t = 0; t < count; ++t) {
        const std::int32_t id = prompt->items[start + t];
        // Checked before indexing, since a negative or too large id would read outside the table.
        if (id < 0 || static_cast<u64>(id) >= embd->dims[1]) keel_die("token id is outside the embedding table");
        float* out = rows.data() + u64{t} * H * E;
        for (u64 i = 0; i < E; ++i) out[i] = keel_fp16_to_fp32(table[static_cast<u64>(id) * E + i]);
        // All streams of a token start out equal: stream 0 is converted once and copied to the
        // others. With H = 4, token 2 occupies floats 8E up to 12E.
        for (u64 h = 1; h < H; ++h) std::copy(out, out + E, out + h * E);
    }
    return keel_gpu_tensor_write(hc_out, 0, rows.data(), 4 * rows.size()) != 0;
}

bool keel_gpu_graph_warmup_prefill_kernels(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, u32 n_tokens) {
    // A skipped warm-up counts as success, so callers need not know whether it ran.
    if (g->ssd_streaming || warmed || base::switches().keel_metal_no_prefill_kernel_warmup || n_tokens < kWarmupMinTokens) return true;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const keel_tensor* fn = weights->layers[0].hc_attn_fn;
    const u64 n_in = u64{v.n_hc} * v.n_embd;
    // The order of this chain matters: a batch is opened only when the inputs exist, and ended
    // only when the projection was encoded. The projection runs on whatever `batch_hc_cur` holds
    // at this point, and its result is not read here. With n_hc = 4 each output row has 4 x 6 = 24
    // values.
    const bool ok = fn != nullptr && n_in <= 0xffffffffull && w.batch_hc_mix != nullptr && w.batch_hc_rms_scale != nullptr &&
                    w.batch_hc_cur != nullptr && keel_gpu_begin_commands() != 0 &&
                    keel_gpu_hc_rms_scale_project_f16_tensor(w.batch_hc_mix, w.batch_hc_rms_scale, model.map, model.size, fn->offset,
                                                             static_cast<u32>(n_in), v.n_hc * (v.n_hc + 2), w.batch_hc_cur, v.rms_eps,
                                                             static_cast<int>(n_tokens)) != 0 &&
                    keel_gpu_end_commands() != 0;
    if (!ok) {
        // The chain may have stopped before a batch was opened, so the synchronise depends on one
        // being active.
        if (keel_gpu_commands_active() != 0) keel_gpu_synchronize();
        std::fputs("keel: Metal prefill kernel warmup failed\n", stderr);
        return false;
    }
    // Set after success only, so a failed warm-up is tried again on the next call.
    warmed = true;
    return true;
}

void keel_gpu_graph_prefill_warmup_reset_for_testing() { warmed = false; }

u32 keel_gpu_graph_prefill_head_row(u32 count) {
    unsigned long long v = 0;
    // The chosen row is relative to the chunk, not to the prompt. A row outside the chunk falls
    // back to the last one; `count` must be above 0 or the subtraction wraps.
    if (leading_number(base::switches().keel_metal_graph_output_row, &v) && v < count) return static_cast<u32>(v);
    return count - 1;
}

bool keel_gpu_graph_prefill_in_one_batch(u32 count, bool display, bool collector, bool split_profile, bool streaming, int power_percent) {
    // For example, 31 tokens with a display hook still fit one batch, 32 go layer by layer, and
    // without a hook the limit is 2048. Split timing, streaming, collecting and power limiting all
    // need a stop between layers or halves.
    return !collector && count <= kWholePrefillMaxTokens && (count <= kDisplayBatchMaxTokens || !display) && !split_profile && !streaming &&
           !keel_gpu_power_limited(power_percent);
}

bool keel_gpu_graph_prefill_layer_major(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                        u32 start, u32 count, float* logits, bool verbose, keel_imatrix_collector* collector,
                                        keel_gpu_prefill_progress_fn display, void* display_user) {
    // The workspace is used for at most `prefill_chunk` rows, so longer ranges must come through
    // the chunked function. This refusal happens before any hook is called.
    if (count == 0 || count > g->prefill_chunk || !range_in_prompt(prompt, start, count)) return false;
    report(display, display_user, "prefill_display", start, prompt);
    // The ids go up first because both prefill forms pass this buffer on to the embedding step.
    // The warm-up comes before the embeddings, which then replace the state it read.
    if (!keel_gpu_graph_upload_prompt_tokens(g->workspace.batch_tokens, prompt, start, count) ||
        !keel_gpu_graph_warmup_prefill_kernels(g, model, weights, count)) {
        return false;
    }
    // A DSpark capture of an earlier pass is no longer the current one.
    if (g->dspark.enabled) keel_gpu_graph_dspark_capture_clear(g);
    const base::Switches& s = base::switches();
    const bool split = s.keel_metal_graph_prefill_split_profile, profile = s.keel_metal_graph_prefill_profile;
    if (keel_gpu_graph_prefill_in_one_batch(count, display != nullptr, collector != nullptr, split, g->ssd_streaming, g->power_percent)) {
        return whole_prefill(g, model, weights, prompt, start, count, logits, verbose, profile, display, display_user);
    }
    return layer_by_layer(g, model, weights, prompt, start, count, logits, verbose, collector, profile, split, display, display_user);
}

bool keel_gpu_graph_use_streaming_decode_prefill(const keel_gpu_graph* g, const keel_weights* weights, u32 count) {
    // A limit of 0 shuts out any non-empty range. Quality mode also keeps the graph off this
    // route.
    return g->ssd_streaming && keel_gpu_modes().quality_mode == 0 && count <= streaming_decode_prefill_limit(weights);
}

bool keel_gpu_graph_prefill_decode_streaming_range(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights,
                                                   const keel_tokens* prompt, u32 start, u32 count, float* logits, bool verbose,
                                                   keel_gpu_prefill_progress_fn progress, void* progress_user,
                                                   keel_gpu_prefill_progress_fn display, void* display_user,
                                                   keel_gpu_prefill_cancel_fn cancel, void* cancel_user, std::uint8_t* cancelled) {
    // The route's conditions are tested again, so a direct caller gets false for a range that is
    // too long or a graph that does not stream.
    if (!keel_gpu_graph_use_streaming_decode_prefill(g, weights, count) || !range_in_prompt(prompt, start, count)) return false;
    if (start == 0) keel_gpu_stream_expert_cache_reset_route_hotness();
    const bool profile = base::switches().keel_metal_graph_prefill_profile;
    const double t0 = now_seconds();
    report(progress, progress_user, "prefill_chunk", start, prompt);
    report(display, display_user, "prefill_display", start, prompt);
    for (u32 p = start; p < start + count; ++p) {
        // Asked before and after each token. Tokens already evaluated stay in the graph's caches,
        // and a cancel after the last token still raises the flag although all the work is done.
        if (cancel_fired(cancel, cancel_user, cancelled)) return true;
        const bool last = p + 1 == start + count;
        // Only the last token passes on the logits pointer; the others are evaluated for their
        // effect on the graph's state.
        if (!keel_gpu_graph_eval_token(g, model, weights, prompt->items[p], p, last ? logits : nullptr)) {
            return fail_after_sync("keel: Metal synchronize after decode-style streaming prefill failure also failed\n");
        }
        // The progress hook hears of the end only when logits were asked for, while the display
        // hook hears of each token.
        if (last && logits != nullptr) report(progress, progress_user, "prefill_chunk", p + 1, prompt);
        report(display, display_user, "prefill_display", p + 1, prompt);
        if (cancel_fired(cancel, cancel_user, cancelled)) return true;
        if (verbose) {
            std::fprintf(stderr, "keel: gpu streaming prefill token %u/%u\r", p - start + 1, count);
            std::fflush(stderr);
        }
    }
    if (verbose) std::fputc('\n', stderr);
    if (profile) {
        std::fprintf(stderr, "keel: gpu decode-style streaming prefill start=%u tokens=%u total=%.3f ms\n", start, count,
                     (now_seconds() - t0) * 1e3);
    }
    return true;
}

bool keel_gpu_graph_prefill_chunked_range(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                          u32 start, u32 count, float* logits, keel_gpu_prefill_progress_fn progress, void* progress_user,
                                          keel_gpu_prefill_progress_fn display, void* display_user, keel_imatrix_collector* collector,
                                          keel_gpu_prefill_cancel_fn cancel, void* cancel_user, std::uint8_t* cancelled) {
    const u32 C = g->prefill_chunk;
    if (count == 0 || C == 0 || !range_in_prompt(prompt, start, count)) return false;
    const base::Switches& s = base::switches();
    if (start == 0 && g->ssd_streaming) keel_gpu_stream_expert_cache_reset_route_hotness();
    // A collector needs the batch form, so it blocks this route. The cold switch matters only for
    // a range starting at position 0; later ranges may still decode token by token.
    if (collector == nullptr && !(start == 0 && s.keel_metal_disable_streaming_cold_decode_prefill) &&
        keel_gpu_graph_use_streaming_decode_prefill(g, weights, count)) {
        return keel_gpu_graph_prefill_decode_streaming_range(g, model, weights, prompt, start, count, logits, false, progress, progress_user,
                                                             display, display_user, cancel, cancel_user, cancelled);
    }
    const u32 end = start + count;
    // Tried once before any hook is called, so a range that cannot take its first step is refused
    // quietly. A range from 0 can pass here and still get 0 on a later step, which the loop
    // handles.
    if (keel_gpu_graph_prefill_step(start, start, end, C, g->raw_cap, g->raw_window) == 0) return false;
    const bool profile = s.keel_metal_graph_prefill_profile;
    const double t0 = now_seconds();
    report(progress, progress_user, "prefill_chunk", start, prompt);
    report(display, display_user, "prefill_display", start, prompt);
    u32 largest = 0;
    for (u32 pos = start; pos < end;) {
        // Cancelling is checked between chunks, not inside one, so a chunk that has begun runs to
        // its end.
        if (cancel_fired(cancel, cancel_user, cancelled)) return true;
        const u32 step = keel_gpu_graph_prefill_step(start, pos, end, C, g->raw_cap, g->raw_window);
        if (step == 0) return fail_after_sync("keel: Metal synchronize after chunked prefill failure also failed\n");
        largest = std::max(largest, step);
        // With a progress hook, each chunk fills `logits` before the hook is called, so they
        // belong to the position it reports. Without one, only the last chunk pays for the output
        // head and the read.
        float* chunk_logits = pos + step == end || progress != nullptr ? logits : nullptr;
        if (!keel_gpu_graph_prefill_layer_major(g, model, weights, prompt, pos, step, chunk_logits, false, collector, display, display_user)) {
            // The layer-major call can return false with or without having synchronised; doing it
            // here covers both cases.
            return fail_after_sync("keel: Metal synchronize after chunked prefill failure also failed\n");
        }
        pos += step;
        report(progress, progress_user, "prefill_chunk", pos, prompt);
        report(display, display_user, "prefill_display", pos, prompt);
        if (cancel_fired(cancel, cancel_user, cancelled)) return true;
    }
    if (profile) {
        // The chunk printed is the largest step taken, which can be below the configured chunk
        // when the ring or the range limits it.
        std::fprintf(stderr, "keel: gpu chunked prefill start=%u tokens=%u chunk=%u total=%.3f ms\n", start, count, largest,
                     (now_seconds() - t0) * 1e3);
    }
    return true;
}
