/*
 * Encodes the Metal work of GLM attention over a cache of low-rank latent rows and rotary key
 * rows. Queries are first projected into the latent space, attention then mixes cached rows, and
 * the mix is turned into head values either inside the attention work or by a separate projection,
 * whose input has the same shape as the latent results. The entries check arguments and sizes on
 * the CPU, pick a kernel by shape, weight type and batch size, and record it on the current
 * command buffer. A refused call returns 0 before anything is encoded.
 */
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// The kernels keep one latent row a group in shared memory.
constexpr std::uint32_t max_latent = 1024;
// ... and the factors of up to 128 rotary pairs.
constexpr std::uint32_t max_rope = 256;
// The fixed shape of the specialised kernels.
constexpr std::uint32_t glm_heads = 64, glm_latent = 512, glm_nope = 192, glm_qk = 256, glm_rope = 64, glm_value = 256;
// Limit on the blocks a head's selected rows may be cut into by the split decode; a larger
// n_blocks is refused.
constexpr std::uint32_t max_blocks = 64;
// Batches from this many tokens take the eight-head kernel.
constexpr std::uint32_t group8_tokens = 128;
// Value type asking for the latent result.
constexpr std::uint32_t latent_result = 1;

// Returns nothing, so callers write "return say(...), 0": the comma operator prints the line and
// then yields the 0 that reports failure.
void say(const char* operation, const char* what) { std::fprintf(stderr, "keel: Metal GLM %s %s\n", operation, what); }

// The finite tests are needed beside the sign tests, since infinity is greater than 0 and would
// pass. The base and the scale must be positive; the other four may be zero or negative.
bool rope_floats_ok(float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return std::isfinite(freq_base) && freq_base > 0 && std::isfinite(freq_scale) && freq_scale > 0 && std::isfinite(ext_factor) &&
           std::isfinite(attn_factor) && std::isfinite(beta_fast) && std::isfinite(beta_slow);
}

// Bytes of a weight row of n values: Q4_0, Q8_0, or Q4_K with n a multiple of 256.
bool row_bytes_of(std::uint32_t type, std::uint32_t n, std::uint64_t* bytes) {
    // The multiple-of-256 rule binds Q4_K alone. A 512-value latent row passes as Q4_K, but a
    // 192-value query row gives 192 % 256 = 192 and is refused.
    const bool supported = type == keel_gguf_q4_0 || type == keel_gguf_q8_0 || (type == keel_gguf_q4_k && n % 256 == 0);
    // For an unsupported type the && stops before the size call, so *bytes keeps the caller's
    // value; callers start it at 0 and use it only after true.
    return supported && keel_gpu_quant_row_bytes(type, n, bytes) != 0;
}

// Applies to the two caches only: queries, latent products and results are sized at 4 bytes a
// value whatever the flag says. Any nonzero flag means 2-byte values.
std::uint64_t element_bytes(int cache_f16) { return cache_f16 != 0 ? 2 : 4; }

// The usual 1/sqrt(d) of dot-product attention, with d the whole query width, both parts together.
// For 192 + 64 = 256 the scale is 1/16 = 0.0625. Callers have refused a zero qk_nope, so the root
// is not zero for the accepted shapes.
float attention_scale(std::uint32_t qk_nope, std::uint32_t qk_rope) { return 1.0f / std::sqrt(static_cast<float>(qk_nope + qk_rope)); }

// A binding: a tensor, or a model window when `tensor` is null.
struct Bound {
    // The kernel's buffer slot. Slot 0 carries the argument struct, so bindings start at 1.
    std::uint32_t index;
    keel_gpu_tensor tensor = nullptr;
    // Borrowed from the caller and read while recording. It must be set whenever `tensor` is null,
    // because record() then dereferences it without a test.
    const keel_gpu_window* window = nullptr;
};

// Records one dispatch: finds the pipeline by kernel name, puts the argument struct in slot 0,
// binds the rest and dispatches over `grid`. A missing pipeline or refused argument bytes gives
// false before any dispatch. True means the work was recorded; no result of the kernel is looked
// at here.
bool record(gpu::CommandBuffer& cb, const char* kernel, const void* args, std::size_t bytes, std::initializer_list<Bound> bindings,
            std::array<std::uint32_t, 3> grid, const char* label) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    if (pipeline == nullptr || !cb.set_bytes(0, args, bytes)) return false;
    for (const Bound& b : bindings) {
        if (b.tensor != nullptr) {
            keel_gpu_bind_tensor(cb, b.index, b.tensor);
        } else {
            // A window brings its own offset into the buffer, so the kernel sees the weight range
            // from its first byte.
            cb.bind_buffer(b.index, b.window->buffer, b.window->offset);
        }
    }
    cb.dispatch(*pipeline, grid, label);
    return true;
}

