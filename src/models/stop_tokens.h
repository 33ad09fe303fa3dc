#pragma once
// The stop tokens a model's vocabulary knows beside those its configuration
// lists: the chat configuration's end token, "<|endoftext|>", and "<pad>"
// unless its id is 0 (a vocabulary whose padding is token 0 uses it for
// something else). Every loader of a text model folder adds them.
//
//   auto added = model::addStopTokens(config, tokenizer, chat);
//   if (added.chatEnd) log "EOS token from tokenizer: ..."
#include <cstdint>
#include <optional>

#include "chat/chat_config.h"
#include "models/model.h"
#include "tokenizer/tokenizer.h"

namespace model {

// The ids that were not yet among the configuration's stop tokens.
struct AddedStopTokens {
    std::optional<std::uint32_t> chatEnd;  // the chat configuration's end token
    std::optional<std::uint32_t> pad;      // "<pad>"
};

AddedStopTokens addStopTokens(ModelConfig& config, const tokenizer::Tokenizer& tok, const chat::ChatConfig& chat);

}  // namespace model
