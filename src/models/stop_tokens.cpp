#include "models/stop_tokens.h"

#include <algorithm>
#include <span>

namespace model {
namespace {

// Adds `id` to the stop tokens; the id when it was not held before.
std::optional<std::uint32_t> offer(ModelConfig& config, std::optional<std::uint32_t> id) {
    if (!id) return std::nullopt;
    const auto held = std::span(config.eos_token_ids).first(config.eos_count);
    if (std::ranges::find(held, *id) != held.end()) return std::nullopt;
    config.appendEosUnique(*id);
    return id;
}

}  // namespace

AddedStopTokens addStopTokens(ModelConfig& config, const tokenizer::Tokenizer& tok, const chat::ChatConfig& chat) {
    AddedStopTokens added;
    if (chat.eos_token) added.chatEnd = offer(config, tok.tokenId(*chat.eos_token));
    offer(config, tok.tokenId("<|endoftext|>"));
    if (auto pad = tok.tokenId("<pad>"); pad && *pad != 0) added.pad = offer(config, pad);
    return added;
}

}  // namespace model
