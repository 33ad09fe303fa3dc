/*
 * Lets the rest of the program turn text into keel's token ids and back through the general codec
 * interface. Plain text goes straight to the engine's tokenizer, while a conversation is built up
 * message by message in a token buffer of the C library and then copied into a vector. The codec's
 * one field is a shared handle on the engine, so the engine lives at least as long as the codec.
 */
#include "engines/keel/keel_codec.h"

#include "base/logger.h"
#include "keel/keel.h"

namespace engines::keel {
namespace {

class KeelCodec : public text_codec::TextCodec {
public:
    explicit KeelCodec(std::shared_ptr<const arch::keel::KeelEngine> engine) : engine_(std::move(engine)) {}

    base::Result<std::vector<std::uint32_t>> encodePrompt(std::string_view text,
                                                          const text_codec::PromptSource&) const override {
        return engine_->tokenizeText(text);
    }
    // The flag is ignored: the same text gives the same ids whatever it says, and the same ids as
    // encodePrompt.
    base::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool) const override {
        return engine_->tokenizeText(text);
    }
    // Each message in order with its own role (a second system message is
    // an ordinary turn), then the assistant's opening.
    std::optional<base::Result<std::vector<std::uint32_t>>> encodeConversation(
        std::span<const chat::Message> messages, bool thinking, const text_codec::PromptSource& source) const override {
        keel_tokens tokens{};
        keel_chat_begin(engine_->handle(), &tokens);
        for (const chat::Message& m : messages)
            keel_chat_append_message(engine_->handle(), &tokens, m.role.c_str(), m.content.c_str());
        keel_chat_append_assistant_prefix(engine_->handle(), &tokens, thinking ? 1 : 0);
        // Copies the ids out before keel_tokens_free releases the buffer they lie in; the two
        // steps can't be swapped.
        std::vector<std::uint32_t> ids(tokens.items, tokens.items + tokens.length);
        keel_tokens_free(&tokens);
        base::logging::debug("  prompt (keel): {} messages -> {} tokens (tools={})", source.messages, ids.size(),
                             source.tools ? "yes" : "no");
        return ids;
    }
    std::string tokenText(std::uint32_t token) const override { return engine_->tokenText(token); }
    // Joins the tokens' bytes in order with nothing between them, so a character split over two
    // tokens comes out whole.
    std::string decode(std::span<const std::uint32_t> ids) const override {
        std::string text;
        for (std::uint32_t id : ids) text += tokenText(id);
        return text;
    }
    std::uint32_t vocabSize() const override { return engine_->vocabSize(); }
    std::size_t maxTokenBytes() const override { return 0; }

private:
    std::shared_ptr<const arch::keel::KeelEngine> engine_;
};

}  // namespace

std::shared_ptr<const text_codec::TextCodec> keelCodec(std::shared_ptr<const arch::keel::KeelEngine> engine) {
    return std::make_shared<KeelCodec>(std::move(engine));
}

}  // namespace engines::keel
