// Images and audio in chat end to end: the server binary serving tiny
// multimodal models, driven by the npm clients. With the Gemma-3-style model
// (a SigLIP-style tower) a 768² image becomes 256 soft tokens between its two
// markers, and the greedy reply is the one a direct run with the same
// features gives; images the server cannot use (remote URLs, data that does
// not decode) are refused by name, and a failed encoding leaves the request
// text-only. Audio clips, Qwen3-VL grids and VEDI towers follow.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chat/chat.h"
#include "clients_support.h"
#include "api/vision_inputs.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/vision_models.h"
#include "fixtures/wav_file.h"
#include "generate/generator.h"
#include "engines/native/native_backend.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "transformer/transformer.h"
#include "vision/image_content.h"
#include "vision/png_encoder.h"

namespace clients_vision_test {

using json = nlohmann::json;

// The length goes into the requests and into directRun's generator alike. The two token lists are
// compared whole, so a limit changed on one side alone would make them differ in length.
constexpr int kReplyTokens = 6;
// The tests add this to the prompt count of the same question without an image. The markers count
// once per block, not once per image: two images of one message cost 512 + 2 = 514 tokens, not 2 ×
// 258 = 516.
constexpr int kSoftTokens = 256 + 2;  // the image's rows and its begin and end markers
// Used as the requests' top_logprobs and as the direct generator's logprobCount. expectNear wants
// rows of equal length, so the two must stay the same number.
constexpr int kTop = 3;               // log-probability alternatives compared

// A PNG of seeded colours.
std::string pngOf(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    // Three values per pixel, in the order the generator gives them. The cast maps −1 to 0, 0 to
    // 127 (127.5 cut off) and 1 to 255, so the range −1 to 1 fills a byte. Different seeds are how
    // the tests get pictures that differ.
    std::vector<std::uint8_t> rgb;
    for (float v : fixtures::seededFloats(seed, std::size_t{3} * width * height, 1.0f))
        rgb.push_back(static_cast<std::uint8_t>((v + 1.0f) * 127.5f));
    // The result is dereferenced at once, so callers must pass a size the encoder accepts.
    return *png::encodeRgb(rgb, width, height);
}

// Takes the raw PNG bytes. The OpenAI and Responses bodies carry an image in this form, while the
// Anthropic and Ollama bodies take the base64 text without the prefix.
std::string dataUrl(const std::string& png) { return "data:image/png;base64," + base::encodeBase64(png); }

// Puts the text part before the image part. The content is an array even for one image, because
// tests push further images or an audio clip onto it. A test that compares with a text-only
// request must pass the same text there, or the difference in prompt tokens would include the
// wording.
json imageMessage(const std::string& url, const std::string& text = "what is in the picture") {
    return {{"role", "user"},
            {"content", json::array({{{"type", "text"}, {"text", text}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}})}};
}

// Temperature 0 makes decoding greedy, which is what lets replies be compared between requests and
// with directRun. The extra keys are merged last and at the top level, so they add options such as
// logprobs and would replace a default of the same name, for example max_tokens.
json chatBody(json messages, const json& extra = json::object()) {
    json body = {{"model", "vision"}, {"messages", std::move(messages)}, {"max_tokens", kReplyTokens}, {"temperature", 0}};
    body.update(extra);
    return body;
}

// One entry of the list a client script receives: which call to make and the body to send with it.
// Results are read back by position, so the order of the entries matters to the assertions.
json call(const char* kind, json body) { return {{"call", kind}, {"body", std::move(body)}}; }

// Runs one client script over a list of requests and returns one result per request, in an array.
// If the script gives anything else, say 4 results for 5 requests, the return value is an empty
// array. Callers therefore assert the size before they index, which stops the test there instead
// of reading results that belong to other requests.
json run(const std::string& script, const std::string& baseUrl, const json& requests, const char* mode = nullptr) {
    // The requests travel as a command-line argument, so their whole JSON, base64 images included,
    // must fit the platform's limit. That is one reason the pictures here are a few dozen pixels
    // wide.
    std::vector<std::string> args{baseUrl, requests.dump()};
    if (mode) args.emplace_back(mode);
    auto ran = clientstest::runClient(script, args, std::chrono::seconds(60));
    // EXPECT rather than ASSERT, because a googletest ASSERT returns without a value and so works
    // just in void functions. The failure is recorded here and the caller's size check ends the
    // test.
    EXPECT_TRUE(ran.ok()) << "status " << ran.status << "\n" << ran.err << ran.out.substr(0, 2000);
    if (!ran.json.is_array() || ran.json.size() != requests.size()) return json::array();
    return ran.json;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests use it where a log line must appear an exact number of times, not
// merely be present.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The member order matters: path is built from dir, and the constructor body writes the model
// after both exist. Tests declare this before the server, so on leaving the test the server is
// destroyed first and the model folder outlives it.
struct VisionFolder {
    fixtures::TempDir dir;
    std::filesystem::path path = dir.path() / "vision";
    VisionFolder() { fixtures::writeGemma3VisionModel(path, {}); }
};

// What the server should answer, computed here: the prompt rendered and
// tokenized as the server does, the soft tokens inserted, the tower's
// features, and greedy decoding over them: each token's text and the
// log-probabilities of its most likely alternatives.
struct DirectRun {
    // Counted after the soft tokens and markers are inserted, so it compares directly with the
    // server's prompt_tokens.
    std::size_t promptTokens = 0;
    // One entry per generated token, with the token's own bytes, before any trimming of the whole
    // reply.
    std::vector<std::string> tokens;
    // Row i belongs to tokens[i]. The values keep the generator's order, because expectNear
    // compares them position by position.
    std::vector<std::vector<float>> top;
};

// This returns a value, so it cannot use ASSERT: a step that fails is recorded with EXPECT and the
// result is returned as far as it was filled. An early return leaves promptTokens at 0 and the
// lists empty, which is why the caller checks that top is not empty before it reads the first row.
DirectRun directRun(const std::filesystem::path& folder, const std::string& text, const std::string& url) {
    DirectRun out;
    engines::native::NativeTextBackend backend;
    auto cpu = backend.preload(folder.string(), 0);
    EXPECT_TRUE(cpu.has_value());
    if (!cpu) return out;
    // A reference into cpu, which therefore has to stay alive to the end of the function. The
    // tokenizer and the templates are used from there as well.
    const model::ModelConfig& config = *cpu->config;
    chat::Message user;
    user.role = "user";
    user.content = text;
    auto image = http::parseImageUrlContent(url, http::imageOptionsFor(config));
    EXPECT_TRUE(image.has_value());
    if (!image) return out;
    // The image has to be in the message before rendering, since the template works on the whole
    // message. The same message then supplies the images to the encoder further down, so prompt
    // and features come from one source.
    user.images.push_back(std::move(*image));
    const std::vector<chat::Message> messages{user};
    auto rendered = chat::renderChatTemplate(messages, *cpu->templates, std::nullopt, std::nullopt, false, std::nullopt);
    EXPECT_TRUE(rendered.has_value());
    if (!rendered) return out;
    std::vector<std::uint32_t> prompt = chat::encodePrompt(*cpu->tokenizer, *cpu->templates, *rendered);

    auto weights = model::loadWeightsOpt(folder.string(), true);
    EXPECT_TRUE(weights.has_value());
    if (!weights) return out;
    // config is const, so the prefix step gets a copy it may change. The model and the encoder are
    // both built from that copy and from the same weights. The token ids and the stop tokens below
    // are still read from config.
    model::ModelConfig built = config;
    model::resolveWeightPrefix(built, *weights);
    auto model = transformer::Transformer::init(built, *weights);
    auto encoder = vision::VisionEncoder::init(built, *weights);
    EXPECT_TRUE(model && encoder);
    if (!model || !encoder) return out;
    auto media = vision::encodeMedia(*encoder, messages[0].images, {});
    EXPECT_TRUE(media.has_value());
    if (!media) return out;
    // This must follow the encoding, because the number of image rows to insert comes from its
    // result. The 0 is the audio count. For one picture the prompt grows by 256 rows and 2
    // markers.
    prompt = api::insertMultimodalTokens(prompt, config.image_token_id, media->image_tokens, config.audio_token_id, 0,
                                         config);
    out.promptTokens = prompt.size();

    auto cache = kv::KVCache::initWithConfigAndHeadDim(model->config.num_hidden_layers, {});
    generate::TransformerForward forward(*model, *cache);
    generate::SamplingParams greedy;
    // Matches the temperature in chatBody. With sampling on either side the two replies could
    // differ for reasons that have nothing to do with the image.
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    // The features go beside the prompt, not in it: the prompt holds just the placeholder ids
    // whose rows they fill, so the two must come from the same encoding.
    options.visionFeatures = media->features;
    options.logprobCount = kTop;
    // Just the first eos_count entries are taken as stop tokens; the list can be longer than the
    // part in use. A reply that meets one of them can end before kReplyTokens.
    std::vector<std::uint32_t> stops(config.eos_token_ids.begin(), config.eos_token_ids.begin() + config.eos_count);
    auto gen = generate::Generator::initWithOptions(forward, cpu->tokenizer.get(), prompt, kReplyTokens, greedy, stops,
                                                    options);
    EXPECT_TRUE(gen.has_value());
    if (!gen) return out;
    gen->logprobCount = kTop;
    // The result is wrapped twice. An empty outer value ends the loop, and an empty inner one ends
    // it by the break. The inner check must come before the double dereference, which would
    // otherwise read an empty value.
    while (auto token = gen->next()) {
        if (!*token) break;
        out.tokens.push_back(cpu->tokenizer->tokenBytes(**token));
        // A row is added for the token even if no alternatives follow, so tokens and top keep the
        // same length. The entries are read before the next call to next(), while they still
        // belong to this token.
        out.top.emplace_back();
        for (const auto& e : gen->lastLogprobs.entries) out.top.back().push_back(e.logprob);
    }
    return out;
}

// The server's text is compared with the direct tokens joined and stripped of outer spaces and
// newlines. Inner blanks stay: for " \n a b \n" the first kept index is 3 and the last is 5, so
// substr(3, 3) gives "a b". Text of nothing but blanks returns empty before the second search,
// whose result would be of no use.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

// The parameter is not const because operator[] on a mutable json adds a missing key as null,
// which then fails is_object; a const json may not be indexed with a missing key. The first chunk
// with a usage object wins. Without one the result is null, and the caller's is_object assertion
// reports it.
json usageChunk(json& chunks) {
    for (json& c : chunks)
        if (c["usage"].is_object()) return c["usage"];
    return nullptr;
}

// The tokens and log-probabilities of a streamed reply, as the direct run lists them.
struct Streamed {
    std::vector<std::string> tokens;
    std::vector<std::vector<float>> top;
};

// Collects what expectNear and the token comparison need from the stream, in order of arrival. It
// relies on mutable indexing as usageChunk does: a chunk whose logprobs are missing or null yields
// a null content and is skipped, so the role or finish chunks of a stream do no harm.
Streamed streamedLogprobs(json& chunks) {
    Streamed out;
    for (json& chunk : chunks) {
        // A usage chunk can arrive with an empty choices array, so the emptiness check has to come
        // before element 0 is read.
        if (!chunk["choices"].is_array() || chunk["choices"].empty()) continue;
        json& content = chunk["choices"][0]["logprobs"]["content"];
        if (!content.is_array()) continue;
        for (json& step : content) {
            out.tokens.push_back(step["token"].get<std::string>());
            // As in directRun, the row is opened before its values are known, so row i stays with
            // token i.
            out.top.emplace_back();
            for (json& alt : step["top_logprobs"]) out.top.back().push_back(alt["logprob"].get<float>());
        }
    }
    return out;
}

// Lengths are asserted before any index is used. The ASSERTs leave this function alone, and the
// calling test goes on after a mismatch. The tolerance is absolute and applies to
// log-probabilities: −1.2340 against −1.2355 passes with a gap of 0.0015, while −1.2340 against
// −1.2370 fails with 0.003.
void expectNear(const std::vector<std::vector<float>>& actual, const std::vector<std::vector<float>>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << "token " << i;
        for (std::size_t k = 0; k < actual[i].size(); ++k) EXPECT_NEAR(actual[i][k], expected[i][k], 2e-3) << "token " << i;
    }
}

TEST(ClientsVision, OpenAiImageWholeAndStreamedAnswersAsADirectRun) {
    // Placed before the model is written and the server is started, so a run without the npm
    // clients does neither.
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    clientstest::VantorServer server(folder.path);
    ASSERT_TRUE(server.listening()) << server.log();
    // The same URL goes to the server and later to directRun, so both start from identical image
    // bytes.
    const std::string url = dataUrl(pngOf(40, 30, 5));
    const json text = json::array({{{"role", "user"}, {"content", "what is in the picture"}}});
    const json logprobs = {{"logprobs", true}, {"top_logprobs", kTop}};
    json twoImages = imageMessage(url);
    twoImages["content"].push_back({{"type", "image_url"}, {"image_url", {{"url", dataUrl(pngOf(20, 20, 6))}}}});
    // The assertions below refer to these five by index: 0 is text alone with log-probabilities, 1
    // the image as a whole reply, 2 the image streamed with log-probabilities, 3 the image
    // streamed with usage, 4 two images in one message.
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("stream", chatBody(text, logprobs)), call("create", chatBody({imageMessage(url)})),
                                    call("stream", chatBody({imageMessage(url)}, logprobs)),
                                    call("stream", chatBody({imageMessage(url)}, {{"stream_options", {{"include_usage", true}}}})),
                                    call("create", chatBody({twoImages}))}));
    ASSERT_EQ(results.size(), 5u);
    const std::string log = server.log();
    // Requests 1, 2 and 3 carry one image each. The text request must not reach the encoder, and
    // the two-image request logs a different count, so neither adds to the 3.
    EXPECT_EQ(count(log, "Multimodal: processing 1 image(s), 0 audio clip(s)"), 3u) << log;
    // Two images of one message: one block of both images' rows between one pair of markers.
    EXPECT_NE(log.find("Multimodal: processing 2 image(s), 0 audio clip(s)"), std::string::npos);
    EXPECT_NE(log.find("  Inserted 512 image + 0 audio soft tokens at position "), std::string::npos);
    EXPECT_NE(log.find("  Multimodal: \u2192 [1,256,64] tokens (256 vision + 0 audio)"), std::string::npos);
    EXPECT_NE(log.find("  Inserted 256 image + 0 audio soft tokens at position "), std::string::npos);

    json& whole = results[1]["reply"];
    const DirectRun direct = directRun(folder.path, "what is in the picture", url);
    // The text part is worked out from the direct run instead of being written as a number, so a
    // change in the chat template does not break the test. It serves the two-image count below,
    // where the text is the same and just the rows double.
    const int textTokens = static_cast<int>(direct.promptTokens) - kSoftTokens;
    EXPECT_EQ(whole["usage"]["prompt_tokens"].get<int>(), textTokens + kSoftTokens);
    const Streamed streamed = streamedLogprobs(results[2]["chunks"]);
    EXPECT_EQ(streamed.tokens, direct.tokens);
    expectNear(streamed.top, direct.top);
    // The features matter: the same question without the image starts elsewhere.
    const Streamed plain = streamedLogprobs(results[0]["chunks"]);
    ASSERT_FALSE(plain.top.empty());
    ASSERT_FALSE(direct.top.empty());
    // Compares the first alternative of the first reply token. Equal values would mean that the
    // image tokens were counted but had no effect on the model.
    EXPECT_GT(std::abs(plain.top[0][0] - direct.top[0][0]), 1e-3);

    // Streamed and whole, with and without log-probabilities, the text is the same.
    std::string joined;
    for (const std::string& t : direct.tokens) joined += t;
    // This stream was requested without log-probabilities, so its text is read from the content
    // deltas and checked against the direct tokens joined together.
    EXPECT_EQ(clientstest::streamedContent(results[3]["chunks"]), trimmed(joined));
    json usage = usageChunk(results[3]["chunks"]);
    ASSERT_TRUE(usage.is_object());
    EXPECT_EQ(usage["prompt_tokens"].get<int>(), textTokens + kSoftTokens);
    EXPECT_EQ(whole["choices"][0]["message"]["content"].get<std::string>(), trimmed(joined));
    EXPECT_EQ(results[4]["reply"]["usage"]["prompt_tokens"].get<int>(), textTokens + 512 + 2);
}

