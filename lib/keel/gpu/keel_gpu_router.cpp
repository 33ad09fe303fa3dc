#include "keel/gpu/keel_gpu_router.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_row_ops.h"

namespace {

constexpr float weight_floor = 6.103515625e-5f;  // 2^-14

struct Override {
    std::array<std::int32_t, 8> ids{};
    std::uint32_t count = 0;
};
Override override_ids;

bool quality() { return keel_gpu_modes().quality_mode != 0; }

bool name_has(std::string_view part) { return std::string_view(keel_gpu_device_name()).find(part) != std::string_view::npos; }

// A finalize pipeline the register sort may use: 256 threads a group.
bool wide_enough(const gpu::Pipeline* pipeline) { return pipeline != nullptr && keel_gpu_max_threads(*pipeline) >= 256; }

const gpu::Pipeline* hot(const char* name) { return keel_gpu_hot_pipeline(keel_gpu_get_pipeline(name), name); }

keel_gpu_window window_of(keel_gpu_tensor t) { return {t->buffer, t->offset}; }

// An unbound binding the kernel does not read.
const keel_gpu_window& or_placeholder(const keel_gpu_window& w, const keel_gpu_window& placeholder) {
    return w.buffer != nullptr ? w : placeholder;
}

// The fused one-token path's finalize kernel.
enum class Finalize { plain, simd, simd_weights };

Finalize finalize_choice(bool hash_mode) {
    if (hash_mode) return Finalize::plain;
    const base::Switches& s = base::switches();
    const bool named = name_has("M3") || name_has("M5");
    const bool simd = wide_enough(keel_gpu_get_pipeline("kernel_dsv4_router_finalize_one_simd")) &&
                      (named || s.keel_router_simd_finalize || s.keel_router_simd_weights) && !s.keel_no_m3_router_simd_finalize;
    if (!simd) return Finalize::plain;
    const bool weights = wide_enough(keel_gpu_get_pipeline("kernel_dsv4_router_finalize_weights_one_simd")) &&
                         (named || s.keel_router_simd_weights) && !s.keel_no_m3_router_simd_weights;
    return weights ? Finalize::simd_weights : Finalize::simd;
}

// weights = probs[selected] / max(sum, 2^-14) * 1.5 for one token of 6.
bool encode_weights_one(gpu::CommandBuffer& cb, keel_gpu_tensor probs, keel_gpu_tensor selected, keel_gpu_tensor weights) {
    const gpu::Pipeline* pipeline = hot("kernel_dsv4_router_weights_one");
    if (pipeline == nullptr) return false;
    keel_gpu_bind_tensor(cb, 0, probs);
    keel_gpu_bind_tensor(cb, 1, selected);
    keel_gpu_bind_tensor(cb, 2, weights);
    cb.dispatch(*pipeline, {1, 1, 1}, "router weights");
    return true;
}

bool encode_probabilities_fused(gpu::CommandBuffer& cb, const keel_gpu_window& logits, keel_gpu_tensor probs) {
    const gpu::Pipeline* pipeline = hot("kernel_dsv4_softplus_sqrt_f32_4");
    return pipeline != nullptr &&
           keel_gpu_encode_unary_f32_rows(&cb, pipeline, logits.buffer, logits.offset, probs->buffer, probs->offset, 256, 1, 0, 0, true);
}

bool encode_finalize(gpu::CommandBuffer& cb, Finalize kind, keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs,
                     const keel_gpu_window& bias, const keel_gpu_window& hash, const keel_gpu_window& tokens, const std::uint32_t* token_value,
                     std::uint32_t hash_rows, bool has_bias, bool hash_mode) {
    const char* name = kind == Finalize::simd_weights ? "kernel_dsv4_router_finalize_weights_one_simd"
                       : kind == Finalize::simd       ? "kernel_dsv4_router_finalize_one_simd"
                                                      : "kernel_dsv4_router_finalize_one";
    const gpu::Pipeline* pipeline = hot(name);
    if (pipeline == nullptr) return false;
    if (tokens.buffer == nullptr && token_value == nullptr) return false;
    if ((has_bias && bias.buffer == nullptr) || (hash_mode && hash.buffer == nullptr)) return false;
    const keel_metal_args_dsv4_router_select_one args{has_bias ? 1u : 0u, hash_mode ? 1u : 0u, token_value == nullptr ? 1u : 0u,
                                                      token_value != nullptr ? *token_value : 0u, hash_rows};
    const keel_gpu_window placeholder = window_of(probs);
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, probs);
    const keel_gpu_window& b = or_placeholder(bias, placeholder);
    const keel_gpu_window& h = or_placeholder(hash, placeholder);
    const keel_gpu_window& t = or_placeholder(tokens, placeholder);
    cb.bind_buffer(2, b.buffer, b.offset);
    cb.bind_buffer(3, h.buffer, h.offset);
    cb.bind_buffer(4, t.buffer, t.offset);
    keel_gpu_bind_tensor(cb, 5, selected);
    if (kind == Finalize::simd_weights) keel_gpu_bind_tensor(cb, 6, weights);
    cb.dispatch(*pipeline, {1, 1, 1}, "router finalize");
    return kind == Finalize::simd_weights || encode_weights_one(cb, probs, selected, weights);
}

