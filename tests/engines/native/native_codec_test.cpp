// The text codec of a model folder.
#include "engines/native/native_codec.h"

#include <gtest/gtest.h>

#include "chat/chat_config.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "tokenizer/tokenizer.h"

namespace native_codec_test {

// Holds a tiny model folder on disk and the codec built from its tokenizer and chat configuration.
// The directory is declared first, so it is destroyed last, after the tokenizer and codec that
// were loaded from it.
struct Codec {
    fixtures::TempDir dir;
    std::shared_ptr<tokenizer::Tokenizer> tok;
    std::shared_ptr<const text_codec::TextCodec> codec;

    Codec() {
        fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
        // Three tokens beyond the fixture's own: a pair that replies are read by, and one that is
        // special but marks nothing in a reply.
        spec.extra_special_tokens = {"<think>", "</think>", "<|reserved_0|>"};
        const std::string path = (dir.path() / "model").string();
        fixtures::writeDenseModel(path, spec);
        tok = std::make_shared<tokenizer::Tokenizer>(std::move(*tokenizer::loadTokenizer(path)));
        codec = engines::native::folderCodec(tok, std::make_shared<chat::ChatConfig>(*chat::loadChatConfig(path)));
    }
    std::uint32_t id(const std::string& text) const { return *tok->tokenId(text); }
};

// A special token has no text in a reply unless replies are read by it;
// /detokenize keeps every token's text.
TEST(FolderCodec, SpecialTokensHaveNoReplyTextButReplyMarkup) {
    Codec c;
    EXPECT_EQ(c.codec->tokenText(c.id("<think>")), "<think>");
    EXPECT_EQ(c.codec->tokenText(c.id("</think>")), "</think>");
    EXPECT_EQ(c.codec->tokenText(c.id("<|im_start|>")), "");
    // Being registered as special is enough to lose the reply text; only the think pair above is
    // kept.
    EXPECT_EQ(c.codec->tokenText(c.id("<|reserved_0|>")), "");
    const std::vector<std::uint32_t> hello = c.tok->encode("Hello");
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(c.codec->tokenText(hello[0]), c.tok->tokenBytes(hello[0]));
    const std::uint32_t start = c.id("<|im_start|>");
    // The id that gave an empty string above comes back with its text here.
    EXPECT_NE(c.codec->decode(std::span(&start, 1)).find("<|im_start|>"), std::string::npos);
}

}  // namespace native_codec_test
