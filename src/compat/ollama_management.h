#pragma once
// The Ollama endpoints that need no generation, answered from the model
// registry and the hub downloader before any model is made ready:
// GET|HEAD /api/version, GET /api/tags, GET /api/ps, POST /api/show,
// POST /api/pull, and the refusal of Ollama's model-authoring paths.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace ollama {

// The registry id of an Ollama-style name: resolveRegistryName's choice, else
// the repository a pull of that name downloads when the registry holds it;
// empty when neither.
std::string resolveModelName(std::string_view name, std::span<const http::ModelSummary> models);

base::Result<void> handleVersion(http::RequestContext& ctx, std::string_view version);
// /api/tags (every model) or /api/ps (`running`: the ready models with their resident size).
base::Result<void> handleTags(http::RequestContext& ctx, bool running);
base::Result<void> handleShow(http::RequestContext& ctx);
base::Result<void> handlePull(http::RequestContext& ctx);
// Answers 501 for /api/create, /api/copy, /api/delete, /api/push and /api/blobs
// (as prefixes, any method); false for every other path.
base::Result<bool> refuseAuthoring(http::RequestContext& ctx);

}  // namespace ollama