// probs = sqrt(softplus(logits)) by the two generic unary kernels.
bool encode_probabilities_generic(gpu::CommandBuffer& cb, const keel_gpu_window& logits, keel_gpu_tensor probs, std::uint32_t n_expert,
                                  std::uint32_t n_tokens) {
    const bool vec4 = n_expert % 4 == 0;
    const char* unary = vec4 ? "kernel_unary_f32_f32_4" : "kernel_unary_f32_f32";
    const gpu::Pipeline* softplus = keel_gpu_static_pipeline(unary, "softplus");
    const gpu::Pipeline* root = keel_gpu_static_pipeline(unary, "sqrt");
    return softplus != nullptr && root != nullptr &&
           keel_gpu_encode_unary_f32_rows(&cb, softplus, logits.buffer, logits.offset, probs->buffer, probs->offset, n_expert, n_tokens, 0, 0,
                                          vec4) &&
           keel_gpu_encode_unary_f32_rows(&cb, root, probs->buffer, probs->offset, probs->buffer, probs->offset, n_expert, n_tokens, 0, 0, vec4);
}

// The binary row record for `rows` rows of `width` against a second source
// of `rows1` rows of `width1` values (strides contiguous).
keel_gpu_bin_args bin_rows(std::uint32_t width, std::uint32_t rows, std::uint32_t width1, std::uint32_t rows1) {
    keel_gpu_bin_args a{};
    const auto w = static_cast<std::int32_t>(width), r = static_cast<std::int32_t>(rows);
    a.ne00 = a.ne0 = w;
    a.ne01 = a.ne1 = r;
    a.ne02 = a.ne03 = a.ne2 = a.ne3 = 1;
    a.nb00 = a.nb0 = 4;
    a.nb01 = a.nb1 = 4ull * width;
    a.nb02 = a.nb03 = a.nb2 = a.nb3 = 4ull * width * rows;
    a.ne10 = static_cast<std::int32_t>(width1);
    a.ne11 = static_cast<std::int32_t>(rows1);
    a.ne12 = a.ne13 = 1;
    a.nb10 = 4;
    a.nb11 = 4ull * width1;
    a.nb12 = a.nb13 = 4ull * width1 * rows1;
    return a;
}

// The top `n_expert_used` scores of each row into `selected`, by the
// router's bitonic network over the width's next power of two.
bool encode_topk(gpu::CommandBuffer& cb, keel_gpu_tensor selected, const keel_gpu_window& scores, std::uint32_t n_expert, std::uint32_t n_tokens,
                 std::uint32_t n_expert_used) {
    std::uint32_t padded = 1;
    while (padded < n_expert) padded <<= 1;
    if (padded > 1024 || n_expert_used > n_expert) return false;
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_dsv4_router_topk_rows");
    if (pipeline == nullptr) return false;
    const std::array<std::uint32_t, 3> args{n_expert, n_expert_used, padded};
    if (!cb.set_bytes(0, args.data(), sizeof args)) return false;
    cb.bind_buffer(1, scores.buffer, scores.offset);
    keel_gpu_bind_tensor(cb, 2, selected);
    cb.dispatch(*pipeline, {n_tokens, 1, 1}, "router top-k");
    return true;
}