TEST(ClientsVision, TwoImageRequestsTogetherEachAnswerAsAlone) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    // Room for two requests at once, so that the second run can have both in progress in the same
    // server.
    clientstest::VantorServer server(folder.path, {"--max-concurrent", "2"});
    ASSERT_TRUE(server.listening()) << server.log();
    // The two pictures differ in seed and in shape, so an answer computed from the other request's
    // features has a chance to show.
    const json requests = json::array({call("create", chatBody({imageMessage(dataUrl(pngOf(40, 30, 7)))})),
                                       call("create", chatBody({imageMessage(dataUrl(pngOf(30, 40, 8)))}))});
    // The separate run comes first and supplies the expected answers, so no reply text is written
    // into the test. This holds because chatBody asks for greedy decoding.
    json alone = run("openai_chat.mjs", server.baseUrl() + "/v1", requests);
    json together = run("openai_chat.mjs", server.baseUrl() + "/v1", requests, "together");
    ASSERT_EQ(alone.size(), 2u);
    ASSERT_EQ(together.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(together[i]["reply"]["choices"][0]["message"]["content"], alone[i]["reply"]["choices"][0]["message"]["content"]);
        EXPECT_EQ(together[i]["reply"]["usage"], alone[i]["reply"]["usage"]);
    }
}

