#include "engines/llama/llama_codec.h"

#include "base/logger.h"

namespace engines::llama {
namespace {

std::vector<std::uint32_t> unsignedIds(const std::vector<std::int32_t>& ids) { return {ids.begin(), ids.end()}; }

class LlamaCodec : public text_codec::TextCodec {
public:
    explicit LlamaCodec(std::shared_ptr<const arch::llama::LlamaEngine> engine) : engine_(std::move(engine)) {}

    // The template's text as rendered: llama.cpp adds no start token to it.
    base::Result<std::vector<std::uint32_t>> encodePrompt(std::string_view text,
                                                          const text_codec::PromptSource& source) const override {
        auto ids = engine_->tokenizeText(text, false);
        if (!ids) return std::unexpected(ids.error());
        base::logging::debug("  prompt (llama): {} messages -> {} tokens (tools={})", source.messages, ids->size(),
                             source.tools ? "yes" : "no");
        return unsignedIds(*ids);
    }
    base::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool withStart) const override {
        auto ids = engine_->tokenizeText(text, withStart);
        if (!ids) return std::unexpected(ids.error());
        return unsignedIds(*ids);
    }
    std::string tokenText(std::uint32_t token) const override {
        return engine_->detokenizeOne(static_cast<std::int32_t>(token));
    }
    std::string decode(std::span<const std::uint32_t> ids) const override {
        std::string text;
        for (std::uint32_t id : ids) text += tokenText(id);
        return text;
    }
    std::uint32_t vocabSize() const override { return static_cast<std::uint32_t>(engine_->nVocab()); }
    std::size_t maxTokenBytes() const override { return engine_->maxTokenBytes(); }

private:
    std::shared_ptr<const arch::llama::LlamaEngine> engine_;
};

}  // namespace

std::shared_ptr<const text_codec::TextCodec> llamaCodec(std::shared_ptr<const arch::llama::LlamaEngine> engine) {
    return std::make_shared<LlamaCodec>(std::move(engine));
}

}  // namespace engines::llama
