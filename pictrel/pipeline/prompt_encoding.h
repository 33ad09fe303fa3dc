#pragma once
// The steps the prompt encoders (klein and the dev pipeline's Mistral one)
// share: refuse when their model is not in the facade, optionally rewrite
// the prompt with that model, encode it, and log each step. The adapter
// brings its facade calls.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoders/generate_parameters.h"
#include "mx/array.h"

namespace prompt_encoding {

// The conditioning and the prompt it was made from.
struct Encoding {
    mx::array embeddings;
    std::string usedPrompt;
};

// One adapter's view of its model in the facade.
struct EncoderModel {
    bool loaded;
    base::Error notLoaded;  // the adapter's own refusal
    // The model's answer to the rewriting chat of a prompt.
    std::function<base::Result<generate_parameters::GenerationResult>(std::string_view prompt)> rewrite;
    // The conditioning of a prompt.
    std::function<base::Result<mx::array>(std::string_view prompt)> extract;
};

// The answer trimmed, logged as "Enhanced prompt: " with a 100-character preview.
base::Result<std::string> upsamplePrompt(const EncoderModel& model, std::string_view prompt);
// The prompt, rewritten first when asked, encoded; the shape is logged.
base::Result<Encoding> encodeWithPrompt(const EncoderModel& model, std::string_view prompt, bool upsample);

}  // namespace prompt_encoding
