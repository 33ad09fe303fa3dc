// GET /props: the served model's type, context size, shape and memory picture;
// for a media model, what it is in place of the shape.
#include <algorithm>

#include <fmt/format.h>

#include "http/server_response.h"
#include "http/server_routing.h"
#include "http/status.h"

namespace http {

std::uint32_t contextSizeOf(ServerState& state, const ModelSummary& model) {
    if (state.config.defaults.ctxSize != 0) return state.config.defaults.ctxSize;
    if (!model.config) return 0;
    if (model.config->ctxOverride != 0) return model.config->ctxOverride;
    if (model.config->autoContext != 0) return model.config->autoContext;
    return state.backend.contextPlan(*model.config).automatic;
}

std::uint32_t embeddingCeiling(std::uint32_t serverLimit, std::uint32_t contextWindow) {
    if (serverLimit != 0 && contextWindow != 0) return std::min(serverLimit, contextWindow);
    return serverLimit != 0 ? serverLimit : contextWindow;
}

namespace {

// A media model has no context: its description stands in the model's shape.
base::Result<void> sendMediaProps(ServerState& state, Conn& conn, const MediaSummary& media) {
    RuntimeFigures fig = state.backend.figures();
    std::string body = fmt::format(
        "{{\"default_generation_settings\":{{\"model\":{},\"n_ctx\":0}},\"total_slots\":1,\"model_info\":{{{}}},"
        "\"memory\":{{\"active_bytes\":{},\"peak_bytes\":{},\"available_bytes\":{},\"max_safe_context\":0,"
        "\"cache_bytes\":{}}}}}",
        jsonEscape(media.architecture), mediaFieldsJson(media), fig.activeBytes, fig.peakBytes,
        status::getAvailableMemBytes(), fig.cacheBytes);
    return sendResponse(conn, "200 OK", "application/json", body);
}

}  // namespace

base::Result<void> handleProps(ServerState& state, Conn& conn, const ModelLease& lease) {
    ModelSummary m = state.backend.summaryOf(lease);
    if (m.media) return sendMediaProps(state, conn, *m.media);
    ConfigSummary c = m.config.value_or(ConfigSummary{});
    RuntimeFigures fig = state.backend.figures();

    std::uint32_t nCtx = contextSizeOf(state, m);

    // The runtime's figures do not hold the memory of an engine that plans its own.
    std::uint64_t active = fig.activeBytes, peak = fig.peakBytes;
    if (m.ownMemory) {
        std::uint32_t estimateCtx = nCtx ? nCtx : c.maxPositionEmbeddings;
        active = peak = m.bytesOnDisk.value_or(0) + state.backend.contextBytes(lease, estimateCtx);
    }

    std::string body = fmt::format(
        "{{\"default_generation_settings\":{{\"model\":{},\"n_ctx\":{}}},\"total_slots\":1,"
        "\"model_info\":{{\"vocab_size\":{},\"hidden_size\":{},\"num_hidden_layers\":{},\"num_attention_heads\":{},"
        "\"num_key_value_heads\":{},\"head_dim\":{},\"quantization_bits\":{},\"quantization_group_size\":{},"
        "\"max_position_embeddings\":{}}},\"memory\":{{\"active_bytes\":{},\"peak_bytes\":{},\"available_bytes\":{},"
        "\"max_safe_context\":{},\"cache_bytes\":{}}}}}",
        jsonEscape(c.modelType), nCtx, c.vocabSize, c.hiddenSize, c.numLayers, c.numAttentionHeads,
        c.numKeyValueHeads, c.headDim, c.quantBits, c.quantGroupSize, c.maxPositionEmbeddings, active, peak,
        status::getAvailableMemBytes(), state.backend.contextPlan(c).maxSafe, fig.cacheBytes);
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

}  // namespace http
