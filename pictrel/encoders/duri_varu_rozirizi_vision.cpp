// The facade's entries on the Mistral vision-language model: FLUX.2 dev
// conditioning of an editing prompt with its reference picture, and an
// answer about one picture with the facade's own prompt layout and sampler
// over the shared token loop, with its diagnostic lines and memory notes.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

#include "base/switches.h"
#include "base/utf8.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/flux_encoder_error.h"
#include "encoders/flux_profiler.h"
#include "encoders/token_loop.h"
#include "encoders/vision_diagnostics.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace duri_varu_rozirizi {
namespace {

namespace vd = vision_diagnostics;
using Ids = std::vector<std::int32_t>;

// The Tekken vocabulary's instruction marks.
constexpr std::int32_t kInstructionStart = 3, kInstructionEnd = 4;
// Editing prompts use this 768 limit from the dev constants, while analyzeImage takes its picture
// size from the image processor's configuration.
constexpr int kReferenceImageSize = embedding_extractor::flux_config::kMaxImageSizeUpsampling;
// Counted in characters, not bytes, so that the debug line doesn't cut a multi-byte character in
// half.
constexpr std::size_t kSystemPromptShown = 80;

// `more` must be a different vector from `ids`: inserting a vector's own range into itself is
// undefined.
void append(Ids& ids, const Ids& more) { ids.insert(ids.end(), more.begin(), more.end()); }

// "[1, 3, 10]".
std::string idList(Ids::const_iterator begin, Ids::const_iterator end) {
    // An empty range gives "[]", as the separator is written only before the second and later ids.
    std::string text = "[";
    for (auto it = begin; it != end; ++it) text += (it == begin ? "" : ", ") + std::to_string(*it);
    return text + "]";
}

// The first `count` characters of a text (whole sequences; a broken byte
// counts as one).
std::string leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // The step is at least one byte, so a broken byte can't hold the position still while the
    // count runs out. For "éa" and a count of 1 the position moves from 0 to 2, and both bytes of
    // the first character are kept.
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += std::max<std::size_t>(1, base::utf8SequenceAt(text, at));
    return std::string(text.substr(0, at));
}

// Erasing moves the rest of the text left, so the search resumes at the same position and not five
// further on. "a[IMG][IMG]b" loses the first mark at 1, finds the second at 1 again and ends as
// "ab". The picture's place in the sequence comes from the image ids the caller inserts, not from
// these marks.
std::string withoutImageMarks(std::string_view prompt) {
    std::string text(prompt);
    for (auto at = text.find("[IMG]"); at != std::string::npos; at = text.find("[IMG]", at)) text.erase(at, 5);
    return text;
}

// One analysis's memory notes: printed while VLM_DEBUG (read once for the
// call) is set or the text-encoder profiler is on.
class MemoryNotes {
public:
    explicit MemoryNotes(bool debug) : debug_(debug) {}

    void operator()(const std::string& stage) const {
        // The debug flag is fixed for the object's life, but the profiler is asked at every note,
        // so switching it on during an analysis takes effect at the next stage. The snapshot is
        // taken only once a note is sure to be printed.
        if (!debug_ && !flux_profiler::FluxProfiler::shared()->isEnabled()) return;
        const flux_profiler::MemorySnapshot snapshot = flux_profiler::FluxProfiler::snapshot();
        char figures[96];
        // The divisor is the number of bytes in a binary megabyte: 3145728 bytes are shown as
        // 3.0MB. snprintf cuts the text at the buffer's size and never writes past it.
        std::snprintf(figures, sizeof figures, ": MLX=%.1fMB, Process=%.1fMB",
                      static_cast<double>(snapshot.mlxActive) / 1048576.0,
                      static_cast<double>(snapshot.processFootprint) / 1048576.0);
        vd::line("[VLM-INF] " + stage + figures);
    }

private:
    bool debug_;
};

