/*
 * Encodes the GPU steps that turn raw key/value rows into GLM's compact caches. The latent part
 * can be normalized into a tensor of its own, which then feeds the key projection and the compact
 * store, or one fused dispatch can normalize queries and latent rows and fill both caches. The
 * indexer's keys have a separate path with their own norm weight, bias and rotary settings.
 * Weights are read in place from the mapped model, so besides its tensors an entry checks the
 * model ranges it reads before it encodes. Cache writes start at row pos0, and the caller keeps
 * track of that position.
 */
#include "keel/gpu/keel_gpu_glm_kv.h"

#include <cmath>
#include <cstdio>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// Widest qk_nope the projection kernel takes; the entry refuses more rather than run it.
constexpr std::uint32_t k_b_max_width = 256;

// Adds the common prefix and the newline, so callers pass only the rest of the sentence.
void say(const char* line) { std::fprintf(stderr, "keel: Metal GLM %s\n", line); }

// The bytes of one cache element.
std::uint64_t element_bytes(int cache_f16) { return cache_f16 != 0 ? 2 : 4; }

// A model range of F32 values, or false after `line`.
bool weight_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t count, const char* line,
                   const char* range, keel_gpu_window* w) {
    // count is in values and the range in bytes, hence the factor 4; count is 64-bit, so a 32-bit
    // dimension cannot overflow here. On failure w is left unset and must not be bound.
    if (!keel_gpu_model_range_fits(model_size, offset, 4 * count)) {
        say(line);
        return false;
    }
    // The window's buffer and offset are bound as a pair, since the weights need not start at the
    // buffer's beginning.
    return keel_gpu_model_window(model_map, model_size, offset, 4 * count, range, w);
}

}  // namespace

// Reads rows of kv_raw_dim values and writes rows of kv_lora_dim, so the output is packed without
// the rest of the raw row.
int keel_gpu_glm_kv_lora_rms_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor kv_raw, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t n_tok, std::uint32_t kv_raw_dim,
                                         std::uint32_t kv_lora_dim, float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    // The latent width must be a multiple of four and no wider than the raw row. An eps of zero is
    // allowed, while a negative, infinite or NaN one is refused.
    if (out == nullptr || kv_raw == nullptr || model_map == nullptr || kv_lora_dim == 0 || kv_lora_dim % 4 != 0 ||
        kv_lora_dim > kv_raw_dim || n_tok == 0 || !std::isfinite(eps) || eps < 0)
        return 0;
    if (!keel_gpu_tensors_hold({{kv_raw, {4, kv_raw_dim, n_tok}}, {out, {4, kv_lora_dim, n_tok}}}))
        return keel_gpu_undersized("GLM KV RMS norm");
    const std::uint64_t bytes = 4ull * kv_lora_dim;
    // The range is checked here before either window function is called, so a bad offset gets its
    // own line whichever one is chosen.
    if (!keel_gpu_model_range_fits(model_size, weight_offset, bytes)) {
        say("KV RMS norm weight range is outside the mapped model");
        return 0;
    }
    const base::Switches& s = base::switches();
    keel_gpu_window w;
    // The exact window is used for a single token with weights of at most 1 MiB (262144 values of
    // four bytes), unless the switch turns it off. Batches take the general window.
    const bool exact = n_tok == 1 && kv_lora_dim <= 262144 && !s.keel_gpu_no_decode_norm_exact_views;
    // Both window functions take the same arguments, so the condition only selects which one is
    // called.
    if (!(exact ? keel_gpu_model_exact_window : keel_gpu_model_window)(model_map, model_size, weight_offset, bytes,
                                                                        "GLM KV RMS norm weight range", &w))
        return 0;
    const keel_metal_args_glm_kv_lora_rms_norm args{n_tok, kv_raw_dim, kv_lora_dim, eps};
    return keel_gpu_encode_on_current("GLM KV RMS norm", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_kv_lora_rms_norm");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, kv_raw);
        cb.bind_buffer(2, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 3, out);
        cb.dispatch(*pipeline, {n_tok, 1, 1}, "GLM KV RMS norm");
        return true;
    });
}

