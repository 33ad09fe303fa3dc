// GET /props: the served model's type, context size, shape and memory picture.
#include <algorithm>

#include <fmt/format.h>

#include "http/server_response.h"
#include "http/server_routing.h"
#include "http/status.h"

namespace server {

namespace {

std::uint64_t maxSafeContext(ServerState& state, const ConfigSummary& c, std::uint64_t activeBytes) {
    std::uint64_t candidate;
    if (c.numAttentionHeads == 0) {
        candidate = 16'384;
    } else {
        std::uint64_t widest = std::max<std::uint64_t>(
            {c.hiddenSize, c.intermediateSize,
             static_cast<std::uint64_t>(c.moeIntermediateSize) + c.sharedExpertIntermediateSize});
        std::uint64_t perToken =
            static_cast<std::uint64_t>(c.numLayers) * c.numKeyValueHeads * c.headDim * 4 + widest * 16;
        std::uint64_t ceiling = state.backend.memoryCeiling(activeBytes);
        std::uint64_t used = activeBytes + state.config.prefixCacheMem;
        std::uint64_t free = ceiling > used ? ceiling - used : 0;
        std::uint64_t budget = ((free * 4 / 5) * 4) / 5;
        if (perToken == 0 || perToken > budget) candidate = 1'024;
        else candidate = std::min<std::uint64_t>(budget / perToken, 4'294'967'295ULL);
    }
    if (c.maxPositionEmbeddings != 0) candidate = std::min<std::uint64_t>(candidate, c.maxPositionEmbeddings);
    return candidate;
}

}  // namespace

std::uint32_t contextSizeOf(ServerState& state, const ModelSummary& model) {
    if (state.config.defaults.ctxSize != 0) return state.config.defaults.ctxSize;
    if (!model.config) return 0;
    if (model.config->ctxOverride != 0) return model.config->ctxOverride;
    if (model.config->autoContext != 0) return model.config->autoContext;
    return state.backend.autoContextFor(model);
}

base::Result<void> handleProps(ServerState& state, Conn& conn, const ModelLease& lease) {
    ModelSummary m = state.backend.summaryOf(lease);
    ConfigSummary c = m.config.value_or(ConfigSummary{});
    RuntimeFigures fig = state.backend.figures();

    std::uint32_t nCtx = contextSizeOf(state, m);

    std::uint64_t active = fig.activeBytes, peak = fig.peakBytes;
    if (m.keel) {
        std::uint32_t estimateCtx = nCtx ? nCtx : c.maxPositionEmbeddings;
        active = peak = m.bytesOnDisk.value_or(0) + state.backend.keelContextBytes(lease, estimateCtx);
    } else if (m.llama) {
        active = peak = m.bytesOnDisk.value_or(0);
    }

    std::string body = fmt::format(
        "{{\"default_generation_settings\":{{\"model\":{},\"n_ctx\":{}}},\"total_slots\":1,"
        "\"model_info\":{{\"vocab_size\":{},\"hidden_size\":{},\"num_hidden_layers\":{},\"num_attention_heads\":{},"
        "\"num_key_value_heads\":{},\"head_dim\":{},\"quantization_bits\":{},\"quantization_group_size\":{},"
        "\"max_position_embeddings\":{}}},\"memory\":{{\"active_bytes\":{},\"peak_bytes\":{},\"available_bytes\":{},"
        "\"max_safe_context\":{},\"cache_bytes\":{}}}}}",
        jsonEscape(c.modelType), nCtx, c.vocabSize, c.hiddenSize, c.numLayers, c.numAttentionHeads,
        c.numKeyValueHeads, c.headDim, c.quantBits, c.quantGroupSize, c.maxPositionEmbeddings, active, peak,
        status::getAvailableMemBytes(), maxSafeContext(state, c, fig.activeBytes), fig.cacheBytes);
    return sendResponse(conn, "200 OK", "application/json", body);
}

base::Result<void> handlePropsNoModel(ServerState& state, Conn& conn) {
    RuntimeFigures fig = state.backend.figures();
    std::string body = fmt::format(
        "{{\"total_slots\":1,\"memory\":{{\"active_bytes\":{},\"peak_bytes\":{},\"available_bytes\":{},"
        "\"max_safe_context\":0}}}}",
        fig.activeBytes, fig.peakBytes, status::getAvailableMemBytes());
    return sendResponse(conn, "200 OK", "application/json", body);
}

}  // namespace server
