/*
 * Turns the ablation switch's text into a bit mask once per process and answers queries against
 * it.
 */
#include "keel/gpu/keel_gpu_glm_ablate.h"

#include <cstdio>
#include <cstring>

#include "base/switches.h"

std::uint32_t keel_gpu_glm_decode_ablate_parse(const char* text) {
    if (text == nullptr) return 0;
    const struct {
        const char* word;
        std::uint32_t bit;
    } words[] = {{"attn_out", keel_glm_ablate_attn_out}, {"attn_core", keel_glm_ablate_attn_core}, {"qpath", keel_glm_ablate_qpath},
                 {"indexer", keel_glm_ablate_indexer},   {"routed", keel_glm_ablate_routed},       {"shared", keel_glm_ablate_shared},
                 {"qklow", keel_glm_ablate_qk_low}};
    std::uint32_t mask = 0;
    // Words are found as substrings, so no separator is needed and unknown text is ignored:
    // "attn_out,qklow" gives 1 | 64 = 65.
    for (const auto& w : words)
        if (std::strstr(text, w.word) != nullptr) mask |= w.bit;
    return mask;
}

std::uint32_t keel_gpu_glm_decode_ablate_mask() {
    // The static initializer runs once even with concurrent first callers, so later changes to the
    // switch have no effect.
    static const std::uint32_t mask = [] {
        const std::optional<std::string>& text = base::switches().keel_glm_decode_ablate;
        const std::uint32_t m = keel_gpu_glm_decode_ablate_parse(text ? text->c_str() : nullptr);
        if (m != 0) std::fprintf(stderr, "keel: GLM decode ablation active (mask 0x%x) \u2014 output is garbage, timing only\n", m);
        return m;
    }();
    return mask;
}

// One matching bit is enough when several are passed.
bool keel_gpu_glm_decode_ablated(std::uint32_t bits) { return (keel_gpu_glm_decode_ablate_mask() & bits) != 0; }
