/*
 * Records the GLM decoder's dense attention work: filling the key and value caches, attending over
 * them, and writing ranges of selected rows. Each entry point checks its arguments and tensor
 * sizes before encoding on the current command buffer. Attention runs either through one full
 * kernel reading the caches directly or through the tiled flash kernel reading an F16 copy in a
 * named scratch. That scratch is shared state: the staged builder fills it along with the caches,
 * and the staged attention reads it without copying, so the builder must be recorded first with
 * the same token and head counts.
 */
#include "keel/gpu/keel_gpu_glm_dense_attention.h"

#include <cmath>
#include <cstdio>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_flash_attn.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

// The longest cache_len each attention path accepts; a longer one returns 0, leaving the caller to
// choose another path.
constexpr std::uint32_t full_attention_max_len = 7680;
constexpr std::uint32_t flash_max_len = 8192;
constexpr std::uint32_t flash_dim = 256;

// The two frequency values must also be positive, while the other factors need only be finite, so
// zero or negative ones pass.
bool yarn_valid(const keel_glm_yarn& y) {
    return std::isfinite(y.freq_base) && y.freq_base > 0 && std::isfinite(y.freq_scale) && y.freq_scale > 0 && std::isfinite(y.ext_factor) &&
           std::isfinite(y.attn_factor) && std::isfinite(y.beta_fast) && std::isfinite(y.beta_slow);
}

// Both builders gather their arguments here so that they share the same checks and the same first
// bindings.
struct build_call {
    keel_gpu_tensor key_cache, value_cache, kv_raw, k_nope, value;
    keel_metal_args_glm_build_kv_cache args;
};

// The builders' silent checks.
bool build_args_valid(const build_call& c) {
    const keel_metal_args_glm_build_kv_cache& a = c.args;
    if (c.key_cache == nullptr || c.value_cache == nullptr || c.kv_raw == nullptr || c.k_nope == nullptr || c.value == nullptr) return false;
    if (a.n_tokens == 0 || a.cache_cap == 0 || a.n_head == 0 || a.qk_rope == 0 || a.value_dim == 0 || a.kv_raw_dim == 0) return false;
    // The rotated part must have an even width, and the full key width must fit the 32 bits the
    // kernel arguments use.
    if (a.qk_rope % 2 != 0 || std::uint64_t{a.qk_nope} + a.qk_rope > UINT32_MAX) return false;
    // Each raw row has to hold the low-rank part and the rotated key part together.
    if (std::uint64_t{a.kv_raw_dim} < std::uint64_t{a.kv_lora_dim} + a.qk_rope) return false;
    // Compared by subtraction so that pos0 + n_tokens cannot wrap: with pos0 4000 and a capacity
    // of 4096, 96 tokens pass and 97 fail. The first test keeps the subtraction from going below
    // zero.
    if (a.pos0 > a.cache_cap || a.cache_cap - a.pos0 < a.n_tokens) return false;
    return yarn_valid({a.freq_base, a.freq_scale, a.ext_factor, a.attn_factor, a.beta_fast, a.beta_slow});
}

// The caches are measured at full capacity, not just up to the rows written, with 2 or 4 bytes a
// value; the three inputs are F32 and need n_tokens rows.
bool build_sizes_hold(const build_call& c) {
    const keel_metal_args_glm_build_kv_cache& a = c.args;
    const std::uint64_t element = a.cache_f16 != 0 ? 2 : 4;
    return keel_gpu_tensors_hold({{c.key_cache, {a.cache_cap, a.n_head, std::uint64_t{a.qk_nope} + a.qk_rope, element}},
                                  {c.value_cache, {a.cache_cap, a.n_head, a.value_dim, element}},
                                  {c.kv_raw, {a.n_tokens, a.kv_raw_dim, 4}},
                                  {c.k_nope, {a.n_tokens, a.n_head, a.qk_nope, 4}},
                                  {c.value, {a.n_tokens, a.n_head, a.value_dim, 4}}});
}

// Only a switch value of exactly 1 disables the grouped kernel.
bool group4_disabled() {
    return keel_gpu_word_switch("KEEL_METAL_DISABLE_GLM_DECODE_KV_GROUP4", base::textOf(base::switches().keel_glm_no_decode_kv_group4)) == 1;
}

