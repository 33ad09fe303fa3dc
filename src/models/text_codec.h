#pragma once
// The text codec of a loaded model: how its engine turns text into the token
// ids the model reads and ids back into text. Each engine's load sets one on
// the registry entry; everything above the engines encodes and decodes
// through it, whatever engine runs the model.
//
//   auto ids = entry.codec->encodePrompt(rendered, {messages.size(), tools});
//   std::string piece = entry.codec->tokenText(id);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/message.h"

namespace text_codec {

// What a rendered prompt was rendered from, for the codec's log line.
struct PromptSource {
    std::size_t messages = 0;
    bool tools = false;  // the request offered tools
};

class TextCodec {
public:
    virtual ~TextCodec() = default;
    // A prompt the chat template rendered, as the model reads it (with the
    // start token the model's settings ask for). Errors: the tokenizer's.
    virtual base::Result<std::vector<std::uint32_t>> encodePrompt(std::string_view text,
                                                                  const PromptSource& source) const = 0;
    // A text of its own: special-token text is recognised; `withStart` adds
    // the start token where the engine's tokenizer puts one before a text
    // (the /tokenize endpoint), otherwise the ids are the text's alone
    // (token counts). Errors: the tokenizer's.
    virtual base::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool withStart) const = 0;
    // The bytes one token contributes to a reply: a special token has none
    // unless replies are read by it (reasoning and tool-call markup).
    virtual std::string tokenText(std::uint32_t token) const = 0;
    // Token ids back to text, as /detokenize answers.
    virtual std::string decode(std::span<const std::uint32_t> ids) const = 0;
    // How many ids the vocabulary has: every id below it has a text.
    virtual std::uint32_t vocabSize() const = 0;
    // A conversation through the engine's own chat encoder, for engines
    // that take no rendered template; none for the others (this default).
    virtual std::optional<base::Result<std::vector<std::uint32_t>>> encodeConversation(
        std::span<const chat::Message> messages, bool thinking, const PromptSource& source) const {
        (void)messages;
        (void)thinking;
        (void)source;
        return std::nullopt;
    }
    // The longest token text of the vocabulary in bytes, special tokens
    // included (0: unknown).
    virtual std::size_t maxTokenBytes() const = 0;
};

}  // namespace text_codec
