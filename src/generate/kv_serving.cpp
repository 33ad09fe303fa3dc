/*
 * Lets a request's own cache options and attention mode win over the server's.
 */
#include "generate/kv_serving.h"

namespace generate {

kv_quant::Options slotKvOptions(const KvServing& server, const KvRequest& request) {
    return request.quant.value_or(server.quant);
}

bool fusedKvAttention(const KvServing& server, const KvRequest& request, std::size_t prompt_tokens) {
    if (request.fused) return *request.fused;
    switch (server.mode) {
        case KvAttnMode::dense: return false;
        case KvAttnMode::fused: return true;
        case KvAttnMode::automatic: break;
    }
    // Under automatic, the scheme tested is the slot's effective one, so a request that replaces
    // an affine server default stays dense at any length.
    return prompt_tokens >= kAutoFusedPromptTokens && slotKvOptions(server, request).scheme == kv_quant::Scheme::affine;
}

}  // namespace generate
