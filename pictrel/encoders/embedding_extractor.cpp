/*
 * Turns prompts into embeddings read from a Mistral model's hidden states, and writes such arrays
 * to files. The FLUX route goes through one token layout of fixed length, which the id getter
 * shares, so the ids it reports are those the model is fed. The configurable route encodes plain
 * text; the mflux and chat entries only prepare its input. Both routes check their layer indices
 * before running the model, so a bad index costs no forward pass. An extractor holds nothing but
 * shared pointers to a constant model and tokenizer.
 */
#include "encoders/embedding_extractor.h"

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/config_json.h"
#include "encoders/flux_debug.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace embedding_extractor {
namespace {

using flux_debug::FluxDebug;
using hidden_states_config::HiddenStatesConfig;

constexpr std::string_view kTag = "FLUX embeddings";

base::Result<void> writeBytes(const std::filesystem::path& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // Closing flushes the buffered bytes, so the stream is tested only afterwards. A failed open,
    // write or flush all leave the stream in a failed state, and this one test catches each of
    // them.
    out.close();
    if (!out) return base::fail("writeFailed", "Cannot write " + path.string());
    return {};
}

}  // namespace

namespace flux_config {

std::string_view systemMessage(Mode mode) { return klein_embeddings::klein_config::systemMessage(mode); }

std::vector<tekken_tokenizer::Message> buildMessages(std::string_view prompt, Mode mode) {
    return klein_embeddings::klein_config::buildMessages(prompt, mode);
}

}  // namespace flux_config

// The callers here pass the number of hidden states, which is the decoder layers plus one. Valid
// indices run from 0 to stateCount - 1.
base::Error invalidLayerIndex(int index, int stateCount) {
    return {"invalidLayerIndex", "Invalid layer index " + std::to_string(index) + ", model has " +
                                     std::to_string(stateCount) + " layers"};
}

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const mistral_model::MistralForCausalLM> model,
                                       std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

// Returns exactly maxLength ids, given a maxLength of zero or more, which both callers ensure.
// With a maxLength of 8, a chat of 5 ids gets 3 pads in front and a padCount of 3; one of 10 ids
// keeps its first 8 and has a padCount of 0.
EmbeddingExtractor::FluxTokens EmbeddingExtractor::fluxTokens(std::string_view prompt, int maxLength, bool log) const {
    const auto messages = flux_config::buildMessages(klein_embeddings::removeImageMarkers(prompt),
                                                     flux_config::Mode::embeddings);
    FluxTokens tokens{tokenizer_->encodeChatMessages(messages), 0};
    const int count = static_cast<int>(tokens.ids.size());
    if (log) FluxDebug::log(std::string(kTag) + ": encoded " + std::to_string(count) + " tokens before padding");
    if (count > maxLength) {
        // Cuts at the end, so the system message at the front of the chat is kept ahead of the
        // prompt's tail.
        tokens.ids.resize(static_cast<std::size_t>(maxLength));
        if (log) FluxDebug::log(std::string(kTag) + ": truncated to " + std::to_string(maxLength) + " tokens");
    }
    const int kept = static_cast<int>(tokens.ids.size());
    tokens.padCount = maxLength - kept;
    tokens.ids.insert(tokens.ids.begin(), static_cast<std::size_t>(tokens.padCount),
                      static_cast<std::int32_t>(tokenizer_->padTokenId));
    if (log)
        FluxDebug::log(std::string(kTag) + ": padded from " + std::to_string(kept) + " to " + std::to_string(maxLength) +
                       " tokens (pad count: " + std::to_string(tokens.padCount) + ")");
    return tokens;
}

std::vector<std::int32_t> EmbeddingExtractor::getFluxTokenIds(std::string_view prompt, int maxLength) const {
    // A negative length is raised to zero and gives an empty list, since the size conversions in
    // fluxTokens need a value that isn't negative.
    return fluxTokens(prompt, std::max(maxLength, 0), false).ids;
}

base::Result<mx::array> EmbeddingExtractor::extractFluxEmbeddings(std::string_view prompt, int maxLength) const {
    if (maxLength < 1) return base::fail("invalidInput", "FLUX embeddings need a length of at least one token");
    const FluxTokens tokens = fluxTokens(prompt, maxLength, true);
    const mx::array ids(tokens.ids, {1, maxLength});
    // Positions from padCount on are 1 and the pads before them 0. A length of 5 with a padCount
    // of 2 gives 0, 0, 1, 1, 1.
    const mx::array mask = mx::reshape(
        mx::astype(mx::greater_equal(mx::arange(0, maxLength), mx::array(tokens.padCount, mx::int32)), mx::int32),
        {1, maxLength});
    FluxDebug::log(std::string(kTag) + ": attention mask created with " + std::to_string(tokens.padCount) +
                   " masked positions");
    const std::vector<int>& layers = flux_config::kHiddenStateLayers;
    // There is one state more than there are layers, so index 10 is the state after the tenth
    // layer. The largest index asked for is 30, which needs a model of at least 30 layers.
    const int stateCount = model_->model().layerCount() + 1;
    for (int layer : layers)
        if (layer < 0 || layer >= stateCount) return std::unexpected(invalidLayerIndex(layer, stateCount));
    auto states = model_->model().forwardWithHiddenStates(ids, {layers.begin(), layers.end()}, mask);
    if (!states) return std::unexpected(states.error());
    // The layer list is passed along with the states because it fixes the order in which they are
    // joined.
    return klein_embeddings::joinLayers(*states, layers, "Mistral", stateCount, kTag);
}