// The weight window of `bytes`, or false after "<operation> range is outside the mapped model".
bool weight_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes, const char* operation,
                   const char* range_what, keel_gpu_window* w) {
    // The range is tested against the model size first, so a bad offset or length gets a message
    // naming the operation and no window is asked for.
    if (!keel_gpu_model_range_fits(model_size, offset, bytes)) {
        say(operation, range_what);
        return false;
    }
    // Kept in a named local because the call below borrows its characters; for "qk lowrank" it
    // reads "GLM qk lowrank range".
    const std::string range = std::string("GLM ") + operation + " range";
    return keel_gpu_model_window(model_map, model_size, offset, bytes, range.c_str(), w);
}

}  // namespace

// Projects one token's queries into the latent space. The weight holds, for each head, kv_lora_dim
// rows of qk_nope values, so each head gets kv_lora_dim results. q keeps its full stride of qk_dim
// values a head, of which a weight row covers only qk_nope.
int keel_gpu_glm_qk_lowrank_typed_tensor(keel_gpu_tensor qk_low, keel_gpu_tensor q, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_head,
                                         std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    // qk_nope may equal qk_dim but not exceed it, or a weight row would be longer than the query
    // it multiplies. These refusals are silent, unlike the type and range failures below, which
    // print a line.
    if (qk_low == nullptr || q == nullptr || model_map == nullptr || n_head == 0 || kv_lora_dim == 0 || qk_nope == 0 || qk_nope > qk_dim)
        return 0;
    constexpr const char* op = "qk lowrank";
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(weight_type, qk_nope, &row_bytes)) return say(op, "received unsupported weight type"), 0;
    if (!keel_gpu_tensors_hold({{qk_low, {4, n_head, kv_lora_dim}}, {q, {4, n_head, qk_dim}}})) return keel_gpu_undersized("GLM qk lowrank");
    keel_gpu_window w;
    // The product starts from the 64-bit row_bytes, so it is carried out in 64 bits throughout.
    // For the fixed shape in Q8_0, where 32 values take 34 bytes, a row of 192 values is 204 bytes
    // and the range is 204 * 64 * 512 = 6684672 bytes.
    if (!weight_window(model_map, model_size, weight_offset, row_bytes * n_head * kv_lora_dim, op, "range is outside the mapped model", &w))
        return 0;
    // All four dimensions must match, because the specialised kernels are built for this one
    // shape; a single difference sends the call to the general kernel.
    const bool glm52 = n_head == glm_heads && kv_lora_dim == glm_latent && qk_nope == glm_nope && qk_dim == glm_qk;
    // This kernel takes both Q8_0 and Q4_0 despite the q8_0 in its name, and a switch can turn it
    // off.
    const bool sg = glm52 && (weight_type == keel_gguf_q8_0 || weight_type == keel_gguf_q4_0) && !base::switches().keel_gpu_no_glm_qklow_sg;
    // The second choice for the fixed shape, reached only with that switch set and only for Q8_0.
    // Q4_0 with the switch set therefore falls through to the general kernel, which learns the
    // real type from weight_type in the arguments.
    const bool staged = !sg && glm52 && weight_type == keel_gguf_q8_0;
    const char* kernel = sg ? "kernel_glm_qk_lowrank_q8_0_glm52_sg" : staged ? "kernel_glm_qk_lowrank_q8_0_glm52" : "kernel_glm_qk_lowrank_q8_0";
    // Describes the first call only, so later calls with another shape or type leave no line.
    // use_glm52 prints 1 for either of the fixed-shape kernels, and sg tells the two apart.
    if (base::switches().keel_gpu_glm_qklow_debug) {
        static bool told = false;  // once a process
        if (!told) {
            told = true;
            std::fprintf(stderr, "keel: qk_lowrank decode path: use_glm52=%d sg=%d n_head=%u kv=%u nope=%u dim=%u rb=%llu type=%u\n",
                         sg || staged ? 1 : 0, sg ? 1 : 0, n_head, kv_lora_dim, qk_nope, qk_dim,
                         static_cast<unsigned long long>(row_bytes), weight_type);
        }
    }
    // Handed to the kernel as raw bytes, so the order and width of the fields must agree with what
    // the shader declares.
    const keel_metal_args_glm_qk_lowrank args{n_head, kv_lora_dim, qk_nope, qk_dim, static_cast<std::uint32_t>(row_bytes), weight_type, 0, 0};
    return keel_gpu_encode_on_current("GLM qk lowrank", [&](gpu::CommandBuffer& cb) {
        // The grid belongs to the kernel chosen above. The sg kernel splits each head's latent
        // rows into runs of 16, giving 64 x 32 for the fixed shape; the other two take one grid
        // position a head. Changing the kernel without the grid would leave rows uncomputed or
        // computed past the end.
        return record(cb, kernel, &args, sizeof args, {{1, nullptr, &w}, {2, q}, {3, qk_low}},
                      {n_head, sg ? kv_lora_dim / 16 : 1u, 1}, "GLM qk lowrank");
    });
}

