/*
 * Compresses a whole batch of projected tokens and leaves the compressor state ready for the
 * tokens that follow. Scores are biased into a shared scratch buffer, each full window is pooled
 * into a row of comp_out, and the rows are then normalised, rotated and, on request, quantised in
 * place. Ratio-4 windows reach the pool either through a direct kernel or through planes of eight
 * candidate rows built in scratch. A plain prefill rewrites the state before it pools, while a
 * replay must pool first because its first window reads the old state. The steps of a call share
 * one command batch.
 */
#include "keel/gpu/keel_gpu_compressor_prefill.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_kv_store.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/gpu/keel_gpu_row_ops.h"

namespace {

// The direct pool and the pack refuse element counts from here on, so the index of a value always
// fits in 32 bits.
constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;
// Applies to ratios other than 4. A remainder is at most ratio - 1, so ratio 128 leaves no more
// than 127 rows and only ratios of 130 and above can exceed this.
constexpr std::uint32_t max_remainder_rows = 128;

// The rotary parameters of the compressed rows.
struct Rotary {
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    std::uint32_t n_rot, n_ctx_orig;
};

// The norm and APE of a compressor in the model file.
struct Tables {
    const void* map;
    std::uint64_t size, ape_offset, norm_offset;
    std::uint32_t ape_type;
    float norm_eps;
};

std::uint64_t ape_bytes(std::uint32_t ratio, std::uint32_t width, std::uint32_t ape_type) {
    // Type 1 takes two bytes a value and the other accepted type four: ratio 4 at width 256 gives
    // 2,048 or 4,096 bytes. Callers refuse types from 2 up.
    return std::uint64_t{ratio} * width * (ape_type == 1 ? 2 : 4);
}

bool tables_fit(const Tables& t, std::uint32_t ratio, std::uint32_t width, std::uint32_t head_dim) {
    return keel_gpu_model_range_fits(t.size, t.ape_offset, ape_bytes(ratio, width, t.ape_type)) &&
           keel_gpu_model_range_fits(t.size, t.norm_offset, 4ull * head_dim);
}

// A fused ratio-4 kernel's mode under its switches.
int fused_mode(bool disabled, bool enabled, bool device_prefers, const char* kernel) {
    // The off switch wins over both the on switch and the device's preference.
    if (disabled) return 0;
    if (!enabled && !device_prefers) return 0;
    if (keel_gpu_get_pipeline(kernel) != nullptr) return 1;
    // A missing kernel is an error (-1) only when a switch asked for it; a mere device preference
    // falls back to the generic path with 0.
    return enabled ? -1 : 0;
}

bool device_is_m3(std::uint32_t head_dim) {
    return std::strstr(keel_gpu_device_name(), "M3") != nullptr && (head_dim == 128 || head_dim == 512);
}

// Whether [a, a + a_bytes) and [b, b + b_bytes) of the same buffer meet.
bool overlaps(keel_gpu_tensor a, std::uint64_t a_bytes, keel_gpu_tensor b, std::uint64_t b_bytes) {
    // The ranges are half open, so neighbours do not count as meeting: 64 bytes at offset 0 and a
    // range starting at 64 are apart.
    return a->buffer == b->buffer && a->offset < b->offset + b_bytes && b->offset < a->offset + a_bytes;
}

// State rows reset: kv 0, scores -inf.
bool reset_state(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, std::uint32_t width, std::uint32_t rows) {
    // A score of -inf gets softmax weight 0, so a row without a token adds nothing to a pool that
    // also holds real scores.
    return keel_gpu_encode_fill_f32_rows(cb, state_kv->buffer, state_kv->offset, width, rows, 0.0f) &&
           keel_gpu_encode_fill_f32_rows(cb, state_score->buffer, state_score->offset, width, rows, -INFINITY);
}

// Tokens first .. first + count - 1 of the batch into state rows row0 ...
bool store_tokens(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, keel_gpu_tensor kv, keel_gpu_tensor score,
                  const keel_gpu_window& ape, std::uint32_t ape_type, std::uint32_t width, std::uint32_t ratio, std::uint32_t pos,
                  std::uint32_t first, std::uint32_t count, std::uint32_t row0, std::uint32_t state_rows) {
    std::vector<std::int32_t> ids(count);
    // Rows are numbered from row0 and not from the position, so they agree with the state's p mod
    // ratio layout when the first token stored starts a window.
    for (std::uint32_t t = 0; t < count; ++t) ids[t] = static_cast<std::int32_t>(row0 + t);
    // Byte offset of token `first` in both projected tensors; at width 256, token 4 starts at byte
    // 4,096. `pos` is the position of that token, not of the batch's start, so callers add `first`
    // to pos0 themselves.
    const std::uint64_t at = 4ull * width * first;
    return keel_gpu_encode_compressor_set_rows_projected(cb, state_kv, state_score, kv, at, score, at, ape.buffer, ape.offset, ape_type, width,
                                                         ratio, pos, ids.data(), count, state_rows);
}

bool encode_direct_pool(gpu::CommandBuffer* cb, keel_gpu_tensor comp_out, keel_gpu_tensor kv, const keel_gpu_buffer& scores,
                        keel_gpu_tensor state_kv, keel_gpu_tensor state_score, std::uint32_t head_dim, std::uint32_t n_comp, bool replay) {
    const std::uint64_t n = std::uint64_t{head_dim} * n_comp;
    if (n_comp < 2 || n >= two_to_32 || !keel_gpu_tensors_hold({{comp_out, {4, n}}})) return false;
    const gpu::Pipeline* pipeline = keel_gpu_hot_pipeline(keel_gpu_get_pipeline("kernel_dsv4_softmax_pool_ratio4_direct"),
                                                          "kernel_dsv4_softmax_pool_ratio4_direct");
    if (pipeline == nullptr) return false;
    const keel_gpu_groups groups = keel_gpu_linear_groups(*pipeline, n);
    // The kernel gathers the eight candidates of each window itself from the token rows and, with
    // the replay flag set, from the state. It therefore reads kv while it writes comp_out, which
    // is why callers must first show that the two do not overlap.
    const keel_metal_args_dsv4_softmax_pool_ratio4_direct args{8, head_dim, n_comp, replay ? 1u : 0u, 0};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(*cb, 1, kv);
    cb->bind_buffer(2, scores, 0);
    keel_gpu_bind_tensor(*cb, 3, state_kv);
    keel_gpu_bind_tensor(*cb, 4, state_score);
    keel_gpu_bind_tensor(*cb, 5, comp_out);
    cb->dispatch(*pipeline, keel_gpu_fold_grid(groups.groups), "compressor ratio4 direct pool");
    return true;
}

bool encode_pack(gpu::CommandBuffer* cb, keel_gpu_tensor kv, const keel_gpu_buffer& scores, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                 const keel_gpu_buffer& plane_kv, const keel_gpu_buffer& plane_score, std::uint32_t head_dim, std::uint32_t n_comp, bool replay) {
    // Counts the values of one whole plane buffer, eight rows of D for each compressed row.
    if (n_comp == 0 || 8ull * head_dim * n_comp >= two_to_32 || plane_kv == nullptr || plane_score == nullptr) return false;
    const gpu::Pipeline* pipeline = keel_gpu_hot_pipeline(keel_gpu_get_pipeline("kernel_dsv4_compressor_pack_ratio4"),
                                                          "kernel_dsv4_compressor_pack_ratio4");
    if (pipeline == nullptr) return false;
    // The thread count also goes into the kernel's record, so it has to be settled before the
    // arguments are set. It is capped by the row length, by 256 and by what the pipeline allows.
    const std::uint32_t threads = std::min({head_dim, 256u, keel_gpu_max_threads(*pipeline)});
    const keel_metal_args_dsv4_compressor_pack_ratio4 args{head_dim, n_comp, replay ? 1u : 0u, threads};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(*cb, 1, kv);
    cb->bind_buffer(2, scores, 0);
    keel_gpu_bind_tensor(*cb, 3, state_kv);
    keel_gpu_bind_tensor(*cb, 4, state_score);
    cb->bind_buffer(5, plane_kv, 0);
    cb->bind_buffer(6, plane_score, 0);
    // One threadgroup for each candidate row of each window: 3 windows make a 3 by 8 grid.
    cb->dispatch(*pipeline, {n_comp, 8, 1}, "compressor ratio4 pack");
    return true;
}

// The generic planes: filled empty, then the current halves, the previous
// halves and (replaying) plane 0's rows from the state, by 4-row copies.
bool encode_generic_planes(gpu::CommandBuffer* cb, keel_gpu_tensor kv, const keel_gpu_buffer& scores, keel_gpu_tensor state_kv,
                           keel_gpu_tensor state_score, const keel_gpu_buffer& plane_kv, const keel_gpu_buffer& plane_score,
                           std::uint32_t head_dim, std::uint32_t n_comp, bool replay) {
    // d and w count values, plane counts bytes: eight rows of D floats. The fill matters for plane
    // 0, whose rows 0-3 have no previous window unless this is a replay and must then carry no
    // weight.
    const std::uint64_t d = head_dim, w = 2 * d, plane = 32 * d;
    if (!keel_gpu_encode_fill_f32_rows(cb, plane_kv, 0, head_dim, 8 * n_comp, 0.0f) ||
        !keel_gpu_encode_fill_f32_rows(cb, plane_score, 0, head_dim, 8 * n_comp, -INFINITY)) {
        return false;
    }
    // Source strides step by a token and by a window of four tokens, destination strides by a
    // candidate row and by a plane. With D = 128 these are 1,024, 4,096, 512 and 4,096 bytes.
    const keel_gpu_strides tokens{4 * w, 16 * w, 4 * d, plane};
    const auto copy_both = [&](std::uint64_t src_off, std::uint64_t dst_off, std::uint32_t planes) {
        return keel_gpu_encode_cpy_f32_f32_3d(cb, kv->buffer, kv->offset + src_off, plane_kv, dst_off, head_dim, planes, tokens) &&
               keel_gpu_encode_cpy_f32_f32_3d(cb, scores, src_off, plane_score, dst_off, head_dim, planes, tokens);
    };
    // Second halves of window i go to rows 4-7 of plane i. With D = 128, token 5 is read at 5 *
    // 1,024 + 512 = 5,632 and lands at 4,096 + 2,048 + 512 = 6,656, which is row 5 of plane 1.
    if (!copy_both(4 * d, 16 * d, n_comp)) return false;
    // First halves of window i go to rows 0-3 of plane i + 1, so token 5 also fills row 1 of plane
    // 2. The last window is left out, as its successor is not in this batch; the callers keep its
    // tokens in the state instead.
    if (n_comp >= 2 && !copy_both(0, plane, n_comp - 1)) return false;
    if (!replay) return true;
    const keel_gpu_strides state{4 * w, 16 * w, 4 * d, plane};
    // State rows 0-3 hold the window before the batch; their first halves take the place that an
    // earlier window of the batch would fill. The state must therefore not have been reset yet.
    return keel_gpu_encode_cpy_f32_f32_3d(cb, state_kv->buffer, state_kv->offset, plane_kv, 0, head_dim, 1, state) &&
           keel_gpu_encode_cpy_f32_f32_3d(cb, state_score->buffer, state_score->offset, plane_score, 0, head_dim, 1, state);
}

// Pools the ratio-4 windows of the batch (biased scores in `scores`).
bool pool_ratio4(gpu::CommandBuffer* cb, keel_gpu_tensor comp_out, keel_gpu_tensor kv, const keel_gpu_buffer& scores, keel_gpu_tensor state_kv,
                 keel_gpu_tensor state_score, std::uint32_t head_dim, std::uint32_t n_comp, bool replay, bool direct_allowed) {
    const int mode = keel_gpu_compressor_ratio4_direct_pool_mode(head_dim, n_comp);
    if (mode < 0) return false;
    // When comp_out overlaps an input the direct kernel is passed over, even if a switch asks for
    // it. The planes are complete copies, made before the pool writes its first output row, so the
    // overlap does no harm there.
    if (mode == 1 && direct_allowed) return encode_direct_pool(cb, comp_out, kv, scores, state_kv, state_score, head_dim, n_comp, replay);
    const std::uint64_t plane_bytes = 32ull * head_dim * n_comp;
    const keel_gpu_buffer plane_kv = keel_gpu_named_scratch("keel_compressor_pool_kv", plane_bytes);
    const keel_gpu_buffer plane_score = keel_gpu_named_scratch("keel_compressor_pool_score", plane_bytes);
    if (plane_kv == nullptr || plane_score == nullptr) return false;
    const int pack = keel_gpu_compressor_pack_ratio4_fusion_mode(head_dim);
    if (pack < 0) return false;
    const bool planes = pack == 1 ? encode_pack(cb, kv, scores, state_kv, state_score, plane_kv, plane_score, head_dim, n_comp, replay)
                                  : encode_generic_planes(cb, kv, scores, state_kv, state_score, plane_kv, plane_score, head_dim, n_comp, replay);
    const std::uint64_t d_bytes = 4ull * head_dim;
    // Both planes are packed tightly: D floats to a row and eight rows to a compressed row.
    return planes && keel_gpu_encode_dsv4_softmax_pool(cb, comp_out, plane_kv, 0, d_bytes, 8 * d_bytes, plane_score, 0, d_bytes, 8 * d_bytes,
                                                       head_dim, 8, n_comp);
}

// Norm, rotation (row i to pos0 + i·ratio) and the optional FP8 round trip.
bool finish_rows(keel_gpu_tensor comp_out, const Tables& t, const Rotary& r, std::uint32_t head_dim,
                 std::uint32_t n_comp, std::uint32_t pos0, std::uint32_t ratio, int quantize_fp8) {
    // The norm works in place and takes no command buffer, so finish_rows is called between
    // on_batch steps and not inside one. It must come before the rotation and the quantising,
    // which act on the normalised values.
    if (keel_gpu_rms_norm_weight_rows_tensor(comp_out, comp_out, t.map, t.size, t.norm_offset, head_dim, n_comp, t.norm_eps) == 0) return false;
    if (r.n_rot > 0) {
        const std::uint64_t row = 4ull * head_dim;
        // Describes comp_out as n_comp rows of one head each, with the same strides for source and
        // destination because the rotation is done in place.
        const keel_metal_args_dsv4_rope_tail record{head_dim, 1, n_comp, 1, 4, row, row, row * n_comp, 4, row, row, row * n_comp,
                                                    static_cast<std::int32_t>(r.n_rot), 0, static_cast<std::int32_t>(r.n_ctx_orig), 0,
                                                    r.freq_base, r.freq_scale, r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow, 0};
        const int rotated = keel_gpu_encode_on_current("compressor prefill RoPE", [&](gpu::CommandBuffer& c) {
            return keel_gpu_encode_rope_tail_inplace(&c, comp_out->buffer, comp_out->offset, record, n_comp, 1, head_dim, pos0, ratio);
        });
        if (rotated == 0) return false;
    }
    return quantize_fp8 == 0 || keel_gpu_dsv4_fp8_kv_quantize_tensor(comp_out, n_comp, head_dim, r.n_rot) != 0;
}

// Runs `body` inside the open batch, or in one this call opens and ends.
template <class Body>
int as_one_unit(Body&& body) {
    // Only the call that opened the batch ends it, so these functions can also be used inside a
    // caller's larger batch.
    const bool opened = keel_gpu_commands_active() == 0;
    if (opened && keel_gpu_begin_commands() == 0) return 0;
    const bool ok = body();
    // Runs even when the body failed, so that no batch stays open. Steps encoded before the
    // failure are not undone: after a 0 the state may already have been changed.
    const bool ended = !opened || keel_gpu_end_commands() != 0;
    return ok && ended ? 1 : 0;
}

// Encodes `step` on the open batch's command buffer.
template <class Step>
bool on_batch(const char* label, Step&& step) {
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) { return step(&cb); }) != 0;
}

}  // namespace

