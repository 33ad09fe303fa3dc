#include "models/stop_tokens.h"

#include <vector>

#include <gtest/gtest.h>

namespace stop_tokens_test {

std::vector<std::uint32_t> stopsOf(const model::ModelConfig& config) {
    return {config.eos_token_ids.begin(), config.eos_token_ids.begin() + config.eos_count};
}

tokenizer::Tokenizer vocabulary(std::initializer_list<std::pair<const char*, std::uint32_t>> entries) {
    tokenizer::Tokenizer tok;
    for (const auto& [text, id] : entries) tok.addVocabEntry(text, id);
    return tok;
}

// The chat end token, "<|endoftext|>" and "<pad>" join the configuration's
// stops in that order; only the ids not already held are reported.
TEST(StopTokens, VocabularyStopsJoinOnceInOrder) {
    model::ModelConfig config;
    config.appendEos(7);
    chat::ChatConfig chat;
    chat.eos_token = "<|im_end|>";
    const auto tok = vocabulary({{"<|im_end|>", 9}, {"<|endoftext|>", 7}, {"<pad>", 3}});
    const model::AddedStopTokens added = model::addStopTokens(config, tok, chat);
    EXPECT_EQ(stopsOf(config), (std::vector<std::uint32_t>{7, 9, 3}));
    EXPECT_EQ(added.chatEnd, 9u);
    EXPECT_EQ(added.pad, 3u);

    const model::AddedStopTokens again = model::addStopTokens(config, tok, chat);
    EXPECT_EQ(stopsOf(config), (std::vector<std::uint32_t>{7, 9, 3}));
    EXPECT_FALSE(again.chatEnd);
    EXPECT_FALSE(again.pad);
}

// A "<pad>" of id 0 is not a stop, and a chat end token the vocabulary lacks adds nothing.
TEST(StopTokens, PadZeroAndUnknownTokensAddNothing) {
    model::ModelConfig config;
    chat::ChatConfig chat;
    chat.eos_token = "</s>";
    const model::AddedStopTokens added = model::addStopTokens(config, vocabulary({{"<pad>", 0}}), chat);
    EXPECT_TRUE(stopsOf(config).empty());
    EXPECT_FALSE(added.chatEnd);
    EXPECT_FALSE(added.pad);
}

}  // namespace stop_tokens_test