TEST(ClientsVision, AnthropicResponsesAndOllamaImagesReachTheModel) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    clientstest::VantorServer server(folder.path);
    ASSERT_TRUE(server.listening()) << server.log();
    const std::string png = pngOf(32, 32, 9);
    // The content is passed through as given, since this dialect accepts either a plain string or
    // an array of parts. The text-only and the image request are thus equal in everything but the
    // image.
    auto messagesBody = [](json content) {
        return json{{"model", "vision"}, {"max_tokens", kReplyTokens}, {"temperature", 0},
                    {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
    };
    json anthropic = run(
        "anthropic_messages.mjs", server.baseUrl(),
        json::array({call("create", messagesBody("describe it")),
                     call("create", messagesBody(json::array(
                                        {{{"type", "image"},
                                          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base::encodeBase64(png)}}}},
                                         {{"type", "text"}, {"text", "describe it"}}})))}));
    ASSERT_EQ(anthropic.size(), 2u);
    // Each dialect is measured against its own text-only request. The difference must be 258
    // whatever its template adds around the question.
    EXPECT_EQ(anthropic[1]["reply"]["usage"]["input_tokens"].get<int>(),
              anthropic[0]["reply"]["usage"]["input_tokens"].get<int>() + kSoftTokens);

    // The same question in the Responses form, which names the list input and the limit
    // max_output_tokens.
    auto responsesBody = [](json content) {
        return json{{"model", "vision"}, {"max_output_tokens", kReplyTokens}, {"temperature", 0},
                    {"input", json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
    };
    json responses = run("responses_openai.mjs", server.baseUrl() + "/v1",
                         json::array({call("create", responsesBody(json::array({{{"type", "input_text"}, {"text", "describe it"}}}))),
                                      call("create", responsesBody(json::array({{{"type", "input_text"}, {"text", "describe it"}},
                                                                                {{"type", "input_image"}, {"image_url", dataUrl(png)}}})))}));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1]["reply"]["usage"]["input_tokens"].get<int>(),
              responses[0]["reply"]["usage"]["input_tokens"].get<int>() + kSoftTokens);
    // Ollama's images travel as base64 beside the message text.
    auto ollamaBody = [](json images) {
        // Ollama streams unless told not to, so stream is set to false to get one reply object
        // with its prompt_eval_count. The temperature and the token limit go under options in this
        // dialect. An empty images array gives the text-only baseline.
        return json{{"model", "vision"}, {"stream", false}, {"options", {{"temperature", 0}, {"num_predict", kReplyTokens}}},
                    {"messages", json::array({{{"role", "user"}, {"content", "describe it"}, {"images", std::move(images)}}})}};
    };
    json ollama = run("ollama_calls.mjs", server.baseUrl(),
                      json::array({call("chat", ollamaBody(json::array())),
                                   call("chat", ollamaBody(json::array({base::encodeBase64(png)})))}));
    ASSERT_EQ(ollama.size(), 2u);
    EXPECT_EQ(ollama[1]["reply"]["prompt_eval_count"].get<int>(),
              ollama[0]["reply"]["prompt_eval_count"].get<int>() + kSoftTokens);
    // One image request per dialect makes 3. The three text-only requests must not add to it.
    EXPECT_EQ(count(server.log(), "Multimodal: processing 1 image(s), 0 audio clip(s)"), 3u);
}

