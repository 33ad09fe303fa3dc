#pragma once
// POST /tokenize and POST /detokenize: the loaded model's own tokenizer, so
// the ids match what generation uses.
//   {"content":"text"}  -> {"tokens":[1,2,3]}
//   {"tokens":[1,2,3]}  -> {"content":"text"}
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"

namespace model_registry {
struct LoadedModel;
}

namespace api {

// Text to ids and back with the engine that runs a model.
class TextTokenizer {
public:
    virtual ~TextTokenizer() = default;
    // Special-token text is recognised; a start token is added where the engine adds one.
    virtual base::Result<std::vector<std::uint32_t>> tokenize(std::string_view text) = 0;
    // Special tokens keep their text. Errors: InvalidTokenId (the first id
    // the vocabulary lacks, named in the detail).
    virtual base::Result<std::string> detokenize(std::span<const std::uint32_t> ids) = 0;
};

// The tokenizer of a registry entry: the text codec its engine gave it. A text that cannot fit in `contextSize` tokens is refused
// before it is tokenized (checkTextFits). The caller holds a counted reference
// on the entry.
std::unique_ptr<TextTokenizer> entryTokenizer(model_registry::LoadedModel& entry, std::uint32_t contextSize);

using TokenizerFor = std::function<std::unique_ptr<TextTokenizer>(http::RequestContext&)>;

base::Result<void> handleTokenize(http::RequestContext& ctx, TextTokenizer& tokenizer);
base::Result<void> handleDetokenize(http::RequestContext& ctx, TextTokenizer& tokenizer);

}  // namespace api
