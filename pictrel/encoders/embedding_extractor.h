#pragma once
// FLUX.2 dev conditioning from the Mistral model: the prompt laid out as a
// Mistral chat with the embedding system prompt, cut or left-padded to a
// fixed length with a padding mask, run once without a cache, and the states
// after decoder layers 10, 20 and 30 joined along the features. Also the
// configurable road (chosen states of the bare prompt, pooled, combined and
// normalised as a HiddenStatesConfig asks), the dev constants and the export
// of an embedding to a file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoders/hidden_states_config.h"
#include "encoders/klein_embeddings.h"
#include "encoders/mistral_model.h"
#include "encoders/tekken_tokenizer.h"
#include "mx/array.h"

namespace embedding_extractor {

// The dev encoder's constants; its system messages are the klein ones.
namespace flux_config {

using Mode = klein_embeddings::klein_config::Mode;

inline constexpr int kMaxSequenceLength = 512;
inline constexpr int kMaxImageSizeUpsampling = 768;
inline constexpr int kMaxImageSizeReference = 512;
inline const std::vector<int> kHiddenStateLayers = {10, 20, 30};

std::string_view systemMessage(Mode mode);
// [{"role": "system", "content": the mode's message}, {"role": "user", "content": prompt}].
std::vector<tekken_tokenizer::Message> buildMessages(std::string_view prompt, Mode mode);

}  // namespace flux_config

// "Invalid layer index " + index + ", model has " + count + " layers".
base::Error invalidLayerIndex(int index, int stateCount);

enum class ExportFormat {
    binary,  // the float32 values, little-endian, row-major, no header
    numpy,   // a NumPy .npy file of the float32 array
    json,    // one flat JSON array of the float32 values
};

// How a JSON export lays the values out.
enum class JsonLayout {
    flatValues,      // one flat array of the values
    shapeAndValues,  // {"shape": [...], "values": [...]}, pretty-printed
};

// Writes the array as float32 in the format (an existing file is replaced),
// logging nothing.
base::Result<void> writeEmbeddingFile(const mx::array& embeddings, const std::filesystem::path& path,
                                      ExportFormat format, JsonLayout layout);

class EmbeddingExtractor {
public:
    EmbeddingExtractor(std::shared_ptr<const mistral_model::MistralForCausalLM> model,
                       std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer);

    // [1, maxLength, 3 × hidden], evaluated, in the model's type (float32).
    // A maxLength below one fails with "invalidInput".
    base::Result<mx::array> extractFluxEmbeddings(std::string_view prompt, int maxLength = 512) const;
    // The maxLength ids extractFluxEmbeddings feeds the model: "[IMG]" taken
    // out, the chat's id layout, its first maxLength ids or pads in front.
    std::vector<std::int32_t> getFluxTokenIds(std::string_view prompt, int maxLength = 512) const;

    // The prompt with the begin and end ids, its states chosen, pooled and
    // combined as `config` says. The first index outside the states (after
    // counting a negative one from the end) fails with invalidLayerIndex; no
    // index, or a prompt that gives no ids, fails with "invalidInput".
    base::Result<mx::array> extractEmbeddings(std::string_view prompt,
                                              const hidden_states_config::HiddenStatesConfig& config) const;
    // With HiddenStatesConfig::mfluxDefault.
    base::Result<mx::array> extractMfluxEmbeddings(std::string_view prompt) const;
    // The chat's text layout through extractEmbeddings.
    base::Result<mx::array> extractChatEmbeddings(const std::vector<tekken_tokenizer::Message>& messages,
                                                  const hidden_states_config::HiddenStatesConfig& config) const;
    // The hidden size, times the number of layers when they are concatenated.
    int embeddingDimension(const hidden_states_config::HiddenStatesConfig& config) const;

    // Writes the array as `format` says (an existing file is replaced).
    static base::Result<void> exportEmbeddings(const mx::array& embeddings, const std::filesystem::path& path,
                                               ExportFormat format);

private:
    struct FluxTokens {
        std::vector<std::int32_t> ids;
        int padCount = 0;
    };
    FluxTokens fluxTokens(std::string_view prompt, int maxLength, bool log) const;

    std::shared_ptr<const mistral_model::MistralForCausalLM> model_;
    std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer_;
};

}  // namespace embedding_extractor
