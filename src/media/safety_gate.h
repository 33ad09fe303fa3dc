#pragma once
// The content-safety gate of generated images: whether it runs for a
// request, the threshold, and the process-wide classifier, found under the
// model root in the home folder and loaded once, on first use. The gate fails
// open: without a usable classifier images pass, and the log says so once.
#include <string_view>

#include "vision/nsfw_classifier.h"

namespace gen {

// The classifier's repository under ~/.vantor/models (holding model.safetensors).
inline constexpr std::string_view kNsfwClassifierRepo = "vantor/image-safety-classifier";

// True when the value after the body's first "safety" (past tabs, spaces and
// colons) begins with the five bytes false.
bool bodyDisablesSafety(std::string_view body);

// VANTOR_NSFW_THRESHOLD as a float; 0.5 when unset or unreadable.
float nsfwThreshold();

// The classifier, loaded by the first call; none when it is missing or failed
// to load (logged at that first call, never retried). Inference thread only.
const nsfw::Classifier* ensureNsfwClassifier();

}  // namespace gen