// The same projection for n_tokens tokens. Queries and results gain a leading token dimension,
// laid out token by token and then head by head, while the weight is shared by all tokens.
int keel_gpu_glm_qk_lowrank_typed_batch_tensor(keel_gpu_tensor qk_low, keel_gpu_tensor q, const void* model_map, std::uint64_t model_size,
                                               std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_tokens,
                                               std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    if (qk_low == nullptr || q == nullptr || model_map == nullptr || n_tokens == 0 || n_head == 0 || kv_lora_dim == 0 || qk_nope == 0 ||
        qk_nope > qk_dim)
        return 0;
    constexpr const char* op = "batch qk lowrank";
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(weight_type, qk_nope, &row_bytes)) return say(op, "received unsupported weight type"), 0;
    if (!keel_gpu_tensors_hold({{qk_low, {4, n_tokens, n_head, kv_lora_dim}}, {q, {4, n_tokens, n_head, qk_dim}}}))
        return keel_gpu_undersized("GLM batch qk lowrank");
    keel_gpu_window w;
    // n_tokens has no part in this length: a longer batch reads the same weight rows again.
    if (!weight_window(model_map, model_size, weight_offset, row_bytes * n_head * kv_lora_dim, op, "range is outside the mapped model", &w))
        return 0;
    // Needs the fixed shape, Q8_0 and at least one full group of four tokens. Q4_0 goes to the
    // general batch kernel here, and the switch that governs the one-token entry is not consulted.
    const bool t4 = n_head == glm_heads && n_tokens >= 4 && kv_lora_dim == glm_latent && qk_nope == glm_nope && qk_dim == glm_qk &&
                    weight_type == keel_gguf_q8_0;
    const keel_metal_args_glm_qk_lowrank_batch args{n_tokens, n_head, kv_lora_dim, qk_nope, qk_dim, static_cast<std::uint32_t>(row_bytes),
                                                    weight_type, 0};
    return keel_gpu_encode_on_current("GLM batch qk lowrank", [&](gpu::CommandBuffer& cb) {
        // Token groups are rounded up so that a short tail is still covered: 10 tokens give (10 +
        // 3) / 4 = 3 groups, the last with two tokens. The kernel can tell the tail from n_tokens
        // in the arguments. The general kernel has one grid position for each head and token.
        return record(cb, t4 ? "kernel_glm_qk_lowrank_q8_0_batch_glm52_t4" : "kernel_glm_qk_lowrank_q8_0_batch", &args, sizeof args,
                      {{1, nullptr, &w}, {2, q}, {3, qk_low}}, {n_head, t4 ? (n_tokens + 3) / 4 : n_tokens, 1}, "GLM batch qk lowrank");
    });
}

