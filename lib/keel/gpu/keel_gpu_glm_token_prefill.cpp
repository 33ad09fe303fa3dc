/*
 * Runs a short prefill as a series of single-token forward passes and decides when a streaming
 * graph should do so. The decision needs a streaming, non-strict graph, no disabling switch, room
 * in the working range and a count within the limit. The loop itself does not repeat those tests;
 * it checks only its inputs and stops at the first token that fails.
 */
#include "keel/gpu/keel_gpu_glm_token_prefill.h"

#include <algorithm>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

constexpr std::uint32_t default_max = 64;

// An empty value counts as unset, so it does not hide the other switch below.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::uint32_t keel_gpu_glm_streaming_token_prefill_max_tokens() {
    const base::Switches& s = base::switches();
    const std::optional<std::string>& text =
        given(s.keel_metal_glm_streaming_token_prefill_max) ? s.keel_metal_glm_streaming_token_prefill_max : s.keel_glm_streaming_token_prefill_max;
    return given(text) ? keel_gpu_switch_count(text->c_str(), default_max) : default_max;
}

bool keel_gpu_glm_use_streaming_token_prefill(const keel_gpu_glm_graph* g, std::uint32_t pos, std::uint32_t tokens) {
    const base::Switches& s = base::switches();
    if (g == nullptr || !g->ssd_streaming || tokens == 0 || g->strict) return false;
    if (s.keel_glm_no_streaming_token_prefill || s.keel_metal_glm_no_streaming_token_prefill) return false;
    // Testing pos first keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // pos + tokens. With a capacity of 4,096 and pos 4,090, 6 tokens fit and 7 do not.
    return pos < g->work_cap && tokens <= g->work_cap - pos && tokens <= keel_gpu_glm_streaming_token_prefill_max_tokens();
}

bool keel_gpu_glm_prefill_token_major(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, const std::int32_t* tokens,
                                      std::uint32_t pos, std::uint32_t count, float* logits, keel_gpu_glm_progress_fn progress,
                                      void* context, std::uint64_t base, std::uint64_t index, std::uint64_t total) {
    if (engine == nullptr || w == nullptr || tokens == nullptr || count == 0) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Only the last token is given the output buffer; the earlier ones run for their effect on
        // the graph's state.
        float* out = i + 1 == count ? logits : nullptr;
        if (!keel_gpu_glm_forward_token(g, engine, w, tokens[i], nullptr, pos + i, nullptr, out, false)) return false;
        if (progress != nullptr && total != 0) {
            ++index;
            // Progress is held one short of the total: with a total of 10, the tenth token still
            // reports base + 9. The test for total 0 above keeps total - 1 from wrapping.
            progress(context, "prefill_display", base + std::min(index, total - 1), base + total);
        }
    }
    return true;
}