// The encoder-free tower with its audio projection (one soft token per 64
// samples): an image and a clip of one message share one block, the image's
// rows first. A clip without a format is raw float32 samples; a WAV file
// ("format": "wav", as OpenAI clients send it) is decoded and resampled to
// 16 kHz first, so one second gives 16,000 / 64 = 250 rows whatever its rate.
TEST(ClientsVision, AudioClipsBecomeSoftTokensAfterTheImages) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeUnifiedVisionModel(dir.path() / "unified", {});
    clientstest::VantorServer server(dir.path() / "unified");
    ASSERT_TRUE(server.listening()) << server.log();
    // 641 is one more than 10 × 64, so the last soft token covers a single sample. A count rounded
    // down would give 10 rows and fail the check below.
    const std::vector<float> samples = fixtures::seededFloats(4, 641, 0.5f);
    // Four bytes per sample, 641 × 4 = 2,564 in all, copied as they lie in memory. The string is
    // just a byte buffer here, and zero bytes inside it are normal.
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    json media = imageMessage(dataUrl(pngOf(24, 24, 2)), "listen");
    media["content"].push_back({{"type", "input_audio"}, {"input_audio", {{"data", base::encodeBase64(bytes)}}}});
    // Builds one second of sound for the given rate. The channels are interleaved, so 8,000 Hz in
    // stereo needs 8,000 × 2 = 16,000 values and still lasts one second.
    auto wavMessage = [](std::uint32_t rate, std::uint16_t channels) {
        const std::vector<float> second = fixtures::seededFloats(5, std::size_t{rate} * channels, 0.5f);
        json part = {{"type", "input_audio"},
                     {"input_audio", {{"data", base::encodeBase64(fixtures::pcm16Wav(second, rate, channels))}, {"format", "wav"}}}};
        return json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "listen"}}, part})}};
    };
    const json text = json::array({{{"role", "user"}, {"content", "listen"}}});
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("create", chatBody(text)), call("create", chatBody({media})),
                                    call("create", chatBody({wavMessage(16000, 1)})),
                                    call("create", chatBody({wavMessage(8000, 2)}))}));
    ASSERT_EQ(results.size(), 4u);
    const int textTokens = results[0]["reply"]["usage"]["prompt_tokens"].get<int>();
    // 256 image rows and their two markers, then ceil(641 / 64) = 11 audio rows.
    EXPECT_EQ(results[1]["reply"]["usage"]["prompt_tokens"].get<int>(), textTokens + 258 + 11);
    // Audio alone adds its rows and nothing else: unlike the image, there are no two extra tokens
    // for markers in the count.
    EXPECT_EQ(results[2]["reply"]["usage"]["prompt_tokens"].get<int>(), textTokens + 250);
    EXPECT_EQ(results[3]["reply"]["usage"]["prompt_tokens"].get<int>(), textTokens + 250);
    const std::string log = server.log();
    EXPECT_NE(log.find("Multimodal: processing 1 image(s), 1 audio clip(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("  Inserted 256 image + 11 audio soft tokens at position "), std::string::npos);
    // Both WAV requests must log 250 rows, which shows that the mono 16 kHz file and the stereo 8
    // kHz file end up at the same length.
    EXPECT_EQ(count(log, "  Inserted 0 image + 250 audio soft tokens at position "), 2u);
}

// Audio the server cannot read is refused with what was wrong, and the
// server goes on serving.
TEST(ClientsVision, AudioThatDoesNotDecodeIsRefused) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeUnifiedVisionModel(dir.path() / "unified", {});
    clientstest::VantorServer server(dir.path() / "unified");
    ASSERT_TRUE(server.listening()) << server.log();
    // A null format leaves the key out altogether instead of sending an empty one. That selects
    // the raw sample path, which the second case needs.
    auto audioMessage = [](const std::string& bytes, const char* format) {
        json audio = {{"data", base::encodeBase64(bytes)}};
        if (format) audio["format"] = format;
        json part = {{"type", "input_audio"}, {"input_audio", audio}};
        return json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "listen"}}, part})}};
    };
    // A tenth of a second of valid sound. The third case cuts it to 40 bytes, below the 44 of a
    // plain WAV header, and the last request sends it whole.
    const std::string wav = fixtures::pcm16Wav(std::vector<float>(1600, 0.25f), 16000, 1);
    // Each case pairs a message with the beginning of the error it must give, so the server may
    // append detail. The 6 raw bytes make one 4-byte sample with 2 left over. The 400 zero bytes
    // are long enough to pass the length check and so reach the check for the RIFF and WAVE marks.
    struct Case {
        json message;
        std::string start;
    } cases[] = {
        {audioMessage("ID3\x03\x00\x00", "mp3"), "input_audio format 'mp3' is not supported"},
        {audioMessage("\x01\x02\x03\x04\x05\x06", nullptr),
         "input_audio without a format is raw 32-bit float samples: 6 bytes are not a whole number of samples"},
        {audioMessage(wav.substr(0, 40), "wav"), "input_audio is not a decodable WAV file: shorter than a WAV header"},
        {audioMessage(std::string(400, '\0'), "wav"), "input_audio is not a decodable WAV file: no RIFF/WAVE header"},
    };
    json requests = json::array();
    for (const Case& c : cases) requests.push_back(call("create", chatBody({c.message})));
    // A valid clip comes last, after all the refusals, to show that none of them left the server
    // unable to answer.
    requests.push_back(call("create", chatBody({audioMessage(wav, "wav")})));
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1", requests);
    ASSERT_EQ(results.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The script reports a refused request as a result with an error object. It does not end
        // in failure itself, or run() would already have recorded one.
        EXPECT_EQ(results[i]["error"]["status"], 400) << results[i].dump();
        EXPECT_TRUE(results[i]["error"]["message"].get<std::string>().starts_with(cases[i].start)) << results[i].dump();
    }
    EXPECT_EQ(results.back()["reply"]["object"], "chat.completion");
    EXPECT_EQ(count(server.log(), "POST /v1/chat/completions -> 400 (bad input_audio)"), std::size(cases));
}