// Slot 0 belongs to the arguments, and the staged builder adds its two scratch bindings at 6 and
// 7, so these numbers must stay in step with both kernels.
void bind_builder(gpu::CommandBuffer& cb, const build_call& c) {
    keel_gpu_bind_tensor(cb, 1, c.kv_raw);
    keel_gpu_bind_tensor(cb, 2, c.k_nope);
    keel_gpu_bind_tensor(cb, 3, c.value);
    keel_gpu_bind_tensor(cb, 4, c.key_cache);
    keel_gpu_bind_tensor(cb, 5, c.value_cache);
}

// The argument struct is filled by position and then copied to the kernel as raw bytes, so the
// order here must follow its fields exactly.
build_call make_build_call(keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, keel_gpu_tensor kv_raw, keel_gpu_tensor k_nope,
                           keel_gpu_tensor value, std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_cap, const keel_glm_yarn& y,
                           std::uint32_t n_head, std::uint32_t kv_raw_dim, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                           std::uint32_t qk_rope, std::uint32_t value_dim, std::uint32_t n_ctx_orig, bool cache_f16) {
    return {key_cache,
            value_cache,
            kv_raw,
            k_nope,
            value,
            {pos0, n_tokens, cache_cap, n_head, kv_raw_dim, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, cache_f16 ? 1u : 0u, 0,
             y.freq_base, y.freq_scale, y.ext_factor, y.attn_factor, y.beta_fast, y.beta_slow}};
}

}  // namespace

int keel_gpu_glm_build_kv_cache_tensor(keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, keel_gpu_tensor kv_raw, keel_gpu_tensor k_nope,
                                       keel_gpu_tensor value, std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_cap,
                                       float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                       std::uint32_t n_head, std::uint32_t kv_raw_dim, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                       std::uint32_t qk_rope, std::uint32_t value_dim, std::uint32_t n_ctx_orig, bool cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    const build_call c = make_build_call(key_cache, value_cache, kv_raw, k_nope, value, pos0, n_tokens, cache_cap,
                                         {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow}, n_head, kv_raw_dim, kv_lora_dim,
                                         qk_nope, qk_rope, value_dim, n_ctx_orig, cache_f16);
    if (!build_args_valid(c)) return 0;
    if (!build_sizes_hold(c)) return keel_gpu_undersized("GLM KV cache builder");
    // The grouped kernel serves only one-token calls with at least four heads; anything else gets
    // a work group per token and head.
    const bool group4 = n_tokens == 1 && n_head >= 4 && !group4_disabled();
    return keel_gpu_encode_on_current("GLM KV cache build", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(group4 ? "kernel_glm_build_kv_cache_decode_group4" : "kernel_glm_build_kv_cache");
        if (pipeline == nullptr || !cb.set_bytes(0, &c.args, sizeof c.args)) return false;
        bind_builder(cb, c);
        if (group4) {
            // Heads are rounded up to groups of four: 20 heads take 5 work groups and 21 take 6.
            cb.dispatch(*pipeline, {1, (n_head + 3) / 4, 1}, "GLM KV cache build");
        } else {
            cb.dispatch(*pipeline, {n_tokens, n_head, 1}, "GLM KV cache build");
        }
        return true;
    });
}