bool encode_selection_generic(gpu::CommandBuffer& cb, keel_gpu_tensor selected, keel_gpu_tensor probs, const keel_gpu_window& bias,
                              const keel_gpu_window& hash, const keel_gpu_window& tokens, const std::uint32_t* token_value,
                              std::uint32_t hash_rows, std::uint32_t n_tokens, std::uint32_t n_expert, std::uint32_t n_expert_used, bool has_bias,
                              bool hash_mode) {
    if (hash_mode) {
        if (hash.buffer == nullptr || hash_rows == 0 || (tokens.buffer == nullptr && token_value == nullptr)) return false;
        const std::int32_t host_id = token_value != nullptr ? static_cast<std::int32_t>(*token_value) : 0;
        return keel_gpu_encode_get_rows_plain(&cb, keel_gpu_plain_table::i32, hash.buffer, hash.offset, tokens.buffer, tokens.offset,
                                              tokens.buffer == nullptr ? &host_id : nullptr, selected->buffer, selected->offset, hash_rows,
                                              n_tokens, n_expert_used);
    }
    keel_gpu_window scores = window_of(probs);
    if (has_bias) {
        if (bias.buffer == nullptr) return false;
        const std::shared_ptr<gpu::Buffer> biased = keel_gpu_named_scratch("keel_router_selection", 4ull * n_tokens * n_expert);
        const gpu::Pipeline* add = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "add");
        if (biased == nullptr || add == nullptr ||
            !keel_gpu_encode_bin_f32_rows(&cb, add, bin_rows(n_expert, n_tokens, n_expert, 1), probs->buffer, probs->offset, bias.buffer,
                                          bias.offset, biased, 0)) {
            return false;
        }
        scores = {biased, 0};
    }
    return encode_topk(cb, selected, scores, n_expert, n_tokens, n_expert_used);
}

bool encode_weights_batch(gpu::CommandBuffer& cb, keel_gpu_tensor probs, keel_gpu_tensor selected, keel_gpu_tensor weights, float scale,
                          std::uint32_t n_tokens) {
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_dsv4_router_weights_batch");
    if (pipeline == nullptr || !cb.set_bytes(0, &scale, sizeof scale)) return false;
    keel_gpu_bind_tensor(cb, 1, probs);
    keel_gpu_bind_tensor(cb, 2, selected);
    keel_gpu_bind_tensor(cb, 3, weights);
    cb.dispatch(*pipeline, {n_tokens, 1, 1}, "router batch weights");
    return true;
}

// weights = probs[selected] / max(row sum, 2^-14) * scale, step by step.
bool encode_weights_generic(gpu::CommandBuffer& cb, keel_gpu_tensor probs, keel_gpu_tensor selected, keel_gpu_tensor weights, float scale,
                            std::uint32_t n_tokens, std::uint32_t n_expert, std::uint32_t n_expert_used) {
    const std::shared_ptr<gpu::Buffer> sums = keel_gpu_named_scratch("keel_router_weight_sum", 4ull * n_tokens);
    if (sums == nullptr) return false;
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        if (!keel_gpu_encode_get_rows_plain(&cb, keel_gpu_plain_table::f32, probs->buffer, probs->offset + 4ull * n_expert * t, selected->buffer,
                                            selected->offset + 4ull * n_expert_used * t, nullptr, weights->buffer,
                                            weights->offset + 4ull * n_expert_used * t, n_expert, n_expert_used, 1)) {
            return false;
        }
    }
    const gpu::Pipeline* clamp = keel_gpu_static_pipeline("kernel_unary_f32_f32", "clamp");
    const gpu::Pipeline* div = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "div-row");
    const gpu::Pipeline* mul = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "mul-scalar");
    if (clamp == nullptr || div == nullptr || mul == nullptr) return false;
    if (!keel_gpu_encode_sum_rows_f32(&cb, weights->buffer, weights->offset, sums, 0, n_expert_used, n_tokens) ||
        !keel_gpu_encode_unary_f32_rows(&cb, clamp, sums, 0, sums, 0, n_tokens, 1, weight_floor, INFINITY, false) ||
        !keel_gpu_encode_bin_f32_rows(&cb, div, bin_rows(n_expert_used, n_tokens, 1, n_tokens), weights->buffer, weights->offset, sums, 0,
                                      weights->buffer, weights->offset)) {
        return false;
    }
    // The scale goes inline as the second source.
    keel_gpu_bin_args args = bin_rows(n_expert_used, n_tokens, 1, 1);
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(2, &scale, sizeof scale)) return false;
    cb.bind_buffer(1, weights->buffer, weights->offset);
    cb.bind_buffer(3, weights->buffer, weights->offset);
    cb.dispatch(*mul, keel_gpu_fold_grid_z(n_tokens, 1), "router weight scale");
    return true;
}