// Goes from latent rows to head values. The weight has value_dim rows of kv_lora_dim values for
// each head, so the row length is now the latent width. `lora` has the layout that the latent
// attention entries write, and this call must be encoded after the one that fills it.
int keel_gpu_glm_value_project_typed_batch_heads_tensor(keel_gpu_tensor heads, keel_gpu_tensor lora, const void* model_map,
                                                        std::uint64_t model_size, std::uint64_t weight_offset, std::uint32_t weight_type,
                                                        std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t kv_lora_dim,
                                                        std::uint32_t value_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    if (heads == nullptr || lora == nullptr || model_map == nullptr || n_tokens == 0 || n_head == 0 || kv_lora_dim == 0 || value_dim == 0)
        return 0;
    constexpr const char* op = "batch value project";
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(weight_type, kv_lora_dim, &row_bytes)) return say(op, "received unsupported weight type"), 0;
    if (!keel_gpu_tensors_hold({{heads, {4, n_tokens, n_head, value_dim}}, {lora, {4, n_tokens, n_head, kv_lora_dim}}}))
        return keel_gpu_undersized("GLM batch value project");
    keel_gpu_window w;
    // For 64 heads, a latent width of 512 and 256 values in Q8_0, a row is 544 bytes and the range
    // is 544 * 64 * 256 = 8912896 bytes.
    if (!weight_window(model_map, model_size, weight_offset, row_bytes * n_head * value_dim, op, "range is outside the mapped model", &w))
        return 0;
    // Used only from 32 tokens, one full token group of that kernel; smaller batches and other
    // shapes or types take the general kernel.
    const bool mma = weight_type == keel_gguf_q8_0 && n_head == glm_heads && kv_lora_dim == glm_latent && value_dim == glm_value &&
                     n_tokens >= 32;
    // Borrows the argument struct of the batch query projection. The slot for qk_nope has no
    // meaning here and is 0, and the slot for qk_dim carries value_dim.
    const keel_metal_args_glm_qk_lowrank_batch args{n_tokens, n_head, kv_lora_dim, 0, value_dim, static_cast<std::uint32_t>(row_bytes),
                                                    weight_type, 0};
    return keel_gpu_encode_on_current("GLM batch value project", [&](gpu::CommandBuffer& cb) {
        // The two kernels order their axes differently: tokens come first and heads last for mma,
        // heads first and tokens second for the general one. Token groups round up, so 100 tokens
        // make (100 + 31) / 32 = 4 groups, the last with four tokens.
        return record(cb, mma ? "kernel_glm_value_project_q8_0_batch_heads_mma" : "kernel_glm_value_project_q8_0_batch_heads", &args,
                      sizeof args, {{1, nullptr, &w}, {2, lora}, {3, heads}},
                      mma ? std::array<std::uint32_t, 3>{(n_tokens + 31) / 32, 4, n_head} : std::array<std::uint32_t, 3>{n_head, n_tokens, 1},
                      "GLM batch value project");
    });
}

namespace {

// The checks every fused entry shares: the caches' and queries' sizes
// for n_tokens tokens, the value type and range. False after the line.
struct Fused {
    // Goes into the messages printed for a bad value type or weight range.
    const char* op;  // "indexed attention", ...
    // n_selected counts the rows for one token, not for the batch. value_dim is the width of a
    // result row, so an entry that returns latent rows sets it to kv_lora_dim.
    std::uint32_t n_tokens, n_selected, cache_cap, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim;
    int cache_f16;
};

// Compares tensor sizes only; the row ids inside `selected` are not read on the CPU. The caches
// must hold all cache_cap rows, however few are selected, since an id may name a row anywhere in
// the cache.
bool caches_hold(const Fused& f, keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor qk_low, keel_gpu_tensor latent,
                 keel_gpu_tensor rope, keel_gpu_tensor selected) {
    const std::uint64_t e = element_bytes(f.cache_f16);
    // qk_nope is widened before the sum so that the addition cannot wrap in 32 bits and make a
    // short query tensor look long enough.
    return keel_gpu_tensors_hold({{heads, {4, f.n_tokens, f.n_head, f.value_dim}},
                                  {q, {4, f.n_tokens, f.n_head, std::uint64_t{f.qk_nope} + f.qk_rope}},
                                  {qk_low, {4, f.n_tokens, f.n_head, f.kv_lora_dim}},
                                  {latent, {e, f.cache_cap, f.kv_lora_dim}},
                                  {rope, {e, f.cache_cap, f.qk_rope}},
                                  {selected, {4, f.n_tokens, f.n_selected}}});
}

}  // namespace

