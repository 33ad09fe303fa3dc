/*
 * Checks shapes and buffer sizes on the CPU, then encodes GLM's rotary turn and indexer scoring as
 * Metal dispatches. The two rotary wrappers only pick where the rotated span starts and hand over
 * to one shared function. The two scoring entries each choose between a general kernel and one for
 * a fixed shape, with the same arguments and bindings for both. The argument struct goes in slot 0
 * and the tensors follow from slot 1, so a change to a struct or a slot order must be made in the
 * kernels too.
 */
#include "keel/gpu/keel_gpu_glm_indexer.h"

#include <cmath>
#include <limits>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

// Zero, negatives, infinities and NaN all fail, since isfinite rejects NaN before the comparison.
bool finite_positive(float v) { return std::isfinite(v) && v > 0; }

// Any nonzero flag means two-byte cache values, otherwise four-byte ones.
std::uint64_t element_bytes(int cache_f16) { return cache_f16 != 0 ? 2 : 4; }

// The tiled batch scorer's fixed shape: 32 heads of 128, 8 tokens a tile.
constexpr std::uint32_t tiled_heads = 32, tiled_min_tokens = 8, batch_head_dim = 128;

}  // namespace

// Works in place: x is both input and output, so a second call on the same span would rotate it
// again.
int keel_gpu_glm_rope_tail_offset_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                         std::uint32_t rot_dim, std::uint32_t rot_offset, std::uint32_t pos0, std::uint32_t n_ctx_orig,
                                         float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                         float beta_slow, const char* label) {
    if (!keel_gpu_encode_ready()) return 0;
    if (label == nullptr) label = "GLM RoPE";
    // The sums are widened to 64 bits so they cannot wrap: pos0 4294967295 with n_tok 1 gives
    // 4294967296 and is refused. rot_dim must be even because values turn in pairs, and the span
    // must end inside the head.
    if (x == nullptr || std::uint64_t{pos0} + n_tok > std::numeric_limits<std::uint32_t>::max() || rot_dim == 0 || rot_dim % 2 != 0 ||
        n_tok == 0 || n_head == 0 || head_dim == 0 || std::uint64_t{rot_offset} + rot_dim > head_dim || !finite_positive(freq_base) ||
        !finite_positive(freq_scale) || !std::isfinite(ext_factor) || !std::isfinite(attn_factor) || !std::isfinite(beta_fast) ||
        !std::isfinite(beta_slow))
        return 0;
    // The size list is four bytes times every dimension, so the whole of each head must be there
    // and not just the rotated span.
    if (!keel_gpu_tensors_hold({{x, {4, head_dim, n_head, n_tok}}})) return keel_gpu_undersized(label, "buffer");
    const keel_metal_args_glm_indexer_rope_tail args{n_tok,     n_head,     head_dim,   rot_dim,     rot_offset, pos0,      n_ctx_orig,
                                                     freq_base, freq_scale, ext_factor, attn_factor, beta_fast,  beta_slow};
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_indexer_rope_tail_f32");
        // Returning false before the dispatch leaves this step unencoded when the pipeline or its
        // arguments cannot be had.
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, x);
        // One grid cell per head and token; the kernel gets the span and positions from args.
        cb.dispatch(*pipeline, {n_head, n_tok, 1}, label);
        return true;
    });
}

int keel_gpu_glm_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                  std::uint32_t rot_dim, std::uint32_t pos0, std::uint32_t n_ctx_orig, float freq_base, float freq_scale,
                                  float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    // The subtraction below is unsigned and would wrap for a span wider than the head, so that
    // case is refused first. A head of 256 with rot_dim 64 gives offset 192.
    if (head_dim < rot_dim) return 0;
    return keel_gpu_glm_rope_tail_offset_tensor(x, n_tok, n_head, head_dim, rot_dim, head_dim - rot_dim, pos0, n_ctx_orig, freq_base,
                                                freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, "GLM RoPE");
}

// Offset 0 puts the span at the front of each head; the shared function refuses a rot_dim above
// head_dim.
int keel_gpu_glm_indexer_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                          std::uint32_t rot_dim, std::uint32_t pos0, std::uint32_t n_ctx_orig, float freq_base,
                                          float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return keel_gpu_glm_rope_tail_offset_tensor(x, n_tok, n_head, head_dim, rot_dim, 0, pos0, n_ctx_orig, freq_base, freq_scale,
                                                ext_factor, attn_factor, beta_fast, beta_slow, "GLM indexer RoPE");
}