// A Qwen3-VL style model: the image becomes patch rows on a 2 × 2 grid of
// merged patches between the vision start and end markers, and the prompt
// gets three-axis rotary positions whose decode delta moves later text back
// by what the grid saved.
TEST(ClientsVision, QwenVlImagesTakeGridPositions) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeQwen3VlModel(dir.path() / "qwen", {});
    clientstest::VantorServer server(dir.path() / "qwen");
    ASSERT_TRUE(server.listening()) << server.log();
    // 64² (the smallest size, 56 rounded to 32-pixel steps): 4 × 4 patches, 2 × 2 soft tokens.
    const std::string url = dataUrl(pngOf(56, 56, 6));
    const json text = json::array({{{"role", "user"}, {"content", "describe"}}});
    const json logprobs = {{"logprobs", true}, {"top_logprobs", kTop}};
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("stream", chatBody(text, logprobs)),
                                    call("stream", chatBody({imageMessage(url, "describe")}, logprobs))}));
    ASSERT_EQ(results.size(), 2u);
    const std::string log = server.log();
    EXPECT_NE(log.find("  Inserted 4 image + 0 audio soft tokens at position "), std::string::npos) << log;
    // The grid's 4 tokens span 2 positions (one row of the merged grid per position).
    EXPECT_NE(log.find("  M-RoPE: 1 images, position ids over "), std::string::npos) << log;
    // The delta is the positions used minus the tokens used, 2 − 4 = −2. Text after the image, and
    // the reply, continue from positions two lower than a plain count of tokens would give.
    EXPECT_NE(log.find(" tokens, decode delta -2"), std::string::npos) << log;
    const Streamed plain = streamedLogprobs(results[0]["chunks"]);
    const Streamed image = streamedLogprobs(results[1]["chunks"]);
    ASSERT_FALSE(plain.top.empty());
    ASSERT_FALSE(image.top.empty());
    // The position checks read just the log. This one shows that the picture also changes what the
    // model predicts for the same question.
    EXPECT_GT(std::abs(plain.top[0][0] - image.top[0][0]), 1e-3);
}

