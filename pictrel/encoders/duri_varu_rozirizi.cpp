/*
 * Keeps the loaded text encoders of several model families in one process-wide object, together
 * with the tokenizers, generators and extractors built on them. The overloads that take a variant
 * only find or download a folder and then hand it to the overload that takes a path. That overload
 * stores the model and tokenizer as each becomes ready and builds the generator and extractor
 * last, since they need both. A failing step returns its error at once, and members set by earlier
 * steps keep their new values. The families use separate members, so loading one does not release
 * another.
 */
#include "encoders/duri_varu_rozirizi.h"

#include "base/console_output.h"
#include "base/switches.h"
#include "encoders/flux_debug.h"
#include "encoders/flux_encoder_error.h"
#include "mx/memory.h"
#include "text_towers/text_encoder_memory_config.h"

namespace duri_varu_rozirizi {
namespace {

using console_output::printLine;
using flux_debug::FluxDebug;
using text_encoder_model_downloader::TextEncoderModelDownloader;
using text_encoder_model_registry::Qwen3Variant;
using text_encoder_model_registry::Qwen3VLVariant;
using text_encoder_model_registry::TextEncoderModelRegistry;

// The buffer cache a Qwen-family load leaves behind.
constexpr std::size_t kQwenCacheLimit = 536870912;

const char* yesNo(bool value) { return value ? "true" : "false"; }

base::Error pathMissing(const std::filesystem::path& folder) {
    return flux_encoder_error::invalidInput("Model path does not exist: " + folder.string());
}

// The klein choices of a size: the 8-bit checkpoint first, then the 4-bit one.
std::array<Qwen3VLVariant, 2> vlCandidates(KleinVariant variant) {
    if (variant == KleinVariant::klein4B) return {Qwen3VLVariant::qwen3VL_4B_8bit, Qwen3VLVariant::qwen3VL_4B_4bit};
    return {Qwen3VLVariant::qwen3VL_8B_8bit, Qwen3VLVariant::qwen3VL_8B_4bit};
}

// The order of the candidates decides. If only the 4-bit checkpoint is on disk it is chosen, which
// avoids a download; if neither is there the 8-bit one is returned, and the caller goes on to
// fetch it.
Qwen3VLVariant firstVLOnDisk(KleinVariant variant) {
    const auto candidates = vlCandidates(variant);
    for (Qwen3VLVariant candidate : candidates)
        if (TextEncoderModelDownloader::isQwen3VLModelDownloaded(candidate)) return candidate;
    return candidates.front();
}

// The registry's entry announced with `tag`, its folder found or fetched
// and announced; an entry the registry lacks fails naming the case.
template <class Info, class Fetch>
base::Result<std::filesystem::path> resolveCheckpoint(const std::string& tag, const std::string& family,
                                                      std::string_view caseName, const std::optional<Info>& info,
                                                      Fetch fetch) {
    // An empty `info` ends here, before `fetch` is called. `fetch` runs at most once, which the
    // callers rely on because their lambdas move the token out.
    if (!info)
        return std::unexpected(
            flux_encoder_error::invalidInput(family + " model variant not found: " + std::string(caseName)));
    printLine(tag + " Loading variant: " + std::string(caseName) + ", repoId: " + info->repoId);
    auto folder = fetch(*info);
    if (!folder) return std::unexpected(folder.error());
    printLine(tag + " Model path resolved: " + folder->string());
    return folder;
}

}  // namespace

base::Error DuriVaruRozirizi::kleinVLNotLoaded() {
    return flux_encoder_error::invalidInput("Klein VL model not loaded");
}

DuriVaruRozirizi& DuriVaruRozirizi::shared() {
    // Built on first use and kept until the process exits, so loaded models stay in memory until
    // one of the unload methods drops them.
    static DuriVaruRozirizi facade;
    return facade;
}

std::optional<mistral_config::MistralTextConfig> DuriVaruRozirizi::config() const {
    // Also answers after loadVLMModel, which points model_ at the language part of the
    // vision-language model.
    if (!model_) return std::nullopt;
    return model_->config();
}

base::Result<void> DuriVaruRozirizi::loadModel(text_encoder_model_registry::ModelVariant variant,
                                               std::optional<std::string> hfToken, const Progress& progress) {
    // The token goes to a temporary downloader and is not kept. A download error is passed on
    // unchanged, and the members stay as they were.
    auto folder = TextEncoderModelDownloader(std::move(hfToken)).download(variant, progress);
    return folder ? loadModel(*folder) : std::unexpected(folder.error());
}

base::Result<std::shared_ptr<const tekken_tokenizer::TekkenTokenizer>> DuriVaruRozirizi::folderTokenizer(
    const std::filesystem::path& folder) {
    // A folder without a tokenizer does not show up as a failed construction but as placeholder
    // mode, so the mode has to be checked here.
    auto tokenizer = std::make_shared<const tekken_tokenizer::TekkenTokenizer>(folder);
    // The placeholder would turn every prompt into the same five ids.
    if (tokenizer->mode() == tekken_tokenizer::Mode::placeholder)
        return std::unexpected(
            flux_encoder_error::invalidInput("No tokenizer (tekken.json or tokenizer.json) in " + folder.string()));
    return tokenizer;
}

base::Result<void> DuriVaruRozirizi::loadModel(const std::filesystem::path& folder) {
    FluxDebug::log("Loading model from " + folder.string());
    // The tokenizer comes first, so a folder that lacks one is refused before the model load
    // begins.
    auto tokenizer = folderTokenizer(folder);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    tokenizer_ = *tokenizer;
    auto model = mistral_model::MistralForCausalLM::load(folder);
    if (!model) return std::unexpected(model.error());
    model_ = *model;
    if (tokenizer_) {
        generator_ = std::make_shared<const mistral_generator::MistralGenerator>(model_, tokenizer_);
        extractor_ = std::make_shared<const embedding_extractor::EmbeddingExtractor>(model_, tokenizer_);
    }
    FluxDebug::log("Model loaded successfully");
    return {};
}

base::Result<void> DuriVaruRozirizi::loadVLMModel(text_encoder_model_registry::ModelVariant variant,
                                                  std::optional<std::string> hfToken, const Progress& progress) {
    auto folder = TextEncoderModelDownloader(std::move(hfToken)).download(variant, progress);
    return folder ? loadVLMModel(*folder) : std::unexpected(folder.error());
}

base::Result<void> DuriVaruRozirizi::loadVLMModel(const std::filesystem::path& folder) {
    // Read once on entry, so the opening and closing messages appear together or not at all.
    const bool debug = base::switches().vlm_debug;
    if (debug) printLine("[Core] Loading VLM from " + folder.string());
    auto tokenizer = folderTokenizer(folder);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    tokenizer_ = *tokenizer;
    auto vlm = mistral_vlm::MistralVLM::load(folder);
    if (!vlm) return std::unexpected(vlm.error());
    vlmModel_ = *vlm;
    // The settings are the fixed pixtral preset; nothing is read from the folder for them.
    imageProcessor_ =
        std::make_shared<const pixtral_image_processor::ImageProcessor>(pixtral_image_processor::ImageProcessorConfig::pixtral);
    if (vlmModel_ && tokenizer_) {
        // The language model lives inside the vision-language model and keeps it alive.
        model_ = std::shared_ptr<const mistral_model::MistralForCausalLM>(vlmModel_, &vlmModel_->languageModel());
        // These are the same classes that loadModel builds, so text-only generation and embedding
        // work the same way with a vision-language model loaded.
        generator_ = std::make_shared<const mistral_generator::MistralGenerator>(model_, tokenizer_);
        extractor_ = std::make_shared<const embedding_extractor::EmbeddingExtractor>(model_, tokenizer_);
    }
    if (debug) printLine("[Core] VLM loading complete!");
    return {};
}

void DuriVaruRozirizi::unloadModel() {
    // After loadVLMModel this pointer shares ownership of the whole vision-language model, so
    // resetting vlmModel_ alone would not free it.
    model_.reset();
    vlmModel_.reset();
    tokenizer_.reset();
    generator_.reset();
    extractor_.reset();
    imageProcessor_.reset();
    qwen3Model_.reset();
    kleinExtractor_.reset();
    qwen3Tokenizer_.reset();
    loadedKleinVariant_.reset();
    // Must follow the resets: buffers freed by them can land in the cache, and clearing it earlier
    // would leave them there.
    mx::clear_cache();
    FluxDebug::log("Model unloaded");
}

base::Result<void> DuriVaruRozirizi::loadKleinModel(KleinVariant variant, const std::filesystem::path& folder) {
    const std::string path = folder.string(), name(klein_embeddings::displayName(variant));
    printLine("[Klein] Loading Qwen3 model for " + name);
    printLine("[Klein] Model path: " + path);
    // Checked up front so that a wrong path gives a clear message instead of a loader error.
    if (!std::filesystem::exists(folder)) {
        printLine("[Klein] ERROR: Path does not exist: " + path);
        return std::unexpected(pathMissing(folder));
    }
    // These two checks only report. A missing file does not stop the load here; it is left to the
    // loaders below.
    printLine(std::string("[Klein] config.json exists: ") + yesNo(std::filesystem::exists(path + "/config.json")));
    printLine(std::string("[Klein] tokenizer.json exists: ") +
              yesNo(std::filesystem::exists(path + "/tokenizer.json")));

    printLine("[Klein] Loading model weights...");
    auto model = qwen3_model::Qwen3ForCausalLM::load(folder);
    if (!model) return std::unexpected(model.error());
    qwen3Model_ = *model;
    printLine("[Klein] Model weights loaded successfully");
    // The limit is set once the weights are loaded. It is a setting of the whole process, and the
    // unload methods here do not restore the earlier value.
    mx::set_cache_limit(kQwenCacheLimit);
    // The size in this message is fixed text: 512 · 1024 · 1024 is the 536870912 of
    // kQwenCacheLimit, so the two have to change together.
    printLine("[Klein] GPU cache limit set to 512 MB");
    (*model)->model().memoryConfig = text_encoder_memory_config::TextEncoderMemoryConfig::aggressive;
    printLine("[Klein] Memory optimization enabled (aggressive: eval every 4 layers + cache clear)");

    printLine("[Klein] Loading tokenizer from local path...");
    // The weights are loaded before the tokenizer here, unlike in loadModel. If the tokenizer
    // fails, qwen3Model_ already holds the new model while the extractor, generator and variant
    // are untouched.
    auto tokenizer = tokenizer_loader::loadTokenizer(folder);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    qwen3Tokenizer_ = *tokenizer;
    printLine("[Klein] Tokenizer loaded successfully");
    if (qwen3Model_ && qwen3Tokenizer_) {
        // The extractor is built for this variant, so it has to be rebuilt when the size changes.
        // Setting loadedKleinVariant_ after it means that a failed first load leaves the variant
        // empty.
        kleinExtractor_ =
            std::make_shared<const klein_embeddings::KleinEmbeddingExtractor>(qwen3Model_, qwen3Tokenizer_, variant);
        qwen3Generator_ = std::make_shared<const qwen3_generator::Qwen3Generator>(qwen3Model_, qwen3Tokenizer_);
        loadedKleinVariant_ = variant;
        printLine("[Klein] Extractor and generator created");
    }
    printLine("[Klein] Klein model loaded successfully for " + name);
    return {};
}

base::Result<void> DuriVaruRozirizi::loadKleinModel(KleinVariant variant, std::optional<Qwen3Variant> qwen3Variant,
                                                    std::optional<std::string> hfToken, const Progress& progress) {
    // The size picks the 8-bit checkpoint by default: klein4B gets qwen3_4B_8bit, otherwise
    // qwen3_8B_8bit. A variant given by the caller is used as it is, without a check that it fits
    // the size. Unlike the VL form, the choice does not depend on what is already on disk.
    const Qwen3Variant chosen = qwen3Variant.value_or(variant == KleinVariant::klein4B ? Qwen3Variant::qwen3_4B_8bit
                                                                                       : Qwen3Variant::qwen3_8B_8bit);
    // The lambda captures hfToken by reference and moves it out, so it can be called only once
    // with the token intact.
    auto folder = resolveCheckpoint(
        "[Klein]", "Qwen3", text_encoder_model_registry::caseName(chosen),
        TextEncoderModelRegistry::shared().qwen3Model(chosen),
        [&](const auto& info) { return TextEncoderModelDownloader(std::move(hfToken)).downloadQwen3(info, progress); });
    if (!folder) return std::unexpected(folder.error());
    return loadKleinModel(variant, *folder);
}

// Drops the text-only and the VL form together; there is no separate unload for one of them. The
// generators and extractors were given the same shared pointers as the members, so they are reset
// too: one left behind could keep the weights alive.
void DuriVaruRozirizi::unloadKleinModel() {
    qwen3Model_.reset();
    kleinExtractor_.reset();
    qwen3Tokenizer_.reset();
    loadedKleinVariant_.reset();
    qwen3Generator_.reset();
    qwen3VLModel_.reset();
    kleinVLExtractor_.reset();
    qwen3VLTokenizer_.reset();
    qwen3VLGenerator_.reset();
    mx::clear_cache();
    FluxDebug::log("Klein model unloaded");
}

// Follows the same steps as loadKleinModel but fills the VL members, so the text-only model, if
// loaded, stays in memory beside this one.
base::Result<void> DuriVaruRozirizi::loadKleinVLModel(KleinVariant variant, const std::filesystem::path& folder) {
    const std::string name(klein_embeddings::displayName(variant));
    printLine("[Klein-VL] Loading Qwen3-VL model for " + name);
    printLine("[Klein-VL] Model path: " + folder.string());
    if (!std::filesystem::exists(folder)) return std::unexpected(pathMissing(folder));

    printLine("[Klein-VL] Loading model weights (language only, skipping vision encoder)...");
    auto model = qwen3vl_model::Qwen3VLForCausalLM::load(folder);
    if (!model) return std::unexpected(model.error());
    qwen3VLModel_ = *model;
    printLine("[Klein-VL] Model weights loaded successfully");
    // Sets the same process-wide limit as loadKleinModel, so loading both forms does not add up to
    // two allowances.
    mx::set_cache_limit(kQwenCacheLimit);
    (*model)->model().memoryConfig = text_encoder_memory_config::TextEncoderMemoryConfig::aggressive;
    printLine("[Klein-VL] Memory optimization enabled");

    printLine("[Klein-VL] Loading tokenizer...");
    auto tokenizer = tokenizer_loader::loadTokenizer(folder);
    // As in the text-only load, an error here comes after qwen3VLModel_ has been replaced, and the
    // VL extractor and generator are not rebuilt.
    if (!tokenizer) return std::unexpected(tokenizer.error());
    qwen3VLTokenizer_ = *tokenizer;
    printLine("[Klein-VL] Tokenizer loaded");
    if (qwen3VLModel_ && qwen3VLTokenizer_) {
        kleinVLExtractor_ = std::make_shared<const klein_vl_embeddings::KleinVLEmbeddingExtractor>(
            qwen3VLModel_, qwen3VLTokenizer_, variant);
        qwen3VLGenerator_ =
            std::make_shared<const qwen3vl_generator::Qwen3VLGenerator>(qwen3VLModel_, qwen3VLTokenizer_);
        // The text-only form writes this field as well, so with both loaded it names the size of
        // the last successful load.
        loadedKleinVariant_ = variant;
        printLine("[Klein-VL] VL extractor and generator created");
    }
    printLine("[Klein-VL] Klein VL model loaded successfully for " + name);
    return {};
}

base::Result<void> DuriVaruRozirizi::loadKleinVLModel(KleinVariant variant,
                                                      std::optional<Qwen3VLVariant> qwen3VLVariant,
                                                      std::optional<std::string> hfToken, const Progress& progress) {
    // A variant from the caller wins and skips the look at the disk. Otherwise, for klein4B with
    // only the 4-bit files present, qwen3VL_4B_4bit is chosen.
    const Qwen3VLVariant chosen = qwen3VLVariant ? *qwen3VLVariant : firstVLOnDisk(variant);
    auto folder =
        resolveCheckpoint("[Klein-VL]", "Qwen3-VL", text_encoder_model_registry::caseName(chosen),
                          TextEncoderModelRegistry::shared().qwen3VLModel(chosen), [&](const auto& info) {
                              return TextEncoderModelDownloader(std::move(hfToken)).downloadQwen3VL(info, progress);
                          });
    if (!folder) return std::unexpected(folder.error());
    return loadKleinVLModel(variant, *folder);
}

base::Result<void> DuriVaruRozirizi::loadQwen35VLM(const std::filesystem::path& folder) {
    printLine("[Qwen3.5] Loading VLM from " + folder.string() + "...");
    // Set before the load here, unlike in the Klein loads, so the limit stays in force even when
    // the load fails.
    mx::set_cache_limit(kQwenCacheLimit);
    auto vlm = qwen35_vlm::Qwen35VLM::load(folder);
    if (!vlm) return std::unexpected(vlm.error());
    // Replaced only after a successful load, so a failure keeps the previous model.
    qwen35VLM_ = *vlm;
    printLine("[Qwen3.5] VLM loaded successfully");
    return {};
}

void DuriVaruRozirizi::unloadQwen35VLM() {
    qwen35VLM_.reset();
    // The reset comes first so that buffers it frees are cleared as well.
    mx::clear_cache();
    FluxDebug::log("Qwen3.5 VLM unloaded");
}

void DuriVaruRozirizi::loadTokenizerOnly(const std::filesystem::path& folder) {
    // Enough for encode and decode, which need no model. It does not go through folderTokenizer,
    // so placeholder mode is accepted here and no error is returned. The existing generator and
    // extractor are not rebuilt with the new tokenizer.
    tokenizer_ = std::make_shared<const tekken_tokenizer::TekkenTokenizer>(folder);
    FluxDebug::log("Tokenizer loaded from " + folder.string());
}

base::Result<std::vector<std::int64_t>> DuriVaruRozirizi::encode(std::string_view text, bool addSpecialTokens) const {
    // Only the tokenizer is needed, although the error speaks of the model; loadTokenizerOnly is
    // enough to get past this check.
    if (!tokenizer_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    const std::vector<std::int32_t> ids = tokenizer_->encode(text, addSpecialTokens);
    // Widening from 32 to 64 bits loses nothing; decode has to check the way back.
    return std::vector<std::int64_t>(ids.begin(), ids.end());
}

base::Result<std::string> DuriVaruRozirizi::decode(const std::vector<std::int64_t>& ids, bool skipSpecialTokens) const {
    if (!tokenizer_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    // The cast alone would wrap: 4294967301, which is 2^32 + 5, would become 5 and decode as a
    // real token. Comparing the cast value with the original catches this and stores -1, so the
    // list keeps its length and order.
    std::vector<std::int32_t> narrow;
    narrow.reserve(ids.size());
    // An id outside 32 bits is unknown to every vocabulary, as -1 is.
    for (std::int64_t id : ids)
        narrow.push_back(id == static_cast<std::int32_t>(id) ? static_cast<std::int32_t>(id) : -1);
    return tokenizer_->decode(narrow, skipSpecialTokens);
}

void DuriVaruRozirizi::printAvailableModels() const { TextEncoderModelRegistry::shared().printAvailableModels(); }

}  // namespace duri_varu_rozirizi