// Attention for one token over the listed cache rows, ending in head values. A single kernel does
// the mixing and the value projection, which is why the value weight is bound beside the caches.
int keel_gpu_glm_attention_indexed_decode_typed_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                       keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map,
                                                       std::uint64_t model_size, std::uint64_t value_offset, float freq_base,
                                                       float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow, std::uint32_t value_type, keel_gpu_tensor selected,
                                                       std::uint32_t n_selected, std::uint32_t cache_cap, int cache_f16, std::uint32_t n_head,
                                                       std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope,
                                                       std::uint32_t value_dim, std::uint32_t n_ctx_orig) {
    if (!keel_gpu_encode_ready()) return 0;
    // The latent and rotary limits keep a row within the kernels' shared memory, and qk_rope must
    // be even because rotary values work in pairs. A selection larger than the cache is refused,
    // as is an empty one, which would leave nothing to attend to.
    if (heads == nullptr || q == nullptr || qk_low == nullptr || kv_lora_cache == nullptr || k_rope_cache == nullptr || selected == nullptr ||
        model_map == nullptr || n_selected == 0 || n_selected > cache_cap || n_head == 0 || kv_lora_dim == 0 || kv_lora_dim > max_latent ||
        qk_nope == 0 || qk_rope == 0 || qk_rope % 2 != 0 || qk_rope > max_rope || value_dim == 0 ||
        !rope_floats_ok(freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow))
        return 0;
    // One token, so the shared size check asks for single-token tensors.
    const Fused f{"indexed attention", 1, n_selected, cache_cap, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, cache_f16};
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(value_type, kv_lora_dim, &row_bytes)) return say(f.op, "received unsupported value type"), 0;
    if (!caches_hold(f, heads, q, qk_low, kv_lora_cache, k_rope_cache, selected)) return keel_gpu_undersized("GLM indexed attention");
    keel_gpu_window w;
    if (!weight_window(model_map, model_size, value_offset, row_bytes * n_head * value_dim, f.op, "value range is outside the mapped model", &w))
        return 0;
    // cache_f16 is reduced to 0 or 1, so another nonzero flag from the caller reaches the kernel
    // as plain 1.
    const keel_metal_args_glm_attention_indexed_decode args{n_selected,  cache_cap,  cache_f16 != 0 ? 1u : 0u,
                                                            n_head,      kv_lora_dim, qk_nope,
                                                            qk_rope,     value_dim,  n_ctx_orig,
                                                            static_cast<std::uint32_t>(row_bytes),
                                                            attention_scale(qk_nope, qk_rope),
                                                            freq_base,   freq_scale, ext_factor,
                                                            attn_factor, beta_fast,  beta_slow,
                                                            value_type};
    return keel_gpu_encode_on_current("GLM indexed attention decode", [&](gpu::CommandBuffer& cb) {
        // One grid position a head. The weight sits in slot 5, the row ids in slot 6 and the
        // output in slot 7.
        return record(cb, "kernel_glm_attention_indexed_decode", &args, sizeof args,
                      {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, nullptr, &w}, {6, selected}, {7, heads}},
                      {n_head, 1, 1}, "GLM indexed attention decode");
    });
}

// Decodes one token in two passes: the first handles blocks of selected rows apart and leaves
// partial results for each head and block, the second merges a head's blocks and projects them to
// values. The caller supplies the storage for the partials. The parameter order differs from the
// one-pass entry: the rotary floats stand between model_map and model_size, which matters because
// numbers convert silently between types.
int keel_gpu_glm_attention_indexed_decode_split_group8_typed_tensor(
    keel_gpu_tensor heads, keel_gpu_tensor partial_lora, keel_gpu_tensor partial_ms, keel_gpu_tensor q, keel_gpu_tensor qk_low,
    keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map, float freq_base, float freq_scale,
    float ext_factor, float attn_factor, float beta_fast, float beta_slow, std::uint64_t model_size, std::uint64_t value_offset,
    std::uint32_t value_type, keel_gpu_tensor selected, std::uint32_t n_selected, int rows_valid, std::uint32_t cache_cap, int cache_f16,
    std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope, std::uint32_t value_dim,
    std::uint32_t n_ctx_orig, std::uint32_t block_rows, std::uint32_t n_blocks) {
    if (!keel_gpu_encode_ready()) return 0;
    // Stricter than the one-pass entry: 2-byte caches, the fixed latent and rotary widths, and
    // heads in whole groups of eight. The rounded-up block count must fit n_blocks: 2000 rows in
    // blocks of 128 need (2000 + 127) / 128 = 16. The sum is 64-bit so it cannot wrap, and
    // block_rows is tested for zero before it divides. n_blocks may exceed the need, up to
    // max_blocks.
    if (heads == nullptr || partial_lora == nullptr || partial_ms == nullptr || q == nullptr || qk_low == nullptr || kv_lora_cache == nullptr ||
        k_rope_cache == nullptr || selected == nullptr || model_map == nullptr || n_selected == 0 || n_selected > cache_cap || cache_f16 == 0 ||
        n_head == 0 || n_head % 8 != 0 || kv_lora_dim != glm_latent || qk_rope != glm_rope || qk_nope == 0 || value_dim == 0 ||
        block_rows == 0 || (std::uint64_t{n_selected} + block_rows - 1) / block_rows > n_blocks || n_blocks > max_blocks ||
        !rope_floats_ok(freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow))
        return 0;
    constexpr const char* op = "split grouped indexed attention";
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(value_type, kv_lora_dim, &row_bytes)) return say(op, "received unsupported value type"), 0;
    const Fused f{op, 1, n_selected, cache_cap, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, cache_f16};
    // A partial latent row is 512 values of 4 bytes, hence 2048 bytes for each head and block,
    // with 8 more bytes in partial_ms. For 64 heads and 16 blocks that is 2097152 and 8192 bytes.
    if (!caches_hold(f, heads, q, qk_low, kv_lora_cache, k_rope_cache, selected) ||
        !keel_gpu_tensors_hold({{partial_lora, {2048, n_head, n_blocks}}, {partial_ms, {8, n_head, n_blocks}}}))
        return keel_gpu_undersized("GLM split grouped indexed attention");
    keel_gpu_window w;
    if (!weight_window(model_map, model_size, value_offset, row_bytes * n_head * value_dim, op, "value range is outside the mapped model", &w))
        return 0;
    // The cache flag is a literal 1 because a zero cache_f16 was refused above. Both passes read
    // this same struct, so they agree on the block layout.
    const keel_metal_args_glm_attention_indexed_decode_split args{n_selected, cache_cap, 1, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim,
                                                                  n_ctx_orig, static_cast<std::uint32_t>(row_bytes), block_rows, n_blocks,
                                                                  attention_scale(qk_nope, qk_rope), freq_base, freq_scale, ext_factor,
                                                                  attn_factor, beta_fast, beta_slow, value_type};
    // Taken only when 16 blocks of 128 rows are all full, 16 * 128 = 2048, and the value width is
    // 256. With 2047 rows the last block is short and the general reduce runs.
    const bool reduce16 = block_rows == 128 && n_blocks == 16 && n_selected == 2048 && value_dim == glm_value;
    constexpr const char* label = "GLM split grouped indexed attention decode";
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        // The order matters: the reduce reads the partial tensors that the first dispatch writes,
        // and the && leaves it out if the first was not recorded. n_head / 8 is exact after the
        // check above, so 64 heads and 16 blocks give an 8 x 16 grid, and the reduce then runs
        // once a head. rows_valid is the caller's word about the row ids; nothing here verifies
        // it.
        return record(cb,
                      rows_valid != 0 ? "kernel_glm_attention_indexed_decode_split_group8_partial_valid_fullheads"
                                      : "kernel_glm_attention_indexed_decode_split_group8_partial",
                      &args, sizeof args,
                      {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, selected}, {6, partial_lora}, {7, partial_ms}},
                      {n_head / 8, n_blocks, 1}, label) &&
               record(cb,
                      reduce16 ? "kernel_glm_attention_indexed_decode_split_group8_reduce16"
                               : "kernel_glm_attention_indexed_decode_split_group8_reduce",
                      &args, sizeof args, {{1, partial_lora}, {2, partial_ms}, {3, nullptr, &w}, {4, heads}}, {n_head, 1, 1}, label);
    });
}