// Raw pixels of 816²: more patches than the tower's budget.
std::string oversizedPixels() {
    // 3 × 816 × 816 gives 1,997,568 floats, or 7,990,272 bytes, and about 10.7 million characters
    // once in base64. The URL carries no width or height, just the samples.
    std::vector<float> pixels(std::size_t{3} * 816 * 816, 0.5f);
    std::string bytes(pixels.size() * 4, '\0');
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    return "data:image/x-vantor-pixels;base64," + base::encodeBase64(bytes);
}

// An image the server cannot use is refused with its name and what to send
// instead, in each dialect's own error shape: a remote URL (the server
// fetches nothing) and data that does not decode. The server goes on serving.
TEST(ClientsVision, ImagesThatGiveNoneAreRefusedInEveryDialect) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    clientstest::VantorServer server(folder.path);
    ASSERT_TRUE(server.listening()) << server.log();
    // Shared by the OpenAI and Responses checks, which both take data URLs. The Anthropic message
    // is spelled out separately, because that dialect sends base64 sources.
    const std::string dataUrls = "images are sent as data URLs (data:image/png;base64,...): the server fetches nothing";
    const std::string undecodable =
        "does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)";
    const json text = json::array({{{"role", "user"}, {"content", "what is in the picture"}}});
    // The remote image is the third part of its message but the second image, and the message is
    // the third of the conversation. The expected text says image 2 of message 3, so counting
    // starts at 1, text parts are passed over, and messages without images still count.
    json second = imageMessage(dataUrl(pngOf(16, 16, 2)));
    second["content"].push_back({{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/dog.png"}}}});
    json openai = run("openai_chat.mjs", server.baseUrl() + "/v1",
                      json::array({call("create", chatBody({imageMessage("https://example.invalid/cat.png")})),
                                   call("stream", chatBody({imageMessage("https://example.invalid/cat.png")})),
                                   call("create", chatBody({text[0], {{"role", "assistant"}, {"content", "a cat"}}, second})),
                                   call("create", chatBody({imageMessage("data:image/png;base64,AAAA")})),
                                   call("create", chatBody(text))}));
    ASSERT_EQ(openai.size(), 5u);
    const std::string remote = "image 1 of message 1 is a remote URL: " + dataUrls;
    // The first four requests are the refusals, the streamed one among them: it too gets a plain
    // 400 with an error body and no stream. The fifth is ordinary text and must be answered.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(openai[i]["error"]["status"], 400) << openai[i].dump();
        EXPECT_EQ(openai[i]["error"]["type"], "invalid_request_error") << openai[i].dump();
    }
    EXPECT_EQ(openai[0]["error"]["message"], remote);
    EXPECT_EQ(openai[1]["error"]["message"], remote);
    EXPECT_EQ(openai[2]["error"]["message"], "image 2 of message 3 is a remote URL: " + dataUrls);
    EXPECT_EQ(openai[3]["error"]["message"], "image 1 of message 1 " + undecodable);
    EXPECT_EQ(openai[4]["reply"]["object"], "chat.completion");

    const json urlSource = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://example.invalid/cat.png"}}}};
    json anthropic = run("anthropic_messages.mjs", server.baseUrl(),
                         json::array({call("create", {{"model", "vision"}, {"max_tokens", kReplyTokens},
                                                      {"messages", json::array({{{"role", "user"},
                                                                                 {"content", json::array({urlSource,
                                                                                   {{"type", "text"}, {"text", "describe it"}}})}}})}})}));
    ASSERT_EQ(anthropic.size(), 1u);
    EXPECT_EQ(anthropic[0]["error"]["status"], 400) << anthropic.dump();
    EXPECT_EQ(anthropic[0]["error"]["type"], "invalid_request_error");
    EXPECT_EQ(anthropic[0]["error"]["message"],
              R"(image 1 of message 1 is a remote URL: images are sent as base64 sources ({"type":"base64","media_type":"image/png","data":"..."}): the server fetches nothing)");

    json responses = run("responses_openai.mjs", server.baseUrl() + "/v1",
                         json::array({call("create", {{"model", "vision"}, {"max_output_tokens", kReplyTokens},
                                                      {"input", json::array({{{"role", "user"}, {"content", "hi"}},
                                                                             {{"role", "user"}, {"content", json::array({
                                                                                 {{"type", "input_text"}, {"text", "describe it"}},
                                                                                 {{"type", "input_image"}, {"image_url", "https://example.invalid/cat.png"}}})}}})}})}));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["error"]["status"], 400) << responses.dump();
    // This dialect counts input items. The text item "hi" is number 1, so the image is reported in
    // item 2.
    EXPECT_EQ(responses[0]["error"]["message"], "image 1 of input item 2 is a remote URL: " + dataUrls);

    // Ollama's base64 images become data URLs: data that is no image is refused alike.
    json ollama = run("ollama_calls.mjs", server.baseUrl(),
                      json::array({call("chat", {{"model", "vision"}, {"stream", false},
                                                 {"messages", json::array({{{"role", "user"}, {"content", "describe it"},
                                                                            {"images", json::array({base::encodeBase64("not a picture")})}}})}})}));
    ASSERT_EQ(ollama.size(), 1u);
    EXPECT_EQ(ollama[0]["error"]["status"], 400) << ollama.dump();
    EXPECT_EQ(ollama[0]["error"]["message"], "image 1 of message 1 " + undecodable);

    const std::string log = server.log();
    // Four refusals from OpenAI, and one each from Anthropic, Responses and Ollama, make 7. The
    // next check shows that the refusal comes before any image processing begins, even for the
    // message whose first image was good.
    EXPECT_EQ(count(log, "-> 400 (bad image)"), 7u) << log;
    EXPECT_EQ(count(log, "Multimodal: processing"), 0u);
}

