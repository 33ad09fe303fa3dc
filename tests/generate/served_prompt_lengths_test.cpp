// The server binary serving a tiny model folder (bf16 and 4-bit) over a real
// socket: prompts of every length from 1 to 600 tokens and of 2,049 tokens,
// whole and streamed, are each answered in full and the server stays up; the
// first token's log-probabilities at lengths 65, 96 and 200 agree with a
// plain float forward of the same weights.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "../http/http_test_support.h"
#include "../transformer/dense_reference.h"
#include "tokenizer/tokenizer.h"

namespace served_prompt_lengths_test {

using json = nlohmann::json;

// The fixture's ChatML template wraps a user message in this many tokens:
// "<|im_start|>" "u" "s" "er" "\n" ... "<|im_end|>" "\n" "<|im_start|>"
// "assistant" (nine byte tokens) "\n". A chat message needs some content, so
// shorter prompts than kChatOverhead + 1 are raw completions.
constexpr int kChatOverhead = 18;
constexpr int kMaxTokens = 3;

// Text of exactly n tokens: letters that no merge of the fixture vocabulary
// joins, each one byte token. The cycle starts at `shift`, so prompts of
// neighbouring lengths do not share a long prefix.
std::string letters(int n, int shift) {
    static const std::string cycle = "bcfgjkmpquvxyz";
    std::string out;
    for (int i = 0; i < n; ++i) out += cycle[(i + shift) % cycle.size()];
    return out;
}

fixtures::DenseModelSpec specWithBits(int bits) {
    fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
    spec.quant_bits = bits;
    return spec;
}

// Holds the calling thread, and so the server it starts, to the block of four
// cores it runs on. ctest counts these tests as four slots; the server's
// worker pool would otherwise spread over every core and crowd the tests
// running beside this one.
void keepToFourCores() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int c = cpu / 4 * 4; c < cpu / 4 * 4 + 4; ++c) CPU_SET(c, &cores);
    sched_setaffinity(0, sizeof cores, &cores);
}

// The model folder and the server binary serving it.
struct Served {
    fixtures::TempDir dir;
    fixtures::DenseModelSpec spec;
    fixtures::DenseWeights weights;
    std::unique_ptr<clientstest::VantorServer> server;

    explicit Served(int bits) : spec(specWithBits(bits)) {
        weights = fixtures::writeDenseModel(dir.path() / "tiny", spec);
        keepToFourCores();
        server = std::make_unique<clientstest::VantorServer>(dir.path() / "tiny");
    }

    httptest::Response post(const std::string& path, const json& body) const {
        return httptest::parse(httptest::roundTrip(
            server->port(), httptest::requestText("POST", path, body.dump(), "Content-Type: application/json\r\n")));
    }
};

// A prompt of `length` tokens: a chat request when the template and some
// content fit in it, else a raw completion.
std::pair<std::string, json> requestFor(int length, bool stream) {
    json body = {{"model", "tiny"}, {"max_tokens", kMaxTokens}, {"temperature", 0}, {"stream", stream}};
    if (stream) body["stream_options"] = {{"include_usage", true}};
    if (length <= kChatOverhead) {
        body["prompt"] = letters(length, length);
        return {"/v1/completions", body};
    }
    body["messages"] = json::array({{{"role", "user"}, {"content", letters(length - kChatOverhead, length)}}});
    return {"/v1/chat/completions", body};
}

// The reply text of a whole answer or of a stream's chunks.
std::string replyText(const json& choice) {
    if (choice.contains("message")) return choice["message"]["content"].get<std::string>();
    if (choice.contains("delta")) return choice["delta"].value("content", "");
    return choice["text"].get<std::string>();
}

// What one answer said: its text, finish reason and token counts.
struct Answer {
    std::string text, finish;
    int promptTokens = -1, completionTokens = -1;
};

void readChunk(const json& chunk, Answer& a) {
    if (chunk.contains("usage") && chunk["usage"].is_object()) {
        a.promptTokens = chunk["usage"]["prompt_tokens"];
        a.completionTokens = chunk["usage"]["completion_tokens"];
    }
    for (const json& choice : chunk["choices"]) {
        a.text += replyText(choice);
        if (choice["finish_reason"].is_string()) a.finish = choice["finish_reason"];
    }
}

// The answer, or a failure naming what was wrong with it.
testing::AssertionResult readAnswer(const httptest::Response& r, bool stream, Answer& a) {
    if (r.status != 200) return testing::AssertionFailure() << "status " << r.status << ": " << r.body;
    if (!stream) {
        json whole = json::parse(r.body, nullptr, false);
        if (whole.is_discarded()) return testing::AssertionFailure() << "not JSON: " << r.body;
        readChunk(whole, a);
        return testing::AssertionSuccess();
    }
    const std::string done = "data: [DONE]\n\n";
    if (r.body.size() < done.size() || r.body.compare(r.body.size() - done.size(), done.size(), done) != 0)
        return testing::AssertionFailure() << "stream does not end with [DONE]: " << r.body;
    std::size_t at = 0;
    while ((at = r.body.find("data: ", at)) != std::string::npos) {
        const std::size_t end = r.body.find("\n\n", at);
        const std::string data = r.body.substr(at + 6, end - at - 6);
        at = end;
        if (data == "[DONE]") break;
        json chunk = json::parse(data, nullptr, false);
        if (chunk.is_discarded()) return testing::AssertionFailure() << "chunk is not JSON: " << data;
        readChunk(chunk, a);
    }
    return testing::AssertionSuccess();
}