// Entry steps 5 and 6: the model windows, then the encoder on the open
// batch (one opened and ended here when none is open).
int run_router(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, keel_gpu_tensor logits, const void* model_map,
               std::uint64_t model_size, std::uint64_t bias_offset, std::uint64_t hash_offset, std::uint32_t hash_rows, float scale,
               keel_gpu_tensor tokens, const std::uint32_t* token, std::uint32_t n_tokens, std::uint32_t n_expert, std::uint32_t n_expert_used,
               bool has_bias, bool hash_mode) {
    keel_gpu_window bias, hash;
    std::uint64_t inner = 0;
    if (has_bias && !hash_mode) {
        bias.buffer = keel_gpu_wrap_model_range(model_map, model_size, bias_offset, 4ull * n_expert, &inner);
        if (bias.buffer == nullptr) return 0;
        bias.offset = inner;
    }
    if (hash_mode) {
        hash.buffer = keel_gpu_wrap_model_range(model_map, model_size, hash_offset, 4ull * n_expert_used * hash_rows, &inner);
        if (hash.buffer == nullptr) return 0;
        hash.offset = inner;
    }
    const bool opened = keel_gpu_commands_active() == 0;
    if (opened && keel_gpu_begin_commands() == 0) return 0;
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    const bool encoded = cb != nullptr &&
                         keel_gpu_encode_router_select(*cb, selected, weights, probs, window_of(logits), bias, scale, hash,
                                                       tokens != nullptr ? window_of(tokens) : keel_gpu_window{}, token, hash_rows, n_tokens,
                                                       n_expert, n_expert_used, has_bias && !hash_mode, hash_mode);
    if (!opened) return encoded ? 1 : 0;
    const int ended = keel_gpu_end_commands();
    return encoded && ended != 0 ? 1 : 0;
}

bool group_gating(std::uint32_t n_expert_groups, std::uint32_t n_group_used) {
    if (n_expert_groups <= 1 && n_group_used == 0) return false;
    std::fputs("keel: Metal router group gating is not part of this DeepSeek V4 path\n", stderr);
    return true;
}

}  // namespace

bool keel_gpu_encode_router_select(gpu::CommandBuffer& cb, keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs,
                                   const keel_gpu_window& logits, const keel_gpu_window& bias, float expert_weight_scale,
                                   const keel_gpu_window& hash, const keel_gpu_window& tokens, const std::uint32_t* token_value,
                                   std::uint32_t hash_rows, std::uint32_t n_tokens, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                   bool has_bias, bool hash_mode) {
    if (selected == nullptr || weights == nullptr || probs == nullptr || selected->buffer == nullptr || weights->buffer == nullptr ||
        probs->buffer == nullptr || logits.buffer == nullptr) {
        return false;
    }
    const bool common = n_expert == 256 && n_expert_used == 6;
    const bool scale_ok = common && std::fabs(expert_weight_scale - 1.5f) <= 1e-6f;
    const base::Switches& s = base::switches();
    if (common && n_tokens == 1 && scale_ok && !quality()) {
        if (!s.keel_no_router_select_fusion) {
            return encode_probabilities_fused(cb, logits, probs) &&
                   encode_finalize(cb, finalize_choice(hash_mode), selected, weights, probs, bias, hash, tokens, token_value, hash_rows, has_bias,
                                   hash_mode);
        }
        return encode_probabilities_fused(cb, logits, probs) &&
               encode_selection_generic(cb, selected, probs, bias, hash, tokens, token_value, hash_rows, 1, n_expert, n_expert_used, has_bias,
                                        hash_mode) &&
               encode_weights_one(cb, probs, selected, weights);
    }
    if (!encode_probabilities_generic(cb, logits, probs, n_expert, n_tokens) ||
        !encode_selection_generic(cb, selected, probs, bias, hash, tokens, token_value, hash_rows, n_tokens, n_expert, n_expert_used, has_bias,
                                  hash_mode)) {
        return false;
    }
    const bool batch_fused = n_tokens > 1 && !quality() && scale_ok && keel_gpu_get_pipeline("kernel_dsv4_router_weights_batch") != nullptr &&
                             (name_has("M3") || s.keel_router_weights_batch) && !s.keel_no_m3_router_weights_batch &&
                             !s.keel_no_router_select_fusion;
    if (batch_fused) return encode_weights_batch(cb, probs, selected, weights, expert_weight_scale, n_tokens);
    if (n_tokens == 1 && !quality() && scale_ok) return encode_weights_one(cb, probs, selected, weights);
    return encode_weights_generic(cb, probs, selected, weights, expert_weight_scale, n_tokens, n_expert, n_expert_used);
}