// The one-pass attention for many tokens. Each token brings its own list of n_selected row ids, so
// all tokens must select the same number of rows, and the result is head values.
int keel_gpu_glm_attention_indexed_batch_typed_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                      keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map,
                                                      std::uint64_t model_size, std::uint64_t value_offset, float freq_base,
                                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                      float beta_slow, std::uint32_t value_type, keel_gpu_tensor selected,
                                                      std::uint32_t n_tokens, std::uint32_t n_selected, std::uint32_t cache_cap, int cache_f16,
                                                      std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                      std::uint32_t qk_rope, std::uint32_t value_dim, std::uint32_t n_ctx_orig) {
    if (!keel_gpu_encode_ready()) return 0;
    // n_selected is held against cache_cap for one token; the batch as a whole may list far more
    // ids than the cache has rows, since tokens can share them.
    if (heads == nullptr || q == nullptr || qk_low == nullptr || kv_lora_cache == nullptr || k_rope_cache == nullptr || selected == nullptr ||
        model_map == nullptr || n_tokens == 0 || n_selected == 0 || n_selected > cache_cap || n_head == 0 || kv_lora_dim == 0 ||
        kv_lora_dim > max_latent || qk_nope == 0 || qk_rope == 0 || qk_rope % 2 != 0 || qk_rope > max_rope || value_dim == 0 ||
        !rope_floats_ok(freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow))
        return 0;
    const Fused f{"indexed batch attention", n_tokens, n_selected, cache_cap, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, cache_f16};
    std::uint64_t row_bytes = 0;
    if (!row_bytes_of(value_type, kv_lora_dim, &row_bytes)) return say(f.op, "received unsupported value type"), 0;
    if (!caches_hold(f, heads, q, qk_low, kv_lora_cache, k_rope_cache, selected)) return keel_gpu_undersized("GLM indexed batch attention");
    keel_gpu_window w;
    if (!weight_window(model_map, model_size, value_offset, row_bytes * n_head * value_dim, f.op, "value range is outside the mapped model", &w))
        return 0;
    // The 0 after value_type is the slot where the causal entry passes pos0; with explicit row ids
    // there is no starting position to give.
    const keel_metal_args_glm_attention_indexed_batch args{n_tokens, n_selected, cache_cap, cache_f16 != 0 ? 1u : 0u, n_head, kv_lora_dim,
                                                           qk_nope, qk_rope, value_dim, n_ctx_orig, static_cast<std::uint32_t>(row_bytes),
                                                           value_type, 0, attention_scale(qk_nope, qk_rope), freq_base, freq_scale,
                                                           ext_factor, attn_factor, beta_fast, beta_slow, 0};
    // Decided by the token count alone, so 127 tokens take the two-head kernel and 128 the
    // eight-head one.
    const bool group8 = n_tokens >= group8_tokens;
    return keel_gpu_encode_on_current("GLM indexed batch attention", [&](gpu::CommandBuffer& cb) {
        // Head groups round up to cover an incomplete last group: 64 heads make 8 groups of eight
        // or 32 of two, and 5 heads make 1 or 3. Both kernels share the same slots, so only the
        // name and the first grid axis change together.
        return record(cb, group8 ? "kernel_glm_attention_indexed_batch_group8" : "kernel_glm_attention_indexed_batch_group2", &args,
                      sizeof args, {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, nullptr, &w}, {6, selected}, {7, heads}},
                      {group8 ? (n_head + 7) / 8 : (n_head + 1) / 2, n_tokens, 1}, "GLM indexed batch attention");
    });
}

