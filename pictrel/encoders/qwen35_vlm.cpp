/*
 * Answers a prompt about images by joining the vision tower to the language model. load() builds
 * both halves and the tokenizer from one folder. generateMultiImage() encodes each image, writes
 * one placeholder token per image row into the chat text, swaps the embeddings of those
 * placeholders for the rows and lets the token loop generate. The row counts must therefore travel
 * unchanged from encodeImage() through buildTokenSequence() to buildInputEmbeddings(). Only the
 * first forward pass takes embeddings; later ones work from token ids and the layer caches.
 */
#include "encoders/qwen35_vlm.h"

#include <map>
#include <utility>
#include <stdexcept>

#include "base/console_output.h"
#include "base/text.h"
#include "encoders/flux_debug.h"
#include "encoders/qwen_checkpoint.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace qwen35_vlm {
namespace {

using generate_parameters::GenerationResult;

constexpr const char* kDefaultSystemPrompt = "You are a helpful assistant.";
constexpr float kRepetitionPenalty = 1.1f;
constexpr int kRepetitionContext = 20;

void printTagged(const std::string& text) { console_output::printLine("[Qwen3.5-Vision] " + text); }

std::string shapeText(const mx::Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Shows at most five names, in alphabetical order because the map is sorted.
std::string sampleText(const std::map<std::string, mx::array>& weights) {
    std::string out = "[";
    int n = 0;
    for (auto it = weights.begin(); it != weights.end() && n < 5; ++it, ++n) out += (n ? ", \"" : "\"") + it->first + "\"";
    return out + "]";
}

// Sets the tower's parameters from the "vision_tower." tensors (prefix
// already taken off): the position table directly, the rest strictly, else
// leniently after a warning.
base::Result<void> applyVisionWeights(qwen35_vision_encoder::Qwen35VisionEncoder& encoder,
                                      std::map<std::string, mx::array> weights) {
    flux_debug::FluxDebug::log("Applying " + std::to_string(weights.size()) + " vision weights...");
    auto table = weights.find("pos_embed");
    // The table may be stored under either name, and the bare one is preferred.
    if (table == weights.end()) table = weights.find("pos_embed.weight");
    if (table != weights.end()) {
        // The table is not a registered parameter, so update() would not set it. It is assigned
        // here and then erased, so that the strict update does not meet a name the tower lacks.
        encoder.posEmbedStorage = table->second;
        printTagged("Set pos_embed: " + shapeText(table->second.shape()));
        weights.erase(table);
    } else {
        printTagged("WARNING: pos_embed not found!");
    }
    // The tower registers no parameter of this name, so the tensor is dropped before the strict
    // update.
    weights.erase("class_token");
    printTagged("Remapped " + std::to_string(weights.size()) + " weight keys, sample: " + sampleText(weights));
    // Turns dotted names into the nested form update() expects, so blocks.0.norm1.weight ends up
    // under blocks, entry 0, norm1.
    const mx::nn::Tree tree = mx::nn::unflatten({weights.begin(), weights.end()});
    try {
        // The strict attempt reports a mismatch by throwing. That is logged and a lenient update
        // follows; only if this one throws as well does loading fail.
        encoder.update(tree, true);
        printTagged("Weights applied successfully (strict)");
    } catch (const std::invalid_argument& strict) {
        printTagged(std::string("Warning: ") + strict.what());
        try {
            encoder.update(tree, false);
        } catch (const std::invalid_argument& relaxed) {
            return std::unexpected(qwen35_language_model::loadError(relaxed.what()));
        }
        printTagged("Weights applied (relaxed)");
    }
    // Loaded arrays are lazy, so evaluating here does the reading during load rather than in the
    // first image pass. The position table is listed by hand because parameters() does not include
    // it.
    std::vector<mx::array> parameters = {encoder.posEmbedStorage};
    for (const auto& [name, value] : mx::nn::flatten(encoder.parameters())) parameters.push_back(value);
    mx::eval(parameters);
    return {};
}

}  // namespace

// Keeps what follows the first closing think tag, removes each end marker and trims the ends:
// "<think>a</think> Hi<|im_end|>" becomes "Hi". Text without the tag is kept whole.
std::string cleanAnswer(const std::string& decoded) {
    std::string text = decoded;
    // The 8 is the length of the closing tag, as the 10 below is that of the end marker; a changed
    // marker needs its number changed too.
    if (const auto think = text.find("</think>"); think != std::string::npos) text = text.substr(think + 8);
    for (auto at = text.find("<|im_end|>"); at != std::string::npos; at = text.find("<|im_end|>")) text.erase(at, 10);
    return std::string(base::trim(text, base::kSpaceTabCrLf));
}

Qwen35VLM::Qwen35VLM(qwen35_config::Qwen35Config config,
                     std::shared_ptr<qwen35_language_model::Qwen35ForConditionalGeneration> languageModel,
                     std::shared_ptr<qwen35_vision_encoder::Qwen35VisionEncoder> visionEncoder,
                     qwen35_image_processor::Qwen35ImageProcessor imageProcessor,
                     std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer)
    : config_(std::move(config)),
      languageModel_(std::move(languageModel)),
      visionEncoder_(std::move(visionEncoder)),
      imageProcessor_(imageProcessor),
      tokenizer_(std::move(tokenizer)) {}

// Each stage returns its error at once, so a caller gets either a complete model or none. The
// folder must hold the configuration, the weights of both halves and the tokenizer files.
base::Result<std::shared_ptr<Qwen35VLM>> Qwen35VLM::load(const std::filesystem::path& folder) {
    auto config = qwen35_config::Qwen35Config::load(folder / "config.json");
    if (!config) return std::unexpected(config.error());
    flux_debug::FluxDebug::log("Loading Qwen3.5 language model...");
    auto languageModel = qwen35_language_model::Qwen35ForConditionalGeneration::load(folder);
    if (!languageModel) return std::unexpected(languageModel.error());
    flux_debug::FluxDebug::log("Loading Qwen3.5 vision encoder...");
    const qwen35_config::Qwen35VisionConfig& vision = config->visionConfig;
    // Must come before the encoder is built, since its constructor divides by the head count and
    // relies on checked sizes.
    if (auto valid = qwen35_vision_encoder::Qwen35VisionEncoder::validate(vision); !valid)
        return std::unexpected(valid.error());
    auto encoder = std::make_shared<qwen35_vision_encoder::Qwen35VisionEncoder>(vision);

    const qwen_checkpoint::Wording wording{"Qwen3.5", qwen35_language_model::loadError,
                                           qwen35_language_model::noWeightsFound};
    auto files = qwen_checkpoint::weightFiles(folder, wording);
    if (!files) return std::unexpected(files.error());
    constexpr std::string_view kPrefix = "vision_tower.";
    // Selects the vision half of the shared checkpoint files and strips the prefix, so
    // vision_tower.merger.norm.weight becomes merger.norm.weight, the tower's own name for it.
    // This complements languageTensorName(), which leaves out exactly these tensors.
    auto weights = qwen_checkpoint::loadWeightFiles(folder, *files, [&](const std::string& name) {
        return name.starts_with(kPrefix) ? std::optional<std::string>(name.substr(kPrefix.size())) : std::nullopt;
    });
    if (!weights) return std::unexpected(weights.error());
    if (!weights->empty())
        if (auto applied = applyVisionWeights(*encoder, std::move(*weights)); !applied)
            return std::unexpected(applied.error());

    flux_debug::FluxDebug::log("Loading tokenizer...");
    auto tokenizer = tokenizer_loader::loadTokenizer(folder);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    // Patch and merge sizes come from the vision configuration, because the tower rejects pictures
    // whose sides are not multiples of their product.
    const qwen35_image_processor::Qwen35ImageProcessor processor(
        static_cast<int>(vision.patchSize), static_cast<int>(vision.spatialMergeSize), 256, 1280, 1003520);
    flux_debug::FluxDebug::log("Qwen3.5 VLM loaded successfully");
    return std::make_shared<Qwen35VLM>(*config, *languageModel, encoder, processor, *tokenizer);
}

base::Result<EncodedImage> Qwen35VLM::encodeImage(const raster_image::RasterImage& image) const {
    auto embeddings = (*visionEncoder_)(imageProcessor_.preprocess(image));
    if (!embeddings) return std::unexpected(embeddings.error());
    // Runs the tower now, so that its work is done once before the embeddings are cut into pieces.
    mx::eval(*embeddings);
    // The token count is read from the result itself, so it matches the number of rows that will
    // replace placeholders.
    return EncodedImage{*embeddings, embeddings->shape(1)};
}

// Builds one system turn, one user turn with the images ahead of the prompt, and an opened
// assistant turn for the model to continue. The default system prompt applies only when none is
// given; an empty one is kept as it is.
std::vector<std::int32_t> Qwen35VLM::buildTokenSequence(const std::string& prompt,
                                                        const std::optional<std::string>& systemPrompt,
                                                        const std::vector<int>& imageTokenCounts) const {
    std::string text = "<|im_start|>system\n" + systemPrompt.value_or(kDefaultSystemPrompt) + "<|im_end|>\n" +
                       "<|im_start|>user\n";
    // An image of 2 tokens becomes vision_start, image_pad, image_pad, vision_end. Each pad
    // reserves one position, so the sequence already has its final length before the embeddings go
    // in.
    for (int count : imageTokenCounts) {
        text += "<|vision_start|>";
        for (int i = 0; i < count; ++i) text += "<|image_pad|>";
        text += "<|vision_end|>";
    }
    text += prompt + "<|im_end|>\n" + "<|im_start|>assistant\n";
    return tokenizer_->encode(text);
}

// Returns embeddings of the same length as inputIds, which must be a batch of one. Without images
// the text embeddings go back untouched.
mx::array Qwen35VLM::buildInputEmbeddings(const mx::array& inputIds, const std::vector<EncodedImage>& images) const {
    const mx::array text = languageModel_->model().embedTokens()(inputIds);
    if (images.empty()) return text;
    std::vector<mx::array> parts;
    for (const EncodedImage& image : images) parts.push_back(image.embeddings);
    // All images form one run of rows in input order, so a single counter can walk through them
    // across image borders.
    const mx::array rows = mx::concatenate(parts, 1);
    const int total = rows.shape(1), hidden = text.shape(2), length = inputIds.shape(1);
    // The ids are scanned on the host, which needs an evaluated, contiguous int32 buffer; ids
    // stays alive for as long as the pointer is used.
    const mx::array ids = mx::contiguous(mx::astype(mx::reshape(inputIds, {-1}), mx::int32));
    mx::eval(ids);
    const std::int32_t* id = ids.data<std::int32_t>();
    std::vector<mx::array> pieces;
    int used = 0, start = 0;
    // Empty runs are skipped, as they occur between neighbouring placeholders and when a
    // placeholder comes first or last.
    auto textRun = [&](int from, int to) {
        if (to > from) pieces.push_back(mx::slice(text, {0, from, 0}, {1, to, hidden}));
    };
    for (int i = 0; i < length; ++i) {
        // Traced for ids a, P, P, b with two rows: position 1 emits a and row 0, position 2 emits
        // row 1 alone, and the final run emits b. Once the rows are used up, further placeholders
        // keep their text embedding.
        if (id[i] != config_.imageTokenId || used >= total) continue;
        textRun(start, i);
        pieces.push_back(mx::slice(rows, {0, used, 0}, {1, used + 1, hidden}));
        ++used;
        start = i + 1;
    }
    // Flushes the text after the last image row; with no placeholder found, this is the whole
    // text.
    textRun(start, length);
    return mx::concatenate(pieces, 1);
}

// Picks the next token from the last position's logits only, for a batch of one. generatedTokens
// supplies the history for the repetition penalty.
std::int32_t Qwen35VLM::sampleToken(const mx::array& logits, float temperature, float topP,
                                    const std::vector<std::int32_t>& generatedTokens) const {
    const int length = logits.shape(1), vocab = logits.shape(2);
    const mx::array last = mx::reshape(mx::slice(logits, {0, length - 1, 0}, {1, length, vocab}), {vocab});
    // The token limit has no part in choosing a single token, so 0 is passed for it.
    mx::array token = generate_parameters::sampleToken(last, samplingParameters(0, temperature, topP), generatedTokens);
    mx::async_eval({token});
    // Blocks until the evaluation started above has finished.
    return token.item<std::int32_t>();
}

base::Result<GenerationResult> Qwen35VLM::generateMultiImage(const std::vector<raster_image::RasterImage>& images,
                                                            const std::string& prompt,
                                                            const std::optional<std::string>& systemPrompt,
                                                            int maxTokens, float temperature, float topP,
                                                            const token_loop::TokenCallback& onToken) const {
    const generate_parameters::GenerateParameters p = samplingParameters(maxTokens, temperature, topP);
    // Checked before any image is encoded, so unusable settings fail without the cost of a vision
    // pass.
    if (auto valid = generate_parameters::checkParameters(p); !valid) return std::unexpected(valid.error());
    std::vector<EncodedImage> encoded;
    std::vector<int> counts;
    // Counts and embeddings are collected in the same order, which ties each block of placeholders
    // to its own image. The first image that fails ends the call.
    for (const raster_image::RasterImage& image : images) {
        auto e = encodeImage(image);
        if (!e) return std::unexpected(e.error());
        counts.push_back(e->numTokens);
        encoded.push_back(*e);
    }
    const std::vector<std::int32_t> sequence = buildTokenSequence(prompt, systemPrompt, counts);
    token_loop::Steps steps;
    // These callbacks refer to local variables, so they are valid only while this function runs;
    // the loop is run to its end before it returns.
    steps.encodePrompt = [&] { return sequence; };
    // The prefill takes the merged embeddings; the steps after it their ids.
    steps.startForward = [&] {
        const mx::array ids(sequence, {1, static_cast<int>(sequence.size())});
        return token_loop::forwardOverCaches(
            languageModel_->createCache(),
            [this, prefill = std::optional<mx::array>(buildInputEmbeddings(ids, encoded))](
                const mx::array& ids, std::vector<qwen35_language_model::Qwen35LayerCache>* caches) mutable {
                return languageModel_->forward(ids, caches, std::exchange(prefill, std::nullopt));
            });
    };
    steps.decode = [this](const std::vector<std::int32_t>& ids) { return tokenizer_->decode(ids); };
    steps.isEnd = [this](std::int32_t id) { return id == config_.textConfig.eosTokenId; };
    auto result = token_loop::run(steps, p, onToken);
    // Only the final text is cleaned here; a failed result keeps its error and is returned as it
    // is.
    if (result) result->text = cleanAnswer(result->text);
    return result;
}

// Single source of the sampling settings, so generateMultiImage() and sampleToken() apply the same
// fixed repetition penalty and context size.
generate_parameters::GenerateParameters Qwen35VLM::samplingParameters(int maxTokens, float temperature, float topP) {
    generate_parameters::GenerateParameters p;
    p.maxTokens = maxTokens;
    p.temperature = temperature;
    p.topP = topP;
    p.repetitionPenalty = kRepetitionPenalty;
    p.repetitionContextSize = kRepetitionContext;
    return p;
}

}  // namespace qwen35_vlm
