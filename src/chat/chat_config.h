#pragma once
// The chat settings of a model folder: its chat template, the texts of the
// beginning- and end-of-sequence tokens, and whether prompts start with BOS.
// Loaded once per text model; read-only afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace chat {

struct ChatConfig {
    std::string template_text;             // Jinja chat template; empty: use the built-in formats
    std::optional<std::string> bos_token;  // tokenizer_config.json "bos_token"
    std::optional<std::string> eos_token;  // tokenizer_config.json "eos_token" (also a stop token)
    bool add_bos_token = false;            // only the JSON literal true
};

// The DeepSeek-V4 template used when such a checkpoint ships none.
extern const std::string_view kDeepSeekV4Template;

// Reads folder + "/tokenizer_config.json" (below 10 MiB), then, when it has no
// usable "chat_template", folder + "/chat_template.jinja" (below 1 MiB), then
// config.json for the DeepSeek-V4 case.
// Errors: FileNotFound, AccessDenied, IsDir, StreamTooLong, SyntaxError, ...
base::Result<ChatConfig> loadChatConfig(const std::string& folder);

}  // namespace chat