base::Result<mx::array> EmbeddingExtractor::extractEmbeddings(std::string_view prompt,
                                                              const HiddenStatesConfig& config) const {
    if (config.layerIndices.empty()) return base::fail("invalidInput", "No hidden-state layers were asked for");
    const std::vector<std::int32_t> encoded = tokenizer_->encode(prompt, true);
    if (encoded.empty()) return base::fail("invalidInput", "The prompt gives no tokens");
    const int n = static_cast<int>(encoded.size());
    FluxDebug::log("Extracting embeddings for " + std::to_string(n) + " tokens from layers: " +
                   config_json::listText({config.layerIndices.begin(), config.layerIndices.end()}));
    const int stateCount = model_->model().layerCount() + 1;
    std::vector<int> resolved;
    // Negative indices count from the end. With 41 states, -1 becomes 40 and -41 becomes 0, while
    // -42 becomes -1 and is refused by the check below.
    for (int index : config.layerIndices) resolved.push_back(index < 0 ? stateCount + index : index);
    for (int index : resolved)
        if (index < 0 || index >= stateCount) return std::unexpected(invalidLayerIndex(index, stateCount));
    // The model gets the indices as a set, so a repeated one is asked for once. The pooling loop
    // walks the resolved list instead, which keeps the order and the repeats of the configuration.
    auto states = model_->model().forwardWithHiddenStates(mx::array(encoded, {1, n}), {resolved.begin(), resolved.end()});
    if (!states) return std::unexpected(states.error());
    std::vector<mx::array> pooled;
    for (int index : resolved) pooled.push_back(hidden_states_config::pool(states->at(index), config.pooling));
    mx::array out = hidden_states_config::combine(pooled, config);
    // Forces the lazy computation here, so the caller receives finished values.
    mx::eval(out);
    return out;
}

base::Result<mx::array> EmbeddingExtractor::extractMfluxEmbeddings(std::string_view prompt) const {
    return extractEmbeddings(prompt, HiddenStatesConfig::mfluxDefault);
}

// The messages are first rendered to text, which is then encoded like any other prompt, unlike the
// FLUX route, where the tokenizer turns the messages straight into ids.
base::Result<mx::array> EmbeddingExtractor::extractChatEmbeddings(const std::vector<tekken_tokenizer::Message>& messages,
                                                                  const HiddenStatesConfig& config) const {
    return extractEmbeddings(tokenizer_->applyChatTemplate(messages), config);
}

// Each listed index counts, repeats included: a hidden size of 4096 with three concatenated layers
// gives 12288.
int EmbeddingExtractor::embeddingDimension(const HiddenStatesConfig& config) const {
    const int hidden = static_cast<int>(model_->config().hiddenSize);
    return config.concatenate ? hidden * static_cast<int>(config.layerIndices.size()) : hidden;
}

base::Result<void> writeEmbeddingFile(const mx::array& embeddings, const std::filesystem::path& path,
                                      ExportFormat format, JsonLayout layout) {
    // The raw pointer taken below needs evaluated float32 values in contiguous row order. The
    // pointer belongs to `values`, which has to live until the writing is done.
    mx::array values = mx::contiguous(mx::astype(embeddings, mx::float32));
    mx::eval(values);
    const float* data = values.data<float>();
    if (format == ExportFormat::numpy) return mx::save_npy(path.string(), values);
    if (format == ExportFormat::binary)
        return writeBytes(path, reinterpret_cast<const char*>(data), values.size() * sizeof(float));
    const nlohmann::json flat(std::vector<float>(data, data + values.size()));
    // The flat form is dumped without whitespace; the form with the shape is indented by two
    // spaces, one value to a line. nlohmann writes NaN and infinity as null.
    const std::string text = layout == JsonLayout::flatValues
                                 ? flat.dump()
                                 : nlohmann::ordered_json{{"shape", values.shape()}, {"values", flat}}.dump(2);
    return writeBytes(path, text.data(), text.size());
}

// JSON exports made here always use the flat layout, so the shape appears only in the log line,
// which is written once the file has succeeded.
base::Result<void> EmbeddingExtractor::exportEmbeddings(const mx::array& embeddings, const std::filesystem::path& path,
                                                        ExportFormat format) {
    auto written = writeEmbeddingFile(embeddings, path, format, JsonLayout::flatValues);
    if (!written) return written;
    FluxDebug::log("Exported embeddings to " + path.string() + " (shape: " +
                   klein_embeddings::shapeText(embeddings.shape()) + ")");
    return {};
}

}  // namespace embedding_extractor