// Attention for a run of tokens over the first n_keys cache rows, with pos0 giving the run's
// start, so no list of row ids is needed. It stops at the latent result: no model weight is
// touched, and the caller projects lora_out to values afterwards.
int keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                            keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                            std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_keys, float freq_base,
                                                            float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                            float beta_slow, std::uint32_t cache_cap, int cache_f16, std::uint32_t n_head,
                                                            std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope,
                                                            std::uint32_t n_ctx_orig) {
    if (!keel_gpu_encode_ready()) return 0;
    // Testing pos0 > n_keys first keeps n_keys - pos0 from wrapping. The run must lie within the
    // keys: with pos0 = 100 and n_keys = 128, 28 tokens fit and 29 are refused. This entry has
    // only vector kernels, so other latent or rotary widths and 4-byte caches are turned away.
    if (lora_out == nullptr || q == nullptr || qk_low == nullptr || kv_lora_cache == nullptr || k_rope_cache == nullptr || pos0 > n_keys ||
        n_keys > cache_cap || n_tokens == 0 || n_keys == 0 || n_keys - pos0 < n_tokens || n_head == 0 || kv_lora_dim != glm_latent ||
        qk_nope == 0 || qk_rope != glm_rope || cache_f16 == 0 || !rope_floats_ok(freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow))
        return 0;
    // The sizes are written out since the widths are fixed: 2048 bytes are 512 floats, 1024 are
    // 512 halves and 128 are 64 halves. caches_hold() is not used because it also measures a
    // tensor of row ids.
    if (!keel_gpu_tensors_hold({{lora_out, {2048, n_tokens, n_head}},
                                {qk_low, {2048, n_tokens, n_head}},
                                {q, {4, n_tokens, n_head, std::uint64_t{qk_nope} + glm_rope}},
                                {kv_lora_cache, {1024, cache_cap}},
                                {k_rope_cache, {128, cache_cap}}}))
        return keel_gpu_undersized("GLM causal batch attention-lora");
    // n_keys travels in the slot that otherwise carries n_selected. The weight row length is 0
    // because no weight is bound, and the result width is the latent width.
    const keel_metal_args_glm_attention_indexed_batch args{n_tokens,   n_keys,     cache_cap,  1,           n_head,    kv_lora_dim,
                                                           qk_nope,    qk_rope,    kv_lora_dim, n_ctx_orig, 0,         latent_result,
                                                           pos0,       attention_scale(qk_nope, qk_rope),   freq_base, freq_scale,
                                                           ext_factor, attn_factor, beta_fast, beta_slow,   0};
    return keel_gpu_encode_on_current("GLM causal indexed batch attention-lora", [&](gpu::CommandBuffer& cb) {
        // The fullheads kernel is chosen only when the heads divide by eight, so that no group has
        // idle places. With 60 heads the grid still has (60 + 7) / 8 = 8 groups, the last with
        // four heads, and the other kernel runs.
        return record(cb,
                      n_head % 8 == 0 ? "kernel_glm_attention_indexed_batch_lora_group8_vec_causal_fullheads"
                                      : "kernel_glm_attention_indexed_batch_lora_group8_vec_causal",
                      &args, sizeof args, {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, lora_out}},
                      {(n_head + 7) / 8, n_tokens, 1}, "GLM causal indexed batch attention-lora");
    });
}