int keel_gpu_glm_indexer_score_one_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights,
                                          keel_gpu_tensor indexer_cache, std::uint32_t n_rows, std::uint32_t n_head,
                                          std::uint32_t head_dim, int cache_f16, float scale) {
    if (!keel_gpu_encode_ready()) return 0;
    if (scores == nullptr || q == nullptr || weights == nullptr || indexer_cache == nullptr || n_rows == 0 || n_head == 0 ||
        head_dim == 0 || !finite_positive(scale))
        return 0;
    if (!keel_gpu_tensors_hold({{scores, {4, n_rows}},
                                {q, {4, n_head, head_dim}},
                                {weights, {4, n_head}},
                                {indexer_cache, {element_bytes(cache_f16), n_rows, head_dim}}}))
        return keel_gpu_undersized("GLM indexer score");
    // The direct kernel is picked only for exactly 32 heads of 128; another shape takes the
    // general kernel, and the label tells which one ran.
    const bool direct = n_head == tiled_heads && head_dim == batch_head_dim;
    const char* kernel = direct ? "kernel_glm_indexer_score_one_direct" : "kernel_glm_indexer_score_one";
    const char* label = direct ? "GLM indexer direct score" : "GLM indexer score";
    const keel_metal_args_glm_indexer_score_one args{n_rows, n_head, head_dim, cache_f16 != 0 ? 1u : 0u, scale};
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, q);
        keel_gpu_bind_tensor(cb, 2, weights);
        keel_gpu_bind_tensor(cb, 3, indexer_cache);
        keel_gpu_bind_tensor(cb, 4, scores);
        cb.dispatch(*pipeline, keel_gpu_fold_grid(n_rows), label);
        return true;
    });
}

int keel_gpu_glm_indexer_scores_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights,
                                             keel_gpu_tensor indexer_cache, std::uint32_t n_rows, std::uint32_t n_tok, std::uint32_t pos0,
                                             std::uint32_t n_head, float scale, std::uint32_t head_dim, int cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    // The token span must end within n_rows, so each token's own row exists: with n_rows 100 and
    // pos0 92, 8 tokens pass and 9 are refused. head_dim is a parameter, but only 128 is accepted.
    if (scores == nullptr || q == nullptr || weights == nullptr || indexer_cache == nullptr || n_rows == 0 || n_tok == 0 || n_head == 0 ||
        pos0 >= n_rows || std::uint64_t{pos0} + n_tok > n_rows || head_dim != batch_head_dim || !finite_positive(scale))
        return 0;
    // 512 is the byte size of one head's query, 128 values of four bytes.
    if (!keel_gpu_tensors_hold({{scores, {4, n_rows, n_tok}},
                                {q, {512, n_tok, n_head}},
                                {weights, {4, n_tok, n_head}},
                                {indexer_cache, {element_bytes(cache_f16), n_rows, batch_head_dim}}}))
        return keel_gpu_undersized("GLM indexer batch scores");
    // Strides are in bytes and computed in 64 bits. With 32 heads a token's queries span 16384
    // bytes and its weights 128, while its scores take 4 * n_rows.
    const keel_metal_args_glm_indexer_scores_batch args{
        n_rows, n_tok, n_head, batch_head_dim, pos0, cache_f16 != 0 ? 1u : 0u, 512ull * n_head, 512, 4ull * n_head, 4ull * n_rows, scale};
    // The tiled kernel needs quality mode off, exactly 32 heads and at least one full tile of 8
    // tokens; otherwise the plain batch kernel runs.
    const bool tiled = keel_gpu_modes().quality_mode == 0 && n_head == tiled_heads && n_tok >= tiled_min_tokens;
    return keel_gpu_encode_on_current("GLM indexer batch scores", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(tiled ? "kernel_glm_indexer_scores_tiled" : "kernel_glm_indexer_scores_batch");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, q);
        keel_gpu_bind_tensor(cb, 2, weights);
        keel_gpu_bind_tensor(cb, 3, indexer_cache);
        keel_gpu_bind_tensor(cb, 4, scores);
        // A tile spans 32 rows by 8 tokens and both counts round up, so 100 rows and 9 tokens give
        // a 4 by 2 grid whose last tiles are partly filled. This grid must change together with
        // the kernel choice above.
        const std::array<std::uint32_t, 3> grid =
            tiled ? std::array<std::uint32_t, 3>{(n_rows + 31) / 32, (n_tok + 7) / 8, 1} : keel_gpu_fold_grid_z(n_rows, n_tok);
        cb.dispatch(*pipeline, grid, "GLM indexer batch scores");
        return true;
    });
}