int keel_gpu_router_select_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                  std::uint64_t model_size, std::uint64_t bias_offset, std::uint64_t hash_offset, std::uint32_t hash_rows,
                                  float expert_weight_scale, std::uint32_t token, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                  std::uint32_t n_expert_groups, std::uint32_t n_group_used, bool has_bias, bool hash_mode,
                                  keel_gpu_tensor logits) {
    if (!keel_gpu_encode_ready()) return 0;
    if (n_expert_used == 0 || n_expert == 0 || model_map == nullptr || selected == nullptr || weights == nullptr || probs == nullptr ||
        logits == nullptr || (hash_mode && token >= hash_rows)) {
        return 0;
    }
    if (group_gating(n_expert_groups, n_group_used)) return 0;
    if (!keel_gpu_tensors_hold({{logits, {4, n_expert}}, {probs, {4, n_expert}}, {selected, {4, n_expert_used}}, {weights, {4, n_expert_used}}})) {
        return keel_gpu_undersized("router select");
    }
    return run_router(selected, weights, probs, logits, model_map, model_size, bias_offset, hash_offset, hash_rows, expert_weight_scale, nullptr,
                      &token, 1, n_expert, n_expert_used, has_bias, hash_mode);
}

int keel_gpu_router_select_batch_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                        std::uint64_t model_size, std::uint64_t bias_offset, std::uint64_t hash_offset,
                                        std::uint32_t hash_rows, float expert_weight_scale, std::uint32_t n_expert_groups,
                                        std::uint32_t n_group_used, bool has_bias, bool hash_mode, keel_gpu_tensor logits,
                                        keel_gpu_tensor tokens, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                        std::uint32_t n_tokens) {
    if (!keel_gpu_encode_ready()) return 0;
    if (n_expert_used == 0 || n_expert == 0 || n_tokens == 0 || model_map == nullptr || selected == nullptr || weights == nullptr ||
        probs == nullptr || logits == nullptr || tokens == nullptr) {
        return 0;
    }
    if (group_gating(n_expert_groups, n_group_used)) return 0;
    if (!keel_gpu_tensors_hold({{logits, {4, n_expert, n_tokens}},
                                {probs, {4, n_expert, n_tokens}},
                                {selected, {4, n_expert_used, n_tokens}},
                                {weights, {4, n_expert_used, n_tokens}},
                                {tokens, {4, n_tokens}}})) {
        return keel_gpu_undersized("router batch select");
    }
    return run_router(selected, weights, probs, logits, model_map, model_size, bias_offset, hash_offset, hash_rows, expert_weight_scale, tokens,
                      nullptr, n_tokens, n_expert, n_expert_used, has_bias, hash_mode);
}

int keel_gpu_routed_moe_set_selected_override(const std::int32_t* ids, std::uint32_t count) {
    if (count > 8 || (ids == nullptr && count > 0)) return 0;
    if (count > 0) std::memcpy(override_ids.ids.data(), ids, 4ull * count);
    override_ids.count = count;
    return 1;
}

std::uint32_t keel_gpu_routed_moe_take_selected_override(std::int32_t ids[8]) {
    const std::uint32_t count = override_ids.count;
    std::memcpy(ids, override_ids.ids.data(), sizeof override_ids.ids);
    override_ids.count = 0;
    return count;
}