// Latent attention over listed rows, with the kernel chosen by what the caller can promise. It
// accepts the general widths and both cache formats; only the faster path demands the fixed ones.
int keel_gpu_glm_attention_indexed_batch_lora_layout_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                            keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                            keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t n_selected,
                                                            float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                                            float beta_fast, float beta_slow, std::uint32_t cache_cap, int cache_f16,
                                                            std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                            std::uint32_t qk_rope, std::uint32_t n_ctx_orig, int rows_valid) {
    if (!keel_gpu_encode_ready()) return 0;
    if (lora_out == nullptr || q == nullptr || qk_low == nullptr || kv_lora_cache == nullptr || k_rope_cache == nullptr || selected == nullptr ||
        n_tokens == 0 || n_selected == 0 || n_selected > cache_cap || n_head == 0 || kv_lora_dim == 0 || kv_lora_dim > max_latent ||
        qk_nope == 0 || qk_rope == 0 || qk_rope % 2 != 0 || qk_rope > max_rope || !rope_floats_ok(freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow))
        return 0;
    // The result width is kv_lora_dim, so the shared check measures lora_out as rows of latents
    // rather than of head values.
    const Fused f{"indexed batch attention-lora", n_tokens, n_selected, cache_cap, n_head, kv_lora_dim, qk_nope, qk_rope, kv_lora_dim, cache_f16};
    if (!caches_hold(f, lora_out, q, qk_low, kv_lora_cache, k_rope_cache, selected))
        return keel_gpu_undersized("GLM indexed batch attention-lora");
    const keel_metal_args_glm_attention_indexed_batch args{n_tokens,   n_selected,  cache_cap, cache_f16 != 0 ? 1u : 0u, n_head, kv_lora_dim,
                                                           qk_nope,    qk_rope,     kv_lora_dim, n_ctx_orig, 0,          latent_result,
                                                           0,          attention_scale(qk_nope, qk_rope),    freq_base,  freq_scale,
                                                           ext_factor, attn_factor, beta_fast, beta_slow,    0};
    // The vector kernels read promised rows unchecked; the others check every id.
    const bool vec = rows_valid != 0 && kv_lora_dim == glm_latent && qk_rope == glm_rope && cache_f16 != 0;
    constexpr const char* label = "GLM indexed batch attention-lora";
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const std::array<std::uint32_t, 3> grid{(n_head + 7) / 8, n_tokens, 1};
        // The same kernel as in the value-producing batch entry, used here at any token count.
        // That entry puts the value weight in slot 5; with no weight to bind, lora_out fills slot
        // 5 as well as its place as output in slot 7.
        if (!vec) {
            return record(cb, "kernel_glm_attention_indexed_batch_group8", &args, sizeof args,
                          {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, lora_out}, {6, selected}, {7, lora_out}}, grid, label);
        }
        // The slots differ from the branch above: row ids move to 5 and the output to 6, so the
        // binding lists cannot be swapped between the kernels. The grid is the same for both.
        return record(cb,
                      n_head % 8 == 0 ? "kernel_glm_attention_indexed_batch_lora_group8_vec_valid_fullheads"
                                      : "kernel_glm_attention_indexed_batch_lora_group8_vec_valid",
                      &args, sizeof args, {{1, q}, {2, qk_low}, {3, kv_lora_cache}, {4, k_rope_cache}, {5, selected}, {6, lora_out}}, grid,
                      label);
    });
}

// For callers that know the row ids are good. The promise takes effect only with the fixed widths
// and 2-byte caches; otherwise the ids are checked all the same. Argument checks and the return
// value are those of the call below.
int keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                           keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                           keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t n_selected,
                                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                                           float beta_fast, float beta_slow, std::uint32_t cache_cap, int cache_f16,
                                                           std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                           std::uint32_t qk_rope, std::uint32_t n_ctx_orig) {
    // The closing 1 is rows_valid, the only argument not passed through from the caller.
    return keel_gpu_glm_attention_indexed_batch_lora_layout_tensor(lora_out, q, qk_low, kv_lora_cache, k_rope_cache, selected, n_tokens,
                                                                   n_selected, freq_base, freq_scale, ext_factor, attn_factor, beta_fast,
                                                                   beta_slow, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope,
                                                                   n_ctx_orig, 1);
}