// Projects each normalized latent row to qk_nope values per head, giving n_tok * n_head * qk_nope
// floats in out.
int keel_gpu_glm_k_b_project_typed_tensor(keel_gpu_tensor out, keel_gpu_tensor kv_norm, const void* model_map, std::uint64_t model_size,
                                          std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_tok,
                                          std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t n_head) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || kv_norm == nullptr || model_map == nullptr || n_tok == 0 || kv_lora_dim == 0 || qk_nope == 0 || n_head == 0)
        return 0;
    // Q4_K packs values in blocks of 256, so the width must be a whole number of them. Together
    // with the width limit further down, that leaves 256 as the only width Q4_K can have here.
    const bool supported = weight_type == keel_gguf_q4_0 || weight_type == keel_gguf_q8_0 || (weight_type == keel_gguf_q4_k && qk_nope % 256 == 0);
    std::uint64_t row_bytes = 0;
    // row_bytes is filled by this call and used in the weight size below, so the type check has to
    // come first.
    if (!supported || !keel_gpu_quant_row_bytes(weight_type, qk_nope, &row_bytes)) {
        say("k_b projection received unsupported weight type");
        return 0;
    }
    if (!keel_gpu_tensors_hold({{kv_norm, {4, kv_lora_dim, n_tok}}, {out, {4, qk_nope, n_head, n_tok}}}))
        return keel_gpu_undersized("GLM k_b projection");
    // The matrix holds one quantized row of qk_nope values per head and latent index. row_bytes is
    // 64-bit and leads the product, so it does not wrap at 32 bits: rows of 204 bytes with 64
    // heads and latent 512 make 6684672 bytes.
    const std::uint64_t weight_bytes = row_bytes * n_head * kv_lora_dim;
    if (!keel_gpu_model_range_fits(model_size, weight_offset, weight_bytes)) {
        say("k_b projection range is outside the mapped model");
        return 0;
    }
    // The width is tested after the buffers and the range, so when several things are wrong the
    // earlier failure is the one reported.
    if (qk_nope > k_b_max_width) {
        say("k_b projection q width is too large for the tiled kernel");
        return 0;
    }
    keel_gpu_window w;
    if (!keel_gpu_model_window(model_map, model_size, weight_offset, weight_bytes, "GLM k_b projection range", &w)) return 0;
    // Narrowing row_bytes to 32 bits loses nothing, because the width is at most 256 by now.
    const keel_metal_args_glm_k_b_project args{n_tok, kv_lora_dim, qk_nope, n_head, static_cast<std::uint32_t>(row_bytes), weight_type, 0, 0};
    return keel_gpu_encode_on_current("GLM k_b projection", [&](gpu::CommandBuffer& cb) {
        // This one kernel serves all the accepted weight types despite its name; weight_type and
        // row_bytes in args tell it which layout to read.
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_k_b_project_q8_0");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        cb.bind_buffer(1, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 2, kv_norm);
        keel_gpu_bind_tensor(cb, 3, out);
        // One grid cell per token and head, each covering a whole row of qk_nope outputs.
        cb.dispatch(*pipeline, {n_tok, n_head, 1}, "GLM k_b projection");
        return true;
    });
}