// The prefill's logits: their shape, the statistics of the last position
// and its five largest ids, the largest last.
void describeLogits(const mx::array& logits) {
    // Expects logits laid out as [batch, position, vocabulary] and looks only at the first batch
    // entry.
    vd::line("[Debug] Logits shape: " + vd::shape(logits));
    const int length = logits.shape(1), vocab = logits.shape(2);
    // The slice is flattened to one row, turned to float32 and made contiguous because the ranking
    // below reads it through a plain float pointer indexed by token id.
    const mx::array last =
        mx::contiguous(mx::astype(mx::reshape(mx::slice(logits, {0, length - 1, 0}, {1, length, vocab}), {vocab}),
                                  mx::float32));
    const vd::Stats stats = vd::statsOf(last);
    vd::line("[Debug] Last position logits: mean=" + vd::number(stats.mean) + ", std=" + vd::number(stats.std) +
             ", min=" + vd::number(stats.min) + ", max=" + vd::number(stats.max));
    const float* values = last.data<float>();
    Ids order(static_cast<std::size_t>(vocab));
    std::iota(order.begin(), order.end(), 0);
    // The partial sort needs its middle iterator inside the range, so a vocabulary of fewer than
    // five entries lowers k.
    const auto k = static_cast<std::ptrdiff_t>(std::min(5, vocab));
    std::partial_sort(order.begin(), order.begin() + k, order.end(),
                      [values](std::int32_t a, std::int32_t b) { return values[a] > values[b]; });
    // The sort leaves the k largest at the front in falling order, and reading them backwards puts
    // the largest last. With a vocabulary of 8 and k of 5, rbegin + 3 points at order[4] and the
    // copy runs down to order[0].
    const Ids top(order.rbegin() + (vocab - k), order.rend());
    vd::line("[Debug] Top " + std::to_string(k) + " token indices: " + idList(top.begin(), top.end()));
}

}  // namespace

// Builds the id sequence by hand: begin id, instruction start, wrapped system message, one image
// id per picture token, the prompt, instruction end. The model then gets these ids together with
// the preprocessed pixels, and no text is generated.
base::Result<mx::array> DuriVaruRozirizi::extractFluxEmbeddingsWithImage(const RasterImage& image,
                                                                         std::string_view prompt) const {
    if (!vlmModel_ || !tokenizer_ || !imageProcessor_) return std::unexpected(flux_encoder_error::vlmNotLoaded());
    const bool debug = base::switches().vlm_debug;
    if (debug) vd::line("[FLUX I2I] Starting with prompt: " + std::string(prompt));
    auto pixels = imageProcessor_->preprocess(image, kReferenceImageSize);
    if (!pixels) return std::unexpected(pixels.error());
    // The count follows from the size after preprocessing, not from that of the original picture,
    // so it can only be taken here.
    const int n = vlmModel_->getNumImageTokens(pixels->shape(1), pixels->shape(2));
    if (debug) vd::line("[FLUX I2I] Image will generate " + std::to_string(n) + " tokens");

    const std::string system =
        "<<SYS>>\n" +
        std::string(embedding_extractor::flux_config::systemMessage(embedding_extractor::flux_config::Mode::upsamplingI2I)) +
        "\n<</SYS>>\n\n";
    // The begin id is placed once by hand. The pieces are encoded with false, which keeps the
    // tokenizer from adding its own begin and end ids in the middle of the sequence.
    Ids ids = {static_cast<std::int32_t>(tokenizer_->bosTokenId), kInstructionStart};
    append(ids, tokenizer_->encode(system, false));
    // Exactly n placeholders are needed, so that each feature the picture yields has one position
    // in the sequence.
    ids.insert(ids.end(), static_cast<std::size_t>(n), static_cast<std::int32_t>(vlmModel_->config().imageTokenIndex));
    append(ids, tokenizer_->encode("\n" + withoutImageMarks(prompt) + " ", false));
    ids.push_back(kInstructionEnd);
    if (debug)
        vd::line("[FLUX I2I] Total sequence length: " + std::to_string(ids.size()) + " tokens (image: " +
                 std::to_string(n) + ")");

    // The ids become a batch of one, shaped [1, length].
    auto embeddings =
        vlmModel_->extractFluxEmbeddingsWithImage(*pixels, mx::array(ids, {1, static_cast<int>(ids.size())}));
    if (!embeddings) return std::unexpected(embeddings.error());
    if (debug) vd::line("[FLUX I2I] Embeddings shape: " + vd::shape(*embeddings));
    return embeddings;
}