int keel_gpu_compressor_ratio4_direct_pool_mode(std::uint32_t head_dim, std::uint32_t n_comp) {
    // A single window always takes the planes, whatever the switches say; the direct kernel needs
    // at least two.
    if (n_comp <= 1) return 0;
    const base::Switches& s = base::switches();
    return fused_mode(s.keel_gpu_no_m3_compressor_direct_pool, s.keel_gpu_compressor_direct_pool, device_is_m3(head_dim),
                      "kernel_dsv4_softmax_pool_ratio4_direct");
}

int keel_gpu_compressor_pack_ratio4_fusion_mode(std::uint32_t head_dim) {
    const base::Switches& s = base::switches();
    return fused_mode(s.keel_gpu_no_m3_compressor_pack_fusion, s.keel_gpu_compressor_pack_fusion, device_is_m3(head_dim),
                      "kernel_dsv4_compressor_pack_ratio4");
}

int keel_gpu_compressor_prefill_tensor(keel_gpu_tensor comp_out, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, keel_gpu_tensor kv,
                                       keel_gpu_tensor score, const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                       float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                       float beta_slow, float norm_eps, std::uint32_t ape_type, std::uint64_t norm_offset,
                                       std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos0,
                                       std::uint32_t n_tokens, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int quantize_fp8) {
    if (!keel_gpu_encode_ready()) return 0;
    if (comp_out == nullptr || state_kv == nullptr || state_score == nullptr || kv == nullptr || score == nullptr || model_map == nullptr ||
        head_dim == 0 || ratio == 0 || n_tokens == 0 || n_rot > head_dim || n_rot % 2 != 0 || ape_type >= 2 || norm_type != 0) {
        return 0;
    }
    const std::uint32_t width = ratio == 4 ? 2 * head_dim : head_dim, rows = ratio == 4 ? 8 : ratio;
    const Tables tables{model_map, model_size, ape_offset, norm_offset, ape_type, norm_eps};
    if (!tables_fit(tables, ratio, width, head_dim)) {
        std::fputs("keel: Metal compressor prefill tensor range is outside the mapped model\n", stderr);
        return 0;
    }
    // With ratio 4 and 10 tokens there are 2 windows, 8 tokens in full windows and a remainder of
    // 2. comp_out gets 2 rows, state rows 0-3 get tokens 4-7, and rows 4-5 get tokens 8 and 9.
    const std::uint32_t n_comp = n_tokens / ratio, full = n_comp * ratio, rem = n_tokens - full;
    // comp_out is measured only when a window is complete; a batch shorter than the ratio just
    // fills the state, though the pointer must still be given.
    if (!keel_gpu_tensors_hold({{kv, {4, width, n_tokens}}, {score, {4, width, n_tokens}}, {state_kv, {4, rows, width}},
                                {state_score, {4, rows, width}}}) ||
        (n_comp > 0 && !keel_gpu_tensors_hold({{comp_out, {4, head_dim, n_comp}}}))) {
        return keel_gpu_undersized("compressor prefill");
    }
    if (ratio != 4 && rem > max_remainder_rows) {
        std::fputs("keel: Metal compressor prefill remainder exceeds local row list\n", stderr);
        return 0;
    }
    keel_gpu_window ape;
    if (!keel_gpu_model_window(model_map, model_size, ape_offset, ape_bytes(ratio, width, ape_type), "compressor prefill APE range", &ape)) {
        return 0;
    }
    const Rotary rotary{freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, n_rot, n_ctx_orig};
    return as_one_unit([&] {
        const bool stored = on_batch("compressor prefill state", [&](gpu::CommandBuffer* cb) {
            if (!reset_state(cb, state_kv, state_score, width, rows)) return false;
            // The last full window becomes the previous window of the state, because the next one
            // to close pools its first halves. Other ratios have no such overlap between windows
            // and keep just the remainder.
            if (ratio == 4 && full >= 4 &&
                !store_tokens(cb, state_kv, state_score, kv, score, ape, ape_type, width, ratio, pos0 + full - 4, full - 4, 4, 0, rows)) {
                return false;
            }
            // An unfinished window belongs in rows 4-7 for ratio 4, where the decode step goes on
            // filling it; other ratios start at row 0.
            const std::uint32_t row0 = ratio == 4 ? 4 : 0;
            return rem == 0 || store_tokens(cb, state_kv, state_score, kv, score, ape, ape_type, width, ratio, pos0 + full, full, rem, row0, rows);
        });
        if (!stored || n_comp == 0) return stored;
        const bool pooled = on_batch("compressor prefill pool", [&](gpu::CommandBuffer* cb) {
            // The state store uses the same named scratch for its own biased scores, so it has to
            // be encoded entirely before or after this step, never between the biasing and the
            // pool. The remainder is not pooled, so only full windows are sized for.
            const keel_gpu_buffer scores = keel_gpu_named_scratch("keel_compressor_store_score", 4ull * width * full);
            if (scores == nullptr ||
                !keel_gpu_encode_compressor_score_with_ape(cb, score->buffer, score->offset, scores, ape.buffer, ape.offset, ape_type, width,
                                                           ratio, pos0, full)) {
                return false;
            }
            if (ratio == 4) {
                // A window of kv is 4 tokens of width floats, hence 16 bytes times the width. The
                // state is not compared, since without replay the pool takes nothing from it.
                const bool apart = !overlaps(comp_out, 4ull * head_dim * n_comp, kv, 16ull * width * n_comp);
                return pool_ratio4(cb, comp_out, kv, scores, state_kv, state_score, head_dim, n_comp, false, apart);
            }
            const std::uint64_t row = 4ull * width;
            // Here a token row is exactly D wide, so the pool can read kv and the biased scores
            // where they lie: each window is `ratio` neighbouring rows.
            return keel_gpu_encode_dsv4_softmax_pool(cb, comp_out, kv->buffer, kv->offset, row, row * ratio, scores, 0, row, row * ratio, head_dim,
                                                     ratio, n_comp);
        });
        return pooled && finish_rows(comp_out, tables, rotary, head_dim, n_comp, pos0, ratio, quantize_fp8);
    });
}