// Takes both the normalized and the raw rows: kv_norm has only the latent part, so the rotary part
// has to come from kv_raw.
int keel_gpu_glm_store_compact_kv_tensor(keel_gpu_tensor latent_cache, keel_gpu_tensor rope_cache, keel_gpu_tensor kv_norm,
                                         keel_gpu_tensor kv_raw, std::uint32_t pos0, std::uint32_t n_tok, std::uint32_t cache_cap,
                                         std::uint32_t kv_raw_dim, std::uint32_t kv_lora_dim, std::uint32_t qk_rope, int cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    // The latent and rotary parts together must fit in a raw row, and the new rows must end within
    // the cache. With cache_cap 1024 and pos0 1000, 24 tokens pass and 25 are refused; nothing
    // wraps round to row 0.
    if (latent_cache == nullptr || rope_cache == nullptr || kv_norm == nullptr || kv_raw == nullptr || n_tok == 0 || cache_cap == 0 ||
        kv_raw_dim == 0 || kv_lora_dim == 0 || qk_rope == 0 || std::uint64_t{kv_lora_dim} + qk_rope > kv_raw_dim ||
        std::uint64_t{pos0} + n_tok > cache_cap)
        return 0;
    const std::uint64_t e = element_bytes(cache_f16);
    // Both caches must hold all cache_cap rows, not just the ones written now, and use the same
    // element size. The inputs are always four-byte floats.
    if (!keel_gpu_tensors_hold({{latent_cache, {e, cache_cap, kv_lora_dim}},
                                {rope_cache, {e, cache_cap, qk_rope}},
                                {kv_norm, {4, kv_lora_dim, n_tok}},
                                {kv_raw, {4, kv_raw_dim, n_tok}}}))
        return keel_gpu_undersized("GLM compact KV store");
    const keel_metal_args_glm_store_compact_kv args{pos0, n_tok, cache_cap, kv_raw_dim, kv_lora_dim, qk_rope, cache_f16 != 0 ? 1u : 0u, 0};
    return keel_gpu_encode_on_current("GLM compact KV store", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_store_compact_kv");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, kv_norm);
        keel_gpu_bind_tensor(cb, 2, kv_raw);
        keel_gpu_bind_tensor(cb, 3, latent_cache);
        keel_gpu_bind_tensor(cb, 4, rope_cache);
        // Two grid cells per token, against three in the fused dispatch below.
        cb.dispatch(*pipeline, {n_tok, 2, 1}, "GLM compact KV store");
        return true;
    });
}

// Does the query norm, the latent norm and the cache store in one dispatch. There is no kv_norm
// output, so a caller that also needs the normalized rows as a tensor must use the separate norm.
int keel_gpu_glm_qkv_norm_store_compact_kv_tensor(keel_gpu_tensor q_out, keel_gpu_tensor q_in, const void* model_map,
                                                  std::uint64_t model_size, std::uint64_t q_weight_offset, std::uint32_t q_n,
                                                  keel_gpu_tensor latent_cache, keel_gpu_tensor rope_cache, float eps,
                                                  keel_gpu_tensor kv_raw, std::uint64_t kv_weight_offset, std::uint32_t pos0,
                                                  std::uint32_t n_tok, std::uint32_t cache_cap, std::uint32_t kv_raw_dim,
                                                  std::uint32_t kv_lora_dim, std::uint32_t qk_rope, int cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    // Both normalized widths must divide by four because args also carries them as counts of four;
    // a remainder would be lost in that division.
    if (q_out == nullptr || q_in == nullptr || model_map == nullptr || latent_cache == nullptr || rope_cache == nullptr || kv_raw == nullptr ||
        q_n == 0 || q_n % 4 != 0 || kv_lora_dim == 0 || kv_lora_dim % 4 != 0 || qk_rope == 0 || kv_raw_dim == 0 || n_tok == 0 ||
        cache_cap == 0 || pos0 > cache_cap || std::uint64_t{kv_lora_dim} + qk_rope > kv_raw_dim || std::uint64_t{pos0} + n_tok > cache_cap)
        return 0;
    const std::uint64_t e = element_bytes(cache_f16);
    if (!keel_gpu_tensors_hold({{q_in, {4, q_n, n_tok}},
                                {q_out, {4, q_n, n_tok}},
                                {latent_cache, {e, cache_cap, kv_lora_dim}},
                                {rope_cache, {e, cache_cap, qk_rope}},
                                {kv_raw, {4, kv_raw_dim, n_tok}}}))
        return keel_gpu_undersized("GLM fused q/kv norm compact store");
    constexpr const char* range_line = "fused q/kv norm compact store weight range is outside the mapped model";
    keel_gpu_window qw, kvw;
    // The query weights are checked first and a failure stops there. Both ranges share one message
    // for lying outside the model, so that line does not say which of them failed.
    if (!weight_window(model_map, model_size, q_weight_offset, q_n, range_line, "GLM fused q/kv norm q weight range", &qw) ||
        !weight_window(model_map, model_size, kv_weight_offset, kv_lora_dim, range_line, "GLM fused q/kv norm kv weight range", &kvw))
        return 0;
    // Widths go in twice, as values and as groups of four: a q_n of 2048 is passed as 2048 and
    // 512.
    const keel_metal_args_glm_qkv_norm_store_compact_kv args{
        pos0, n_tok, cache_cap, q_n, q_n / 4, kv_raw_dim, kv_lora_dim, kv_lora_dim / 4, qk_rope, cache_f16 != 0 ? 1u : 0u, eps, 0};
    return keel_gpu_encode_on_current("GLM fused q/kv norm compact store", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_qkv_norm_store_compact_kv");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        // The slots alternate between tensors and model windows; each norm's weights sit right
        // after its input, in slots 2 and 5.
        keel_gpu_bind_tensor(cb, 1, q_in);
        cb.bind_buffer(2, qw.buffer, qw.offset);
        keel_gpu_bind_tensor(cb, 3, q_out);
        keel_gpu_bind_tensor(cb, 4, kv_raw);
        cb.bind_buffer(5, kvw.buffer, kvw.offset);
        keel_gpu_bind_tensor(cb, 6, latent_cache);
        keel_gpu_bind_tensor(cb, 7, rope_cache);
        cb.dispatch(*pipeline, {n_tok, 3, 1}, "GLM fused q/kv norm compact store");
        return true;
    });
}

