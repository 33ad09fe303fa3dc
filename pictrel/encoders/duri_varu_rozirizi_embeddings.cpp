// The facade's embedding entry points: each checks its slot and hands the
// prompt to the extractor the load made.
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/flux_encoder_error.h"

namespace duri_varu_rozirizi {
namespace {

// Widens the 32-bit ids that the extractors hand back to the 64-bit ids of the public interface,
// keeping their order, count and sign.
std::vector<std::int64_t> wide(const std::vector<std::int32_t>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

base::Result<mx::array> DuriVaruRozirizi::extractEmbeddings(
    std::string_view prompt, const hidden_states_config::HiddenStatesConfig& config) const {
    // The test is on the extractor itself, so a tokenizer loaded without a model does not pass it.
    if (!extractor_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return extractor_->extractEmbeddings(prompt, config);
}

base::Result<mx::array> DuriVaruRozirizi::extractMfluxEmbeddings(std::string_view prompt) const {
    if (!extractor_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return extractor_->extractMfluxEmbeddings(prompt);
}

base::Result<mx::array> DuriVaruRozirizi::extractFluxEmbeddings(std::string_view prompt, int maxLength) const {
    if (!extractor_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return extractor_->extractFluxEmbeddings(prompt, maxLength);
}

base::Result<std::vector<std::int64_t>> DuriVaruRozirizi::getFluxTokenIds(std::string_view prompt,
                                                                          int maxLength) const {
    if (!extractor_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    // The extractor returns a plain list here, so an empty slot is the one error this entry
    // reports itself.
    return wide(extractor_->getFluxTokenIds(prompt, maxLength));
}

base::Result<mx::array> DuriVaruRozirizi::extractKleinEmbeddings(std::string_view prompt, int maxLength) const {
    // Looks at the Qwen3 extractor only: a loaded Qwen3-VL tower does not serve this call, and the
    // recorded variant is not consulted.
    if (!kleinExtractor_) return std::unexpected(flux_encoder_error::kleinNotLoaded());
    return kleinExtractor_->extractKleinEmbeddings(prompt, maxLength);
}

base::Result<std::vector<std::int64_t>> DuriVaruRozirizi::getKleinTokenIds(std::string_view prompt,
                                                                           int maxLength) const {
    if (!kleinExtractor_) return std::unexpected(flux_encoder_error::kleinNotLoaded());
    return wide(kleinExtractor_->getKleinTokenIds(prompt, maxLength));
}

base::Result<mx::array> DuriVaruRozirizi::extractKleinVLEmbeddings(std::string_view prompt, int maxLength) const {
    // The error differs in kind from the Qwen3 entries' kleinNotLoaded, which matters to callers
    // that branch on it.
    if (!kleinVLExtractor_) return std::unexpected(kleinVLNotLoaded());
    return kleinVLExtractor_->extractKleinEmbeddings(prompt, maxLength);
}

std::optional<int> DuriVaruRozirizi::kleinEmbeddingDimension() const {
    // An empty slot gives no value instead of an error, even while the Qwen3-VL extractor is
    // loaded.
    if (!kleinExtractor_) return std::nullopt;
    return kleinExtractor_->embeddingDimension();
}

base::Result<void> DuriVaruRozirizi::exportEmbeddings(const mx::array& embeddings, const std::filesystem::path& path,
                                                      embedding_extractor::ExportFormat format) {
    // Uses no slot, so an array can be written with nothing loaded. The layout argument is passed
    // for every format but describes the JSON form, where the shape stands beside the values.
    return embedding_extractor::writeEmbeddingFile(embeddings, path, format,
                                                   embedding_extractor::JsonLayout::shapeAndValues);
}

}  // namespace duri_varu_rozirizi