// An image that decodes but that the tower cannot encode (raw pixels past
// its patch budget) leaves the request text-only.
TEST(ClientsVision, AFailedEncodingLeavesTheRequestTextOnly) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    clientstest::VantorServer server(folder.path);
    ASSERT_TRUE(server.listening()) << server.log();
    const json text = json::array({{{"role", "user"}, {"content", "what is in the picture"}}});
    // Too large for a command line: this one goes over a plain connection.
    const std::string oversized =
        entry_test::httpPostJson(server.port(), "/v1/chat/completions", chatBody({imageMessage(oversizedPixels())}).dump());
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1", json::array({call("create", chatBody(text))}));
    ASSERT_EQ(results.size(), 1u);
    // The text-only count of the same question. The oversized request must match it exactly.
    const int textTokens = results[0]["reply"]["usage"]["prompt_tokens"].get<int>();
    // The status is asserted before the body is parsed, because an error reply would not have the
    // usage read below. The body starts 4 characters after the position found, past the blank line
    // that ends the headers.
    ASSERT_TRUE(oversized.starts_with("HTTP/1.1 200")) << oversized.substr(0, 300);
    const json answer = json::parse(oversized.substr(oversized.find("\r\n\r\n") + 4));
    // Equal counts mean that neither soft tokens nor the two markers stay in the prompt once the
    // encoding has failed.
    EXPECT_EQ(answer["usage"]["prompt_tokens"].get<int>(), textTokens);
    const std::string log = server.log();
    // Unlike a refused image, this one does reach the processing step, once. The text request does
    // not add to the count.
    EXPECT_EQ(count(log, "Multimodal: processing"), 1u) << log;
    EXPECT_NE(log.find("Vision encode (via scheduler) failed: TooManyPatches"), std::string::npos) << log;
    EXPECT_NE(log.find("Vision encoding failed: VisionEncodeFailed"), std::string::npos);
}

TEST(ClientsVision, ACheckpointWithoutTowerLoadsWithVisionOff) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    VisionFolder folder;
    // The tower's weights lie in a file of their own, so deleting it leaves a complete text model.
    // It must go before the server starts, since the server looks for the tower while loading.
    std::filesystem::remove(folder.path / "vision.safetensors");
    clientstest::VantorServer server(folder.path);
    ASSERT_TRUE(server.listening()) << server.log();
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("create", chatBody({imageMessage(dataUrl(pngOf(16, 16, 3)))}))}));
    ASSERT_EQ(results.size(), 1u);
    // With no encoder the image is dropped and the question answered. The refusals tested above
    // apply to a server that has a tower.
    EXPECT_EQ(results[0]["reply"]["object"], "chat.completion");
    const std::string log = server.log();
    EXPECT_NE(log.find("Vision weights missing \u2014 vision disabled (model may have been quantized without vision tower)"),
              std::string::npos)
        << log;
    // The loading message tells the operator once about the missing tower. This one tells them
    // that a particular request lost its image.
    EXPECT_NE(log.find("1 image/audio content part(s) ignored: the model has no vision encoder"), std::string::npos);
}