int keel_gpu_glm_build_kv_cache_flash_tensor(keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, keel_gpu_tensor kv_raw,
                                             keel_gpu_tensor k_nope, keel_gpu_tensor value, std::uint32_t pos0, std::uint32_t n_tokens,
                                             std::uint32_t cache_cap, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                             float beta_fast, float beta_slow, std::uint32_t n_head, std::uint32_t kv_raw_dim,
                                             std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope, std::uint32_t value_dim,
                                             std::uint32_t n_ctx_orig, bool cache_f16) {
    // The staging has no room for earlier rows, since it is sized for n_tokens alone, so a build
    // must start at position 0.
    if (!keel_gpu_encode_ready() || pos0 != 0) return 0;
    const build_call c = make_build_call(key_cache, value_cache, kv_raw, k_nope, value, pos0, n_tokens, cache_cap,
                                         {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow}, n_head, kv_raw_dim, kv_lora_dim,
                                         qk_nope, qk_rope, value_dim, n_ctx_orig, cache_f16);
    if (!build_args_valid(c)) return 0;
    if (!build_sizes_hold(c)) return keel_gpu_undersized("GLM staged KV cache builder");
    const std::uint64_t qk_dim = std::uint64_t{qk_nope} + qk_rope;
    std::uint64_t staged = 0;
    // The product is checked for overflow because it sizes an allocation. For 1,024 tokens, 20
    // heads and key and value widths of 256 it is 1,024 × 20 × 2 × 512 = 20,971,520 bytes.
    if (!keel_gpu_checked_product({n_tokens, n_head, 2, qk_dim + value_dim}, &staged)) return 0;
    return keel_gpu_encode_on_current("GLM staged KV cache build", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_glm_build_kv_cache_flash");
        const std::shared_ptr<gpu::Buffer> scratch = keel_gpu_named_scratch(keel_glm_flash_kv_scratch, staged);
        if (pipeline == nullptr || scratch == nullptr || !cb.set_bytes(0, &c.args, sizeof c.args)) return false;
        bind_builder(cb, c);
        cb.bind_buffer(6, scratch, 0);
        // Values follow all the keys in the same scratch, 10,485,760 bytes in for the sizes above.
        // The staged attention computes the same offset from its own counts, so the two must
        // change together.
        cb.bind_buffer(7, scratch, 2ull * n_tokens * n_head * qk_dim);
        cb.dispatch(*pipeline, {n_tokens, n_head, 1}, "GLM staged KV cache build");
        return true;
    });
}

int keel_gpu_glm_attention_full_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache, keel_gpu_tensor value_cache,
                                       std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len, std::uint32_t cache_cap,
                                       std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim, bool cache_f16) {
    if (!keel_gpu_encode_ready()) return 0;
    if (heads == nullptr || q == nullptr || key_cache == nullptr || value_cache == nullptr) return 0;
    if (n_tokens == 0 || cache_len == 0 || cache_cap == 0 || n_head == 0 || qk_dim == 0 || value_dim == 0 || qk_dim % 4 != 0) return 0;
    // The query rows pos0 to pos0 + n_tokens - 1 must already lie within the first cache_len rows
    // of the cache, so the cache has to be built for these tokens before they attend.
    if (cache_len > full_attention_max_len || pos0 > cache_len || cache_len > cache_cap || cache_len - pos0 < n_tokens) return 0;
    const std::uint64_t element = cache_f16 ? 2 : 4;
    // Caches are checked at cache_cap rows even though only cache_len of them are attended to.
    if (!keel_gpu_tensors_hold({{heads, {n_tokens, n_head, value_dim, 4}},
                                {q, {n_tokens, n_head, qk_dim, 4}},
                                {key_cache, {cache_cap, n_head, qk_dim, element}},
                                {value_cache, {cache_cap, n_head, value_dim, element}}})) {
        return keel_gpu_undersized("GLM attention");
    }
    // The last field is the usual dot-product scale, 1/sqrt(qk_dim): a width of 256 gives 0.0625.
    const keel_metal_args_glm_attention_full args{pos0,      n_tokens,          cache_len, cache_cap, n_head, qk_dim, value_dim, 2,
                                                  cache_f16, 0,                 0,         1.0f / std::sqrt(static_cast<float>(qk_dim))};
    return keel_gpu_encode_on_current("GLM full attention", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_glm_attention_full");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, q);
        keel_gpu_bind_tensor(cb, 2, key_cache);
        keel_gpu_bind_tensor(cb, 3, value_cache);
        keel_gpu_bind_tensor(cb, 4, heads);
        cb.dispatch(*pipeline, {n_tokens, n_head, 1}, "GLM full attention");
        return true;
    });
}