// Unlike the compact store, this takes raw keys and does the norm and rotary steps on the way into
// the cache, so the caller must not rotate them beforehand.
int keel_gpu_glm_store_indexer_k_tensor(keel_gpu_tensor indexer_cache, keel_gpu_tensor raw_k, const void* model_map,
                                        std::uint64_t model_size, std::uint64_t norm_weight_offset, std::uint64_t norm_bias_offset,
                                        std::uint32_t pos0, std::uint32_t n_tok, float eps, float freq_base, float freq_scale,
                                        float ext_factor, float attn_factor, float beta_fast, float beta_slow, std::uint32_t cache_cap,
                                        std::uint32_t head_dim, std::uint32_t rot_dim, std::uint32_t n_ctx_orig, int cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    // The same bounds as the compact store apply to the rows; the rotated span must also be even,
    // nonzero and no wider than the head.
    if (indexer_cache == nullptr || raw_k == nullptr || model_map == nullptr || n_tok == 0 || cache_cap == 0 ||
        std::uint64_t{pos0} + n_tok > cache_cap || rot_dim == 0 || rot_dim % 2 != 0 || rot_dim > head_dim)
        return 0;
    // The cache is sized for its full capacity, raw_k only for the tokens being added.
    if (!keel_gpu_tensors_hold({{indexer_cache, {element_bytes(cache_f16), head_dim, cache_cap}}, {raw_k, {4, head_dim, n_tok}}}))
        return keel_gpu_undersized("GLM indexer K store");
    constexpr const char* range_line = "indexer K norm range is outside the mapped model";
    keel_gpu_window w, b;
    // Weight and bias are separate model ranges of head_dim floats each, and both must be usable
    // before anything is encoded.
    if (!weight_window(model_map, model_size, norm_weight_offset, head_dim, range_line, "GLM indexer K norm weight range", &w) ||
        !weight_window(model_map, model_size, norm_bias_offset, head_dim, range_line, "GLM indexer K norm bias range", &b))
        return 0;
    // Values are matched to fields by position. The 0 after the cache flag and the closing 0.0f
    // carry no setting, but dropping the first would shift eps and everything after it.
    const keel_metal_args_glm_store_indexer_k args{pos0,      n_tok,      cache_cap,  head_dim,    rot_dim,   n_ctx_orig, cache_f16 != 0 ? 1u : 0u,
                                                   0,         eps,        freq_base,  freq_scale,  ext_factor, attn_factor, beta_fast,
                                                   beta_slow, 0.0f};
    return keel_gpu_encode_on_current("GLM indexer K store", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_glm_store_indexer_k");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, raw_k);
        cb.bind_buffer(2, w.buffer, w.offset);
        cb.bind_buffer(3, b.buffer, b.offset);
        keel_gpu_bind_tensor(cb, 4, indexer_cache);
        // One grid cell per token, each handling a full key row of head_dim values.
        cb.dispatch(*pipeline, {n_tok, 1, 1}, "GLM indexer K store");
        return true;
    });
}
