#pragma once
// The text codec of a GGUF model on the keel engine: the engine's own
// tokenizer, and its chat encoder in place of a template.
#include <memory>

#include "engines/keel/arch_keel.h"
#include "models/text_codec.h"

namespace engines::keel {

std::shared_ptr<const text_codec::TextCodec> keelCodec(std::shared_ptr<const arch::keel::KeelEngine> engine);

}  // namespace engines::keel
