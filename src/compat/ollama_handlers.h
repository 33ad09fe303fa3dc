#pragma once
// Installs the Ollama interface into the server: the management endpoints,
// the chat and generate bridges, the refusal of the authoring paths and the
// resolution of Ollama model names.
//
//   compat::installOllamaHandlers(serveConfig.handlers, kVersion);
#include <string_view>

#include "http/server.h"

namespace compat {

// `version` is the server's version text that /api/version reports.
void installOllamaHandlers(http::Handlers& handlers, std::string_view version);

}  // namespace compat