// Checks just the image processor before reading the file; the other overload checks all three
// parts again. Here the loader's own error reaches the caller unchanged.
base::Result<mx::array> DuriVaruRozirizi::extractFluxEmbeddingsWithImage(const std::filesystem::path& imagePath,
                                                                         std::string_view prompt) const {
    if (!imageProcessor_) return std::unexpected(flux_encoder_error::vlmNotLoaded());
    auto image = pixtral_image_processor::ImageProcessor::loadImage(imagePath);
    if (!image) return std::unexpected(image.error());
    return extractFluxEmbeddingsWithImage(*image, prompt);
}

// Encodes the picture, lays out the ids, then gives the shared token loop a set of callbacks for
// the model, the sampler and the notes. The callbacks supply what is particular to this model; the
// loop decides when each one runs.
base::Result<GenerationResult> DuriVaruRozirizi::analyzeImage(const RasterImage& image, std::string_view prompt,
                                                              const std::optional<std::string>& systemPrompt,
                                                              const GenerateParameters& parameters,
                                                              const TokenCallback& onToken) const {
    if (!vlmModel_ || !tokenizer_ || !imageProcessor_) return std::unexpected(flux_encoder_error::vlmNotLoaded());
    // Zero passes this check and goes on to the loop; only negative limits are refused, before any
    // work on the picture.
    if (parameters.maxTokens < 0)
        return std::unexpected(flux_encoder_error::invalidInput("maxTokens must not be negative"));
    const bool debug = base::switches().vlm_debug;
    const MemoryNotes note(debug);
    if (debug) {
        vd::line("[Analyze] Starting with prompt: " + std::string(prompt));
        if (systemPrompt)
            vd::line("[Analyze] System prompt: " + leadingCharacters(*systemPrompt, kSystemPromptShown) + "...");
    }
    note("START inference");
    auto pixels = imageProcessor_->preprocess(image, imageProcessor_->config().imageSize);
    if (!pixels) return std::unexpected(pixels.error());
    note("After image preprocess");
    // Runs before the loop so that a vision failure returns early and the encoding gets its own
    // memory note. The prefill later relies on the features this call caches.
    auto encoded = vlmModel_->encodeImage(*pixels, true);
    if (!encoded) return std::unexpected(encoded.error());
    if (debug)
        vd::line("[Analyze] Image encoded: " + std::to_string(encoded->patchesH) + "x" +
                 std::to_string(encoded->patchesW) + " patches");
    note("After image encode (vision tower)");

    const int n = vlmModel_->getNumImageTokens(pixels->shape(1), pixels->shape(2));
    Ids ids = {static_cast<std::int32_t>(tokenizer_->bosTokenId), kInstructionStart};
    // The system text stands before the picture, set off by a blank line and without the <<SYS>>
    // marks used for the FLUX conditioning. When there is none, the image ids follow the
    // instruction start directly.
    if (systemPrompt) append(ids, tokenizer_->encode(*systemPrompt + "\n\n", false));
    ids.insert(ids.end(), static_cast<std::size_t>(n), static_cast<std::int32_t>(vlmModel_->config().imageTokenIndex));
    append(ids, tokenizer_->encode("\n" + std::string(prompt) + " ", false));
    ids.push_back(kInstructionEnd);
    if (debug) {
        // Bounds the iterator steps below: with 7 ids, both lines show all 7 and neither range
        // leaves the vector.
        const auto shown = static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, ids.size()));
        vd::line("[Analyze] Input tokens: " + std::to_string(ids.size()) + " total (" + std::to_string(n) +
                 " image tokens)");
        vd::line("[Analyze] First 10 tokens: " + idList(ids.begin(), ids.begin() + shown));
        vd::line("[Analyze] Last 10 tokens: " + idList(ids.end() - shown, ids.end()));
    }

    // A copy, so that clearing the seed leaves the caller's parameters alone. The sampler and the
    // loop both use this copy.
    GenerateParameters p = parameters;
    p.seed.reset();  // draws come from the global random state as it stands
    // Several callbacks hold references to locals such as ids, p, pixels and note, so the steps
    // must not be kept beyond this call.
    token_loop::Steps steps;
    steps.encodePrompt = [&] { return ids; };
    // The prefill merges the picture, whose features encodeImage cached.
    steps.startForward = [&] {
        // The pixels are handed over once. The exchange gives them to the first forward call and
        // leaves nullopt for every later one, which is why the lambda is mutable; otherwise each
        // new token would bring the picture in again.
        token_loop::Forward forward = token_loop::forwardOverCaches(
            vlmModel_->createCache(), [vlm = vlmModel_, pending = std::optional<mx::array>(*pixels)](
                                          const mx::array& input, std::vector<kv_cache::KVCache>* caches) mutable {
                return (*vlm)(input, std::exchange(pending, std::nullopt), caches);
            });
        note("After KV cache creation");
        return forward;
    };
    steps.decode = [this](const Ids& generated) { return tokenizer_->decode(generated, true); };
    steps.isEnd = [this](std::int32_t id) { return id == tokenizer_->eosTokenId; };
    steps.sample = [&p](const mx::array& logits, const Ids& generated) { return sampleToken(logits, p, generated); };
    steps.prefillEnds = [&](const mx::array& logits) {
        note("After first forward pass (prefill)");
        // Ranking the whole vocabulary is work that only the diagnostic lines need, so it is
        // skipped outside debug mode.
        if (debug) describeLogits(logits);
    };
    steps.generationEnds = [&](std::int64_t count) {
        note("After generation loop (" + std::to_string(count) + " tokens)");
    };
    steps.cachesDropped = [&] { note("After KV cache clear"); };
    // The caller's callback isn't passed to the loop. It is called once below with the complete
    // text, and not at all when the loop fails.
    auto result = token_loop::run(steps, p, {});
    if (!result) return std::unexpected(result.error());
    note("After GPU cache clear");
    if (onToken) onToken(result->text);
    return result;
}

