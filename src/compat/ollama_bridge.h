#pragma once
// POST /api/chat and POST /api/generate: the Ollama request is rewritten into
// an OpenAI chat-completions body (a text-completions body for a raw
// generate), the server's own OpenAI handler answers it with the Ollama
// output converter attached to the connection, and the converter's last line
// or whole reply ends the answer.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace ollama {

// The rewritten request.
struct Translated {
    std::string body;   // the OpenAI request body, always streamed with usage
    std::string model;  // the client's model name, "vantor" when it gave none
    bool stream = true; // what the client asked for
    bool raw = false;   // generate only: a raw prompt for the completions handler
};

// None when the body is no JSON object or has no "messages" array.
std::optional<Translated> translateChat(std::string_view body);
// None when the body is no JSON object or its "prompt" is present but not a string.
std::optional<Translated> translateGenerate(std::string_view body);

base::Result<void> handleOllamaChat(http::RequestContext& ctx);
base::Result<void> handleOllamaGenerate(http::RequestContext& ctx);

}  // namespace ollama