int keel_gpu_compressor_prefill_ratio4_replay_tensor(keel_gpu_tensor comp_out, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                                     keel_gpu_tensor kv, keel_gpu_tensor score, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t ape_offset, float freq_base, float freq_scale, float ext_factor,
                                                     float attn_factor, float beta_fast, float beta_slow, float norm_eps, std::uint32_t ape_type,
                                                     std::uint64_t norm_offset, std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t pos0,
                                                     std::uint32_t n_tokens, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int quantize_fp8) {
    if (!keel_gpu_encode_ready()) return 0;
    // Position and count must both be multiples of 4: window 0 joins the state's previous window
    // to the batch's first four tokens, and no unfinished window can be left over.
    if (comp_out == nullptr || state_kv == nullptr || state_score == nullptr || kv == nullptr || score == nullptr || model_map == nullptr ||
        head_dim == 0 || head_dim < n_rot || n_rot % 2 != 0 || n_tokens == 0 || pos0 % 4 != 0 || n_tokens % 4 != 0 || ape_type >= 2 ||
        norm_type != 0) {
        return 0;
    }
    const std::uint32_t width = 2 * head_dim, n_comp = n_tokens / 4;
    const Tables tables{model_map, model_size, ape_offset, norm_offset, ape_type, norm_eps};
    if (!tables_fit(tables, 4, width, head_dim)) {
        std::fputs("keel: Metal compressor replay tensor range is outside the mapped model\n", stderr);
        return 0;
    }
    if (!keel_gpu_tensors_hold({{kv, {4, width, n_tokens}}, {score, {4, width, n_tokens}}, {state_kv, {32, width}}, {state_score, {32, width}},
                                {comp_out, {4, head_dim, n_comp}}})) {
        return keel_gpu_undersized("compressor replay");
    }
    keel_gpu_window ape;
    if (!keel_gpu_model_window(model_map, model_size, ape_offset, ape_bytes(4, width, ape_type), "compressor replay APE range", &ape)) return 0;
    const Rotary rotary{freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, n_rot, n_ctx_orig};
    const std::uint64_t out_bytes = 4ull * head_dim * n_comp, state_bytes = 32ull * width;
    // The state counts here too, because a replay's first window is read from it while comp_out is
    // being written.
    const bool apart = !overlaps(comp_out, out_bytes, kv, 4ull * width * n_tokens) && !overlaps(comp_out, out_bytes, state_kv, state_bytes) &&
                       !overlaps(comp_out, out_bytes, state_score, state_bytes);
    return as_one_unit([&] {
        const bool pooled = on_batch("compressor replay pool", [&](gpu::CommandBuffer* cb) {
            const keel_gpu_buffer scores = keel_gpu_named_scratch("keel_compressor_store_score", 4ull * width * n_tokens);
            return scores != nullptr &&
                   keel_gpu_encode_compressor_score_with_ape(cb, score->buffer, score->offset, scores, ape.buffer, ape.offset, ape_type, width, 4,
                                                             pos0, n_tokens) &&
                   pool_ratio4(cb, comp_out, kv, scores, state_kv, state_score, head_dim, n_comp, true, apart);
        });
        if (!pooled || !finish_rows(comp_out, tables, rotary, head_dim, n_comp, pos0, 4, quantize_fp8)) return false;
        // Resetting the state has to wait until the pool has read the old rows 0-3. For 8 tokens
        // from position 16, window 0 pools the state with tokens 16-19, window 1 pools 16-19 with
        // 20-23, and then 20-23 go to rows 0-3 at position 20.
        return on_batch("compressor replay state", [&](gpu::CommandBuffer* cb) {
            return reset_state(cb, state_kv, state_score, width, 8) &&
                   store_tokens(cb, state_kv, state_score, kv, score, ape, ape_type, width, 4, pos0 + n_tokens - 4, n_tokens - 4, 4, 0, 8);
        });
    });
}