// A loaded model lists what its tower takes, in /v1/models and in /api/show:
// images with a tower, audio too with an audio projection, neither when the
// checkpoint's tower is missing.
TEST(ClientsVision, LoadedModelsListTheInputsTheirTowerTakes) {
    // No skip for missing clients here: the test speaks plain HTTP through the fixture helpers and
    // needs no npm package.
    fixtures::TempDir dir;
    fixtures::writeGemma3VisionModel(dir.path() / "siglip", {});
    fixtures::writeUnifiedVisionModel(dir.path() / "unified", {});
    fixtures::writeGemma3VisionModel(dir.path() / "towerless", {});
    std::filesystem::remove(dir.path() / "towerless" / "vision.safetensors");
    // A reply without a blank line gives null, and a body that is not JSON gives a discarded
    // value, because exceptions are turned off in the parse call.
    auto bodyOf = [](const std::string& reply) {
        const auto at = reply.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
    };
    auto has = [](const json& words, const char* word) { return std::find(words.begin(), words.end(), word) != words.end(); };
    const struct {
        const char* folder;
        json modalities;
    } cases[] = {
        {"siglip", {"text", "image"}},
        {"unified", {"text", "image", "audio"}},
        {"towerless", {"text"}},
    };
    for (const auto& c : cases) {
        // A fresh server for each folder, destroyed at the end of the pass, so one model's
        // capabilities cannot show up in the next listing.
        clientstest::VantorServer server(dir.path() / c.folder);
        ASSERT_TRUE(server.listening()) << server.log();
        const json listed = bodyOf(entry_test::httpGet(server.port(), "/v1/models"));
        ASSERT_EQ(listed["data"].size(), 1u) << listed;
        const json& model = listed["data"][0];
        ASSERT_EQ(model["loaded"], true) << model;
        // The expected capabilities follow from the length of the list: 1 entry means neither, 2
        // means vision, 3 means vision and audio. A new case has to keep that order, text then
        // image then audio, for this to hold.
        const bool vision = c.modalities.size() > 1;
        EXPECT_EQ(model["input_modalities"], c.modalities) << c.folder;
        EXPECT_EQ(has(model["capabilities"], "vision"), vision) << c.folder << model["capabilities"];
        EXPECT_EQ(has(model["capabilities"], "audio"), c.modalities.size() > 2) << c.folder << model["capabilities"];
        // The id comes from the listing just read, so the test also shows that a listed id is
        // accepted by /api/show.
        const json shown = bodyOf(entry_test::httpPostJson(server.port(), "/api/show", json{{"model", model["id"]}}.dump()));
        EXPECT_EQ(has(shown["capabilities"], "vision"), vision) << c.folder << shown;
    }
}

// A VEDI model whose vocabulary holds the family's fixed image markers
// (200080 and 200081): a 96 × 64 image becomes a 4 × 6 patch grid, merged
// 2 × 2 into 6 soft tokens between the two markers, and the answer counts
// them in prompt_tokens.
TEST(ClientsVision, VediImagesBecomeSoftTokensBetweenTheFixedMarkers) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    // The third argument makes the vocabulary large enough for the markers. The next test leaves
    // it out, and that alone turns vision off.
    fixtures::writeVediVisionModel(dir.path() / "vedi", {}, fixtures::kVediVocabWithMarkers);
    clientstest::VantorServer server(dir.path() / "vedi");
    ASSERT_TRUE(server.listening()) << server.log();
    // The width comes first here, while the logged grid gives rows first: 64 / 16 = 4 rows and 96
    // / 16 = 6 columns. Merging 2 × 2 leaves 2 × 3 = 6 soft tokens.
    const std::string url = dataUrl(pngOf(96, 64, 3));
    const json text = json::array({{{"role", "user"}, {"content", "describe"}}});
    const json logprobs = {{"logprobs", true}, {"top_logprobs", kTop}};
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("stream", chatBody(text, logprobs)),
                                    call("stream", chatBody({imageMessage(url, "describe")}, logprobs)),
                                    call("create", chatBody(text)), call("create", chatBody({imageMessage(url, "describe")}))}));
    ASSERT_EQ(results.size(), 4u);
    ASSERT_EQ(results[3]["reply"]["object"], "chat.completion") << results[3].dump();
    EXPECT_EQ(results[3]["reply"]["usage"]["prompt_tokens"].get<int>(),
              results[2]["reply"]["usage"]["prompt_tokens"].get<int>() + 6 + 2);
    const std::string log = server.log();
    EXPECT_NE(log.find("  Decoded 96x64 image \u2192 Vedi grid 4x6 (6 tokens, resized 96x64)"), std::string::npos) << log;
    EXPECT_NE(log.find("  Inserted 6 image + 0 audio soft tokens at position "), std::string::npos);
    // The warning that the next test expects must be absent here.
    EXPECT_EQ(log.find("Vision disabled"), std::string::npos);
    // The features reach the model: the first token's alternatives move.
    const Streamed plain = streamedLogprobs(results[0]["chunks"]);
    const Streamed image = streamedLogprobs(results[1]["chunks"]);
    ASSERT_FALSE(plain.top.empty());
    ASSERT_FALSE(image.top.empty());
    EXPECT_GT(std::abs(plain.top[0][0] - image.top[0][0]), 1e-3);
}

// The same model over the tiny tokenizer's few hundred ids: the fixed markers
// lie outside the vocabulary, so it loads with vision off and one warning,
// and image requests are answered text-only.
TEST(ClientsVision, VediMarkersOutsideTheVocabularyServeTextOnly) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeVediVisionModel(dir.path() / "vedi", {});
    clientstest::VantorServer server(dir.path() / "vedi");
    ASSERT_TRUE(server.listening()) << server.log();
    const std::string url = dataUrl(pngOf(96, 64, 3));
    const json text = json::array({{{"role", "user"}, {"content", "describe"}}});
    // Two image requests, so that the log can tell what happens once from what happens per
    // request.
    json results = run("openai_chat.mjs", server.baseUrl() + "/v1",
                       json::array({call("create", chatBody(text)), call("create", chatBody({imageMessage(url, "describe")})),
                                    call("create", chatBody({imageMessage(url, "describe")}))}));
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(results[i]["reply"]["object"], "chat.completion") << results[i].dump();
        // The count equals that of the text-only question, so no marker or soft token enters the
        // prompt when vision is off.
        EXPECT_EQ(results[i]["reply"]["usage"]["prompt_tokens"], results[0]["reply"]["usage"]["prompt_tokens"]);
    }
    const std::string log = server.log();
    // The warning belongs to loading and appears once however many images follow, while the line
    // about ignored parts appears for both image requests.
    EXPECT_EQ(count(log, "Vision disabled: soft-token id 200080 lies outside the model's vocabulary of "), 1u) << log;
    EXPECT_EQ(count(log, "1 image/audio content part(s) ignored: the model has no vision encoder"), 2u);
}

}  // namespace clients_vision_test
