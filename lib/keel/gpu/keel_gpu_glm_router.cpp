/*
 * Checks a routing request on the CPU and encodes the GPU kernel that picks each token's experts.
 * Both public calls pack their arguments into one router_call and go through route, which tests
 * counts, then buffer sizes, then finds the bias in the mapped model, and only then opens the
 * encoding. encode_router binds the buffers and splits long batches. The single-token and batch
 * roads differ in their labels, their error lines and in how the bias window is found.
 */
#include "keel/gpu/keel_gpu_glm_router.h"

#include <algorithm>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// route refuses a larger expert count before any buffer is looked at.
constexpr std::uint32_t router_max_experts = 256;
// Threadgroups a dispatch takes at most (one a token).
constexpr std::uint32_t router_max_groups = 65535;

// Everything one request needs except the bias, whose window route finds later. args goes to the
// kernel byte for byte, while n_tokens stays on the CPU and becomes the threadgroup count.
struct router_call {
    keel_gpu_tensor selected, weights, probs, logits;
    keel_metal_args_glm_router_select_one args;
    std::uint32_t n_tokens;
};

// One dispatch per run of up to 65,535 tokens, each binding its rows.
bool encode_router(gpu::CommandBuffer& cb, const router_call& c, const keel_gpu_window& bias) {
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_glm_router_select_one");
    if (pipeline == nullptr) return false;
    // The row sizes are 64-bit so that first * row below is computed in 64 bits; a 32-bit product
    // could wrap for a long batch.
    const std::uint64_t expert_row = 4ull * c.args.n_expert, used_row = 4ull * c.args.n_expert_used;
    // With 70,000 tokens the first run takes rows 0 to 65,534 and the second starts at 65,535 with
    // the remaining 4,465.
    for (std::uint32_t first = 0; first < c.n_tokens; first += router_max_groups) {
        const std::uint32_t count = std::min(router_max_groups, c.n_tokens - first);
        if (!cb.set_bytes(0, &c.args, sizeof c.args)) return false;
        // Logits and probs step by n_expert values a token, selected and weights by n_expert_used.
        // The bias keeps the same offset in each run because all tokens share it.
        keel_gpu_bind_tensor(cb, 1, c.logits, first * expert_row);
        cb.bind_buffer(2, bias.buffer, bias.offset);
        keel_gpu_bind_tensor(cb, 3, c.selected, first * used_row);
        keel_gpu_bind_tensor(cb, 4, c.weights, first * used_row);
        keel_gpu_bind_tensor(cb, 5, c.probs, first * expert_row);
        cb.dispatch(*pipeline, {count, 1, 1}, "GLM router select");
    }
    return true;
}

int route(const router_call& c, const void* model_map, std::uint64_t model_size, std::uint64_t bias_offset, bool batch) {
    if (!keel_gpu_encode_ready()) return 0;
    const std::uint32_t n_expert = c.args.n_expert, n_used = c.args.n_expert_used;
    if (c.selected == nullptr || c.weights == nullptr || c.probs == nullptr || c.logits == nullptr || c.n_tokens == 0) return 0;
    // n_used may equal n_expert but not exceed it, since a token cannot pick more experts than it
    // has scores for.
    if (n_expert == 0 || n_expert > router_max_experts || n_used == 0 || n_used > n_expert) return 0;
    // Each entry pairs a tensor with the factors of its byte size: tokens, values a token, 4 bytes
    // a value. For 10 tokens, 160 experts and 8 picks, logits needs 6,400 bytes and selected 320.
    if (!keel_gpu_tensors_hold({{c.logits, {c.n_tokens, n_expert, 4}},
                                {c.probs, {c.n_tokens, n_expert, 4}},
                                {c.selected, {c.n_tokens, n_used, 4}},
                                {c.weights, {c.n_tokens, n_used, 4}}})) {
        return keel_gpu_undersized(batch ? "GLM batch router" : "GLM router");
    }
    const char* range = batch ? "GLM batch router bias range" : "GLM router bias range";
    const std::uint64_t bias_bytes = 4ull * n_expert;
    keel_gpu_window bias;
    // Only the one-token road asks for the exact view; a batch takes the ordinary model window
    // whatever the switch says.
    const bool exact = !batch && !base::switches().keel_glm_router_no_exact_bias_view;
    const bool found = exact ? keel_gpu_model_exact_window(model_map, model_size, bias_offset, bias_bytes, range, &bias)
                             : keel_gpu_model_window(model_map, model_size, bias_offset, bias_bytes, range, &bias);
    if (!found) return 0;
    // The lambda holds c and bias by reference, so it has to run before route returns.
    return keel_gpu_encode_on_current(batch ? "GLM batch router select" : "GLM router select",
                                      [&](gpu::CommandBuffer& cb) { return encode_router(cb, c, bias); });
}

}  // namespace

int keel_gpu_glm_router_select_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                      std::uint64_t model_size, std::uint64_t bias_offset, keel_gpu_tensor logits, std::uint32_t n_expert,
                                      float expert_weight_scale, std::uint32_t n_expert_used) {
    // The trailing 0 fills pad0, which keeps the argument block at the 16 bytes its header
    // asserts.
    const router_call c{selected, weights, probs, logits, {n_expert, n_expert_used, expert_weight_scale, 0}, 1};
    return route(c, model_map, model_size, bias_offset, false);
}

int keel_gpu_glm_router_select_batch_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                            std::uint64_t model_size, std::uint64_t bias_offset, keel_gpu_tensor logits, std::uint32_t n_expert,
                                            float expert_weight_scale, std::uint32_t n_expert_used, std::uint32_t n_tokens) {
    const router_call c{selected, weights, probs, logits, {n_expert, n_expert_used, expert_weight_scale, 0}, n_tokens};
    return route(c, model_map, model_size, bias_offset, true);
}