// Refuses early without an image processor, before the file is read. The loaded picture then goes
// through the full set of checks in the overload above.
base::Result<GenerationResult> DuriVaruRozirizi::analyzeImage(const std::filesystem::path& path,
                                                              std::string_view prompt,
                                                              const std::optional<std::string>& systemPrompt,
                                                              const GenerateParameters& parameters,
                                                              const TokenCallback& onToken) const {
    if (!imageProcessor_) return std::unexpected(flux_encoder_error::vlmNotLoaded());
    auto image = pixtral_image_processor::ImageProcessor::loadImage(path);
    if (!image) return std::unexpected(image.error());
    return analyzeImage(*image, prompt, systemPrompt, parameters, onToken);
}

// Works in a fixed order: repetition penalty, temperature, softmax, nucleus cut, then the draw.
// The nucleus cut is made on probabilities already shaped by the temperature, so moving the
// division would change which tokens survive.
mx::array DuriVaruRozirizi::sampleToken(const mx::array& logits, const GenerateParameters& p, const Ids& generated) {
    mx::array scores = logits;
    // A penalty of 1 means no change, and before the first token there is nothing to penalise.
    if (p.repetitionPenalty != 1.0f && !generated.empty())
        scores = generate_parameters::applyRepetitionPenalty(logits, p.repetitionPenalty, p.repetitionContextSize,
                                                            generated);
    // A temperature of zero must skip this division; it selects the argmax branch at the end
    // instead.
    if (p.temperature > 0) scores = mx::divide(scores, mx::array(p.temperature));
    mx::array probabilities = mx::contiguous(mx::astype(mx::softmax(scores, -1), mx::float32));
    if (p.topP < 1.0f) {
        // MLX arrays are lazy, so the values must be computed before their memory is read through
        // data().
        mx::eval(probabilities);
        // The whole array is treated as one distribution, so the logits must hold a single row of
        // the vocabulary.
        std::vector<float> row(probabilities.data<float>(), probabilities.data<float>() + probabilities.size());
        generate_parameters::keepNucleus(row.data(), row.size(), p.topP);
        const double kept = std::accumulate(row.begin(), row.end(), 0.0);
        // Scales what the cut left back to a sum of one. Remaining values of 0.5, 0.3 and 0.1 add
        // up to 0.9 and become about 0.556, 0.333 and 0.111.
        for (float& value : row) value = static_cast<float>(value / kept);
        probabilities = mx::array(row, probabilities.shape());
    }
    // categorical expects log-probabilities. The small addend keeps the logarithm finite for
    // entries that are zero: they become about -23 instead of minus infinity. The argmax branch
    // draws nothing, so it leaves the global random state untouched.
    const mx::array token = p.temperature > 0
                                ? mx::random::categorical(mx::log(mx::add(probabilities, mx::array(1e-10f))), -1)
                                : mx::argmax(probabilities, -1);
    return mx::astype(token, mx::int32);
}

}  // namespace duri_varu_rozirizi
