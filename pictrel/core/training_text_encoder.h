#pragma once
// What LoRA training needs of a text encoder, whichever FLUX.2 model it
// trains: whether its model is present, the conditioning length, a memory
// estimate, loading (downloading when needed), the conditioning of one
// caption [1, maxSequenceLength, D] and releasing the model. Captions are
// encoded as given, never rewritten, and encodeForTraining does not load on
// demand: the caller loads first when isLoaded is false.
#include <string_view>

#include "base/error.h"
#include "mx/array.h"

namespace training_text_encoder {

class TrainingTextEncoder {
public:
    virtual ~TrainingTextEncoder() = default;

    virtual bool isLoaded() const = 0;
    virtual int maxSequenceLength() const = 0;
    virtual int estimatedMemoryGB() const = 0;  // whole gigabytes
    virtual base::Result<void> load() = 0;
    virtual base::Result<mx::array> encodeForTraining(std::string_view caption) const = 0;
    virtual void unload() = 0;
};

}  // namespace training_text_encoder
