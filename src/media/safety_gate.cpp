/*
 * Answers whether a request turns image filtering off, which threshold applies, and which
 * classifier to use. The classifier sits in one process-wide slot that ensureNsfwClassifier fills
 * on its first call; later calls return a pointer into that slot, or null if the first try failed.
 * No lock guards the slot, so the calls must stay on one thread.
 */
#include "media/safety_gate.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/switches.h"
#include "media/body_scan.h"
#include "models/model.h"

namespace gen {

namespace {

constexpr float kDefaultThreshold = 0.5f;

// The process-wide slot: the classifier once loaded, and whether loading was tried.
struct ClassifierSlot {
    // Tells "not tried yet" from "tried and failed". The empty optional looks the same in both
    // cases, and without this flag a failed load would be repeated on each call.
    bool attempted = false;
    std::optional<nsfw::Classifier> classifier;
};

ClassifierSlot& slot() {
    static ClassifierSlot instance;
    return instance;
}

std::optional<nsfw::Classifier> loadClassifier(const std::string& folder) {
    auto weights = model::loadWeightsOpt(folder, false);
    if (!weights) {
        base::logging::warn("[image] NSFW classifier load failed ({}) \u2014 failing OPEN (images NOT filtered)",
                            weights.error().name);
        return std::nullopt;
    }
    auto geometry = nsfw::geometryFromWeights(*weights);
    // A geometry error is carried into the same result type as a load error, so the weights are
    // released once and one check below covers both.
    base::Result<nsfw::Classifier> classifier = geometry ? nsfw::Classifier::load(*weights, *geometry)
                                                         : base::Result<nsfw::Classifier>(std::unexpected(geometry.error()));
    weights->deinit();
    if (!classifier) {
        base::logging::warn("[image] NSFW classifier load failed ({}) \u2014 failing OPEN (images NOT filtered)",
                            classifier.error().name);
        return std::nullopt;
    }
    base::logging::info("[image] content filter ready ({} layers, {}x{} input)", geometry->layers,
                        geometry->imageSize, geometry->imageSize);
    return std::move(*classifier);
}

}  // namespace

bool bodyDisablesSafety(std::string_view body) {
    // The comparison is on raw bytes: a quoted "false" begins with a quote and so does not switch
    // the gate off.
    auto rest = valueAfterKey(body, "safety");
    return rest && rest->starts_with("false");
}

float nsfwThreshold() {
    const auto& text = base::switches().nsfw_threshold;
    if (!text) return kDefaultThreshold;
    char* end = nullptr;
    const float value = std::strtof(text->c_str(), &end);
    // The whole text must be a number: "0.7" gives 0.7, but "0.7x" stops at the x and falls back
    // to the default, as does text in which no number is found.
    if (end == text->c_str() || *end != '\0') return kDefaultThreshold;
    return value;
}

const nsfw::Classifier* ensureNsfwClassifier() {
    ClassifierSlot& s = slot();
    if (s.attempted) return s.classifier ? &*s.classifier : nullptr;
    // Set before the work starts, so each failure below counts as the one try.
    s.attempted = true;
    const char* home = std::getenv("HOME");
    const std::string folder = home ? std::string(home) + "/.vantor/models/" + std::string(kNsfwClassifierRepo) : "";
    if (home == nullptr || !std::ifstream(folder + "/model.safetensors").is_open()) {
        base::logging::warn(
            "[image] content filter ON but classifier not found at ~/.vantor/models/{} \u2014 failing OPEN (images NOT "
            "filtered). Download it to enable.",
            kNsfwClassifierRepo);
        return nullptr;
    }
    s.classifier = loadClassifier(folder);
    return s.classifier ? &*s.classifier : nullptr;
}

}  // namespace gen
