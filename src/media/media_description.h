#pragma once
// What a media model is, for the model list and the properties: its kind,
// backend and pack word, the input modalities of its requests and, once
// loaded, what a request may ask of it, taken from the same bounds and
// voice lists the request readers enforce.
//
//   summary.media = gen::describeMediaModel(entry);  // none for a language model
#include <optional>

#include "http/server_backend.h"
#include "models/model_registry.h"

namespace gen {

// None for an entry that is no media model (no media engine is loaded and
// its architecture word names no media kind). Reads the pack's model-type
// word from its folder.
std::optional<http::MediaSummary> describeMediaModel(const model_registry::LoadedModel& entry);

}  // namespace gen
