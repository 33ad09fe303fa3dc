#include "engines/native/native_codec.h"

#include "chat/chat.h"
#include "chat/chat_config.h"
#include "reply/reasoning.h"
#include "tokenizer/tokenizer.h"

namespace engines::native {
namespace {

class FolderCodec : public text_codec::TextCodec {
public:
    FolderCodec(std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::shared_ptr<const chat::ChatConfig> chat)
        : tokenizer_(std::move(tokenizer)), chat_(std::move(chat)) {}

    base::Result<std::vector<std::uint32_t>> encodePrompt(std::string_view text,
                                                          const text_codec::PromptSource&) const override {
        return chat::encodePrompt(*tokenizer_, *chat_, text);
    }
    // The folder's tokenizers put no start token before a text of its own.
    base::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool) const override {
        return tokenizer_->encode(text);
    }
    std::string tokenText(std::uint32_t token) const override {
        std::string bytes = tokenizer_->tokenBytes(token);
        if (tokenizer_->isSpecial(token) && !reply::isReplyMarkup(bytes)) return {};
        return bytes;
    }
    std::string decode(std::span<const std::uint32_t> ids) const override { return tokenizer_->decode(ids); }
    std::uint32_t vocabSize() const override { return tokenizer_->vocabSize(); }
    std::size_t maxTokenBytes() const override { return tokenizer_->max_token_bytes; }

private:
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
    std::shared_ptr<const chat::ChatConfig> chat_;
};

}  // namespace

std::shared_ptr<const text_codec::TextCodec> folderCodec(std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                                                         std::shared_ptr<const chat::ChatConfig> chat) {
    return std::make_shared<FolderCodec>(std::move(tokenizer), std::move(chat));
}

}  // namespace engines::native