struct Sweep {
    int bits;
    int first, last;  // prompt lengths, inclusive
};

std::string sweepName(const Sweep& s) {
    return std::string(s.bits == 0 ? "Bf16" : "Q4") + "_" + std::to_string(s.first) + "_" + std::to_string(s.last);
}

void PrintTo(const Sweep& s, std::ostream* out) { *out << sweepName(s); }

class ServedPromptLengths : public testing::TestWithParam<Sweep> {};

TEST_P(ServedPromptLengths, EveryLengthIsAnsweredWholeAndStreamed) {
    const Sweep sweep = GetParam();
    Served served(sweep.bits);
    ASSERT_TRUE(served.server->listening()) << served.server->log();
    for (int length = sweep.first; length <= sweep.last; ++length) {
        SCOPED_TRACE("prompt of " + std::to_string(length) + " tokens");
        Answer whole, streamed;
        auto [path, body] = requestFor(length, false);
        ASSERT_TRUE(readAnswer(served.post(path, body), false, whole)) << served.server->log();
        auto [streamPath, streamBody] = requestFor(length, true);
        ASSERT_TRUE(readAnswer(served.post(streamPath, streamBody), true, streamed)) << served.server->log();
        for (const Answer& a : {whole, streamed}) {
            EXPECT_EQ(a.promptTokens, length);
            EXPECT_EQ(a.completionTokens, kMaxTokens);
            EXPECT_EQ(a.finish, "length");
        }
        // Greedy decoding: the stream carries the whole reply, broken bytes replaced alike.
        EXPECT_EQ(streamed.text, whole.text);
    }
    EXPECT_EQ(httptest::call(served.server->port(), "GET", "/health").status, 200) << served.server->log();
}

std::vector<Sweep> sweeps() {
    std::vector<Sweep> out;
    for (int bits : {0, 4}) {
        for (int first = 1; first <= 600; first += 100) out.push_back({bits, first, first + 99});
        out.push_back({bits, 2049, 2049});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ServedPromptLengths, testing::ValuesIn(sweeps()),
                         [](const testing::TestParamInfo<Sweep>& info) { return sweepName(info.param); });

class ServedLogprobs : public testing::TestWithParam<int> {};

// The chat reply's first token: its log-probability and the top 20 of the
// served model against a float forward of the prompt the template makes.
// A few tokens are asked for: a first token that is only part of a character
// is listed once the character completes.
// The 4-bit reference runs on the dequantized weights the checkpoint holds,
// so both models are held to one bound that covers bf16 activations; a
// wrong product at a block edge is off by whole units.
TEST_P(ServedLogprobs, FirstTokenMatchesTheFloatReference) {
    Served served(GetParam());
    ASSERT_TRUE(served.server->listening()) << served.server->log();
    auto tok = tokenizer::loadTokenizer((served.dir.path() / "tiny").string());
    ASSERT_TRUE(tok);
    std::map<std::string, int> idOfBytes;
    for (std::uint32_t id = 0; id < tok->vocabSize(); ++id) idOfBytes.emplace(tok->tokenBytes(id), id);

    for (int length : {65, 96, 200}) {
        SCOPED_TRACE("prompt of " + std::to_string(length) + " tokens");
        const std::string content = letters(length - kChatOverhead, length);
        const json body = {{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", content}}})},
                           {"max_tokens", 4}, {"temperature", 0}, {"logprobs", true}, {"top_logprobs", 20}};
        const httptest::Response r = served.post("/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body);
        ASSERT_EQ(reply["usage"]["prompt_tokens"], length);
        ASSERT_FALSE(reply["choices"][0]["logprobs"]["content"].empty()) << r.body;
        const json first = reply["choices"][0]["logprobs"]["content"][0];

        const auto prompt = tok->encode("<|im_start|>user\n" + content + "<|im_end|>\n<|im_start|>assistant\n");
        ASSERT_EQ(prompt.size(), static_cast<std::size_t>(length));
        const std::vector<float> logits =
            dense_test::Reference{served.spec, served.weights}.logits(std::vector<int>(prompt.begin(), prompt.end())).back();
        double top = -1e30, sum = 0, scale = 0;
        for (float v : logits) top = std::max<double>(top, v), scale = std::max<double>(scale, std::abs(v));
        for (float v : logits) sum += std::exp(v - top);
        const double logZ = top + std::log(sum);
        const double tolerance = 0.03 * scale;

        EXPECT_NEAR(first["logprob"].get<double>(), top - logZ, tolerance);
        ASSERT_EQ(first["top_logprobs"].size(), 20u);
        for (const json& alt : first["top_logprobs"]) {
            const std::vector<std::uint8_t> raw = alt["bytes"];
            const auto id = idOfBytes.find(std::string(raw.begin(), raw.end()));
            ASSERT_NE(id, idOfBytes.end()) << alt.dump();
            EXPECT_NEAR(alt["logprob"].get<double>(), logits[id->second] - logZ, tolerance) << alt.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, ServedLogprobs, testing::Values(0, 4),
                         [](const testing::TestParamInfo<int>& info) { return info.param == 0 ? "Bf16" : "Q4"; });

}  // namespace served_prompt_lengths_test
