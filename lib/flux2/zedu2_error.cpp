/*
 * Builds each error by pairing a fixed case name with a fixed sentence, to which most functions
 * append the caller's text. The functions only return the value; nothing is thrown or logged here.
 */
#include "flux2/zedu2_error.h"

namespace zedu2_error {
namespace {

constexpr std::int64_t kDecimalGigabyte = 1'000'000'000;

base::Error make(std::string name, std::string description) { return {std::move(name), std::move(description)}; }

}  // namespace

base::Error modelNotLoaded(const std::string& text) {
    return make("modelNotLoaded", "Model component not loaded: " + text);
}

base::Error invalidConfiguration(const std::string& text) {
    return make("invalidConfiguration", "Invalid configuration: " + text);
}

base::Error insufficientMemory(std::int64_t required, std::int64_t available) {
    // Integer division drops the remainder: 1,999,999,999 bytes reads as 1GB, and a need of 16.9
    // billion bytes against 16.2 billion available shows 16GB on both sides.
    return make("insufficientMemory", "Insufficient memory: required " + std::to_string(required / kDecimalGigabyte) +
                                          "GB, available " + std::to_string(available / kDecimalGigabyte) + "GB");
}

base::Error weightLoadingFailed(const std::string& text) {
    return make("weightLoadingFailed", "Failed to load weights: " + text);
}

base::Error imageProcessingFailed(const std::string& text) {
    return make("imageProcessingFailed", "Image processing failed: " + text);
}

base::Error generationFailed(const std::string& text) {
    return make("generationFailed", "Generation failed: " + text);
}

base::Error generationCancelled() { return make("generationCancelled", "Generation was cancelled"); }

}  // namespace zedu2_error