namespace {

// FlashAttention over the staged K/V: limits, sizes, the causal mask, the
// copy into the staging unless `staged`, then the tiled kernel.
int glm_flash(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, std::uint32_t pos0,
              std::uint32_t n_tokens, std::uint32_t cache_len, std::uint32_t cache_cap, std::uint32_t n_head, std::uint32_t qk_dim,
              std::uint32_t value_dim, bool cache_f16, bool staged) {
    if (!keel_gpu_encode_ready()) return 0;
    if (heads == nullptr || q == nullptr || key_cache == nullptr || value_cache == nullptr) return 0;
    // The tiled kernel is used here with rows of 256 values only, so both widths must match
    // exactly.
    if (n_tokens == 0 || cache_len == 0 || cache_cap == 0 || n_head == 0 || qk_dim != flash_dim || value_dim != flash_dim) return 0;
    if (cache_len > flash_max_len || pos0 > cache_len || cache_len > cache_cap || cache_len - pos0 < n_tokens) return 0;
    // Keys are laid out as one row per head and position. Fewer than 2^24 such rows of 512 bytes
    // keeps each half of the staging under 8 GiB; at 8,192 positions that allows up to 2,047
    // heads.
    if (std::uint64_t{n_head} * cache_len >= (1ull << 24)) return 0;
    const std::uint64_t element = cache_f16 ? 2 : 4;
    if (!keel_gpu_tensors_hold({{heads, {n_tokens, n_head, flash_dim, 4}},
                                {q, {n_tokens, n_head, flash_dim, 4}},
                                {key_cache, {cache_cap, n_head, flash_dim, element}},
                                {value_cache, {cache_cap, n_head, flash_dim, element}}})) {
        return keel_gpu_undersized("GLM FlashAttention");
    }
    // A row is 256 F16 values, or 512 bytes, and half covers all the keys. With 20 heads and 1,024
    // positions it is 10,485,760, matching where the staged builder puts its values.
    const std::uint64_t row = 2ull * flash_dim, half = std::uint64_t{n_head} * cache_len * row;
    std::shared_ptr<gpu::Buffer> kv;
    if (staged) {
        // This path expects a scratch that already exists, since a fresh one would hold no keys or
        // values. Only its presence is tested, so the caller answers for the builder having run
        // with matching sizes.
        kv = keel_gpu_named_scratch_held(keel_glm_flash_kv_scratch, 2 * half);
        if (kv == nullptr) {
            std::fprintf(stderr, "keel: GLM staged FlashAttention KV scratch is missing\n");
            return 0;
        }
    } else {
        kv = keel_gpu_named_scratch(keel_glm_flash_kv_scratch, 2 * half);
        if (kv == nullptr) return 0;
    }
    // The CPU writes the mask while recording, whereas the block map is written by a recorded
    // step. A mask buffer of its own keeps this call from overwriting one that earlier recorded
    // work has yet to read. It takes 2 bytes per query and key: 1,024 of each need 2 MiB.
    const std::shared_ptr<gpu::Buffer> mask = keel_gpu_new_transient_buffer(2ull * n_tokens * cache_len, "keel_glm_flash_attn_mask");
    const std::shared_ptr<gpu::Buffer> blk = keel_gpu_named_scratch("keel_glm_flash_attn_blk", keel_flash_attn_blk_bytes(n_tokens, cache_len));
    if (mask == nullptr || blk == nullptr) return 0;
    keel_gpu_fill_raw_prefill_mask(static_cast<std::uint16_t*>(mask->mapped), pos0, n_tokens, cache_len, 0);
    keel_flash_attn_call call;
    call.q = {q->buffer, q->offset};
    call.kv = {kv, 0};
    // Keys and values share one buffer, so setting v keeps the kernel from taking the key rows as
    // values.
    call.v = {kv, half};
    call.mask = {mask, 0};
    call.sinks = call.q;  // read only with sinks
    call.out = {heads->buffer, heads->offset};
    call.n_rows = n_tokens;
    call.n_head = n_head;
    call.n_keys = cache_len;
    // Each query row needs its own mask row because the mask is causal; 0 here would make them all
    // read the first.
    call.mask_row_bytes = 2ull * cache_len;
    call.dim = flash_dim;
    // Every query head has its own keys and values, so the KV head count equals n_head.
    call.n_kv_head = n_head;
    call.has_sinks = false;
    // A separate name keeps this pad apart from the default scratch that other attention calls
    // use.
    call.pad_scratch = "keel_glm_flash_attn_pad";
    return keel_gpu_encode_on_current("GLM FlashAttention", [&](gpu::CommandBuffer& cb) {
        // The copy is recorded ahead of the attention on the same command buffer, because the
        // attention reads what it writes.
        if (!staged) {
            // The copy also reorders: the cache is [position][head], the staging [head][position].
            // With 20 heads and an F32 cache, the source steps 20,480 bytes per position and 1,024
            // per head, while the destination steps 512 per position and cache_len × 512 per head.
            const keel_gpu_strides strides{std::uint64_t{n_head} * flash_dim * element, flash_dim * element, row, cache_len * row};
            const bool copied =
                cache_f16 ? keel_gpu_encode_cpy_f16_f16_3d(&cb, key_cache->buffer, key_cache->offset, kv, 0, flash_dim, cache_len, n_head, strides) &&
                                keel_gpu_encode_cpy_f16_f16_3d(&cb, value_cache->buffer, value_cache->offset, kv, half, flash_dim, cache_len, n_head,
                                                               strides)
                          : keel_gpu_encode_cpy_f32_f16_3d(&cb, key_cache->buffer, key_cache->offset, kv, 0, flash_dim, cache_len, n_head, strides) &&
                                keel_gpu_encode_cpy_f32_f16_3d(&cb, value_cache->buffer, value_cache->offset, kv, half, flash_dim, cache_len, n_head,
                                                               strides);
            if (!copied) return false;
        }
        // The tiled encoder takes a slot whose buffer a step callback may replace. No callback is
        // passed, so a local slot is enough.
        gpu::CommandBuffer* slot = &cb;
        return keel_gpu_encode_flash_attn_tiled(&slot, call, {blk, 0}, true);
    });
}

}  // namespace

