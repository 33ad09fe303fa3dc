// The shared token loop on a scripted model: the pieces handed to the
// callback join to the whole text even where a character's bytes fall on
// both sides of a ten-id boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "encoders/token_loop.h"
#include "mx/array.h"

namespace token_loop_test {

using generate_parameters::GenerateParameters;

constexpr int kVocabulary = 4;
constexpr std::int32_t kEnd = 3;
// Id 0 is "a", ids 1 and 2 the two bytes of "é"; decoding is lossy, as the
// Tekken tokenizer's: a cut sequence becomes U+FFFD.
std::string decodeBytes(const std::vector<std::int32_t>& ids) {
    std::string bytes;
    for (std::int32_t id : ids) bytes += id == 0 ? "a" : id == 1 ? "\xC3" : id == 2 ? "\xA9" : "";
    return base::lossyUtf8(bytes);
}

// Steps whose model answers the script's next id at every call.
token_loop::Steps scripted(const std::vector<std::int32_t>& script, int& calls) {
    token_loop::Steps steps;
    steps.encodePrompt = [] { return std::vector<std::int32_t>{0, 0}; };
    steps.startForward = [&script, &calls]() -> token_loop::Forward {
        return [&script, &calls](const mx::array& ids) {
        const int length = ids.shape(1);
        std::vector<float> logits(static_cast<std::size_t>(length * kVocabulary), 0.0f);
        const std::size_t next = static_cast<std::size_t>(calls++);
        const std::int32_t id = next < script.size() ? script[next] : kEnd;
        logits[static_cast<std::size_t>((length - 1) * kVocabulary + id)] = 10.0f;
        return base::Result<mx::array>(mx::array(logits, {1, length, kVocabulary}));
        };
    };
    steps.decode = decodeBytes;
    steps.isEnd = [](std::int32_t id) { return id == kEnd; };
    return steps;
}

std::vector<std::int32_t> scriptWithCharacterAt(std::size_t position, std::size_t length) {
    std::vector<std::int32_t> script(length, 0);
    script[position] = 1;
    script[position + 1] = 2;
    return script;
}

TEST(TokenLoop, PiecesJoinToTheWholeTextWhenACharacterStraddlesTheirBoundary) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = 40;
    struct Case {
        std::size_t characterAt;
        std::vector<std::size_t> pieceSizes;  // ids, one byte each
    };
    // The character's bytes at ids 9 and 10 (across the first boundary: that
    // piece waits for the next ten ids), at 3 and 4 (inside a piece), and at
    // 19 and 20 (across the second: the rest goes out at the end).
    for (const Case& c : {Case{9, {20, 5}}, Case{3, {10, 10, 5}}, Case{19, {10, 15}}}) {
        SCOPED_TRACE(c.characterAt);
        const std::vector<std::int32_t> script = scriptWithCharacterAt(c.characterAt, 25);
        int calls = 0;
        std::vector<std::string> pieces;
        const auto result = token_loop::run(scripted(script, calls), p, [&](const std::string& piece) {
            pieces.push_back(piece);
            return true;
        });
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->tokens, script);
        EXPECT_EQ(result->text, std::string(c.characterAt, 'a') + "é" + std::string(25 - c.characterAt - 2, 'a'));
        std::string joined;
        std::vector<std::size_t> sizes;  // one byte an id
        for (const std::string& piece : pieces) {
            EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a cut character reached the callback";
            joined += piece;
            sizes.push_back(piece.size());
        }
        EXPECT_EQ(joined, result->text);
        EXPECT_EQ(sizes, c.pieceSizes);
    }
}

}  // namespace token_loop_test