int keel_gpu_compressor_prefill_state_ratio4_tensor(keel_gpu_tensor state_kv, keel_gpu_tensor state_score, keel_gpu_tensor kv, keel_gpu_tensor score,
                                                    const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                                    std::uint32_t ape_type, std::uint32_t head_dim, std::uint32_t pos) {
    if (!keel_gpu_encode_ready()) return 0;
    if (ape_type >= 2 || state_kv == nullptr || state_score == nullptr || kv == nullptr || score == nullptr || model_map == nullptr ||
        head_dim == 0) {
        return 0;
    }
    const std::uint32_t width = 2 * head_dim;
    keel_gpu_window ape;
    // No norm weights are involved, as nothing is pooled here, so the APE table is the only model
    // range to check.
    if (!keel_gpu_model_window(model_map, model_size, ape_offset, ape_bytes(4, width, ape_type), "compressor prefill-state APE range", &ape)) {
        return 0;
    }
    if (!keel_gpu_tensors_hold({{kv, {16, width}}, {score, {16, width}}, {state_kv, {32, width}}, {state_score, {32, width}}})) {
        return keel_gpu_undersized("compressor prefill-state");
    }
    return as_one_unit([&] {
        return on_batch("compressor prefill-state store", [&](gpu::CommandBuffer* cb) {
            // The four tokens enter as an already closed window in rows 0-3, and rows 4-7 stay
            // empty for the window that follows. `pos` is the position of the first of the four.
            return reset_state(cb, state_kv, state_score, width, 8) &&
                   store_tokens(cb, state_kv, state_score, kv, score, ape, ape_type, width, 4, pos, 0, 4, 0, 8);
        });
    });
}