int keel_gpu_glm_attention_flash_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache, keel_gpu_tensor value_cache,
                                        std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len, std::uint32_t cache_cap,
                                        std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim, bool cache_f16) {
    return glm_flash(heads, q, key_cache, value_cache, pos0, n_tokens, cache_len, cache_cap, n_head, qk_dim, value_dim, cache_f16, false);
}

int keel_gpu_glm_attention_flash_staged_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache,
                                               keel_gpu_tensor value_cache, std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len,
                                               std::uint32_t cache_cap, std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim,
                                               bool cache_f16) {
    // The staging holds just the rows of one build from position 0, so the queries must cover the
    // whole cache. A continuation, such as pos0 64, has to use the copying variant.
    if (pos0 != 0 || n_tokens != cache_len) return 0;
    return glm_flash(heads, q, key_cache, value_cache, pos0, n_tokens, cache_len, cache_cap, n_head, qk_dim, value_dim, cache_f16, true);
}

int keel_gpu_glm_fill_selected_range_tensor(keel_gpu_tensor selected, std::uint32_t n_selected) {
    if (!keel_gpu_encode_ready() || selected == nullptr || n_selected == 0) return 0;
    // Entries are 4 bytes each, and the buffer must hold all n_selected of them.
    if (!keel_gpu_tensor_holds(selected, 4ull * n_selected)) return keel_gpu_undersized("GLM selected range", "buffer");
    const keel_metal_args_glm_fill_selected_range args{n_selected};
    return keel_gpu_encode_on_current("GLM selected range", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_glm_fill_selected_range");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, selected);
        // A work group covers 256 entries, rounded up: 1,000 entries take 4 groups.
        cb.dispatch(*pipeline, {(n_selected + 255) / 256, 1, 1}, "GLM selected range");
        return true;
    });
}

int keel_gpu_glm_fill_selected_range_batch_tensor(keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t pos0,
                                                  std::uint32_t n_selected, std::uint32_t pad_row) {
    if (!keel_gpu_encode_ready() || selected == nullptr || n_tokens == 0 || n_selected == 0) return 0;
    const std::uint64_t count = std::uint64_t{n_tokens} * n_selected;
    // The product of two 32-bit counts fits 64 bits, but four times it may not; the first test
    // rules out that wrap before the byte size is compared.
    if (count > (1ull << 62) - 1 || !keel_gpu_tensor_holds(selected, 4 * count)) return keel_gpu_undersized("GLM selected range batch", "buffer");
    const keel_metal_args_glm_fill_selected_range_batch args{n_tokens, pos0, n_selected, pad_row};
    return keel_gpu_encode_on_current("GLM selected range batch", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_glm_fill_selected_range_batch");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, selected);
        // The group count stays 64-bit until it is folded into a grid, as it can exceed what one
        // 32-bit dimension holds. 300 tokens with 500 rows each make 150,000 entries and 586
        // groups.
        cb.dispatch(*pipeline, keel_gpu_fold_grid((count + 255) / 256), "GLM selected range batch");
        return true;
    });
}
