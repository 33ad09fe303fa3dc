#include "core/resumable_adamw.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/ops.h"

namespace resumable_adamw {
namespace {

mx::array counter(std::int64_t value) {
    const std::int32_t v = static_cast<std::int32_t>(value);
    return mx::array(&v, mx::Shape{1});
}

// The first element read as int32; none for an empty array.
std::optional<std::int64_t> firstInt(const mx::array& a) {
    if (a.size() == 0) return std::nullopt;
    return mx::take(mx::reshape(mx::astype(a, mx::int32), {-1}), 0, 0).item<std::int64_t>();
}

}  // namespace

base::Error invalidStateFormat(const std::string& text) {
    return {"invalidStateFormat", "Invalid optimizer state format: " + text};
}

base::Error stateMismatch(std::int64_t expected, std::int64_t got) {
    return {"stateMismatch", "Optimizer state mismatch: expected " + std::to_string(expected) + " arrays, got " +
                                 std::to_string(got)};
}

ResumableAdamW::ResumableAdamW(float learningRate, std::pair<float, float> betas, float eps, float weightDecay)
    : AdamW(learningRate, betas, eps, weightDecay) {}

std::pair<mx::array, ResumableAdamW::State> ResumableAdamW::apply_single(const mx::array& gradient,
                                                                         const mx::array& parameter,
                                                                         const State& state) {
    ++step_;
    return AdamW::apply_single(gradient, parameter, state);
}

std::map<std::string, mx::array> ResumableAdamW::saveState() const {
    std::map<std::string, mx::array> out{{"_step", counter(step_)}};
    const std::vector<mx::array> arrays = state_arrays();
    for (std::size_t i = 0; i < arrays.size(); ++i) out.emplace("state_" + std::to_string(i), arrays[i]);
    out.emplace("_count", counter(static_cast<std::int64_t>(arrays.size())));
    return out;
}

base::Result<void> ResumableAdamW::restoreState(const std::map<std::string, mx::array>& saved,
                                                const mx::nn::Module& model) {
    const auto count = saved.find("_count");
    if (count == saved.end()) return std::unexpected(invalidStateFormat("Missing _count key"));
    const std::optional<std::int64_t> read = firstInt(count->second);
    if (!read || *read < 0) return std::unexpected(invalidStateFormat("_count is not a count"));
    const std::int64_t n = *read;
    std::vector<mx::array> arrays;
    for (std::int64_t i = 0; i < n; ++i) {
        const auto found = saved.find("state_" + std::to_string(i));
        if (found == saved.end())
            return std::unexpected(invalidStateFormat("Missing state_" + std::to_string(i) + " key"));
        arrays.push_back(found->second);
    }
    // Paths in the order the state map keeps them (plain text order).
    std::vector<std::pair<std::string, mx::array>> params = mx::nn::flatten(model.trainable_parameters());
    std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::int64_t expected = 2 * static_cast<std::int64_t>(params.size());
    if (n != expected) return std::unexpected(stateMismatch(expected, n));
    std::map<std::string, State> state;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& [path, p] = params[i];
        const mx::array &m = arrays[2 * i], &v = arrays[2 * i + 1];
        if (m.shape() != p.shape() || v.shape() != p.shape())
            return std::unexpected(invalidStateFormat("state_" + std::to_string(2 * i) + " has shape " +
                                                      weight_loader::shapeText(m.shape()) + ", " + path + " is " +
                                                      weight_loader::shapeText(p.shape())));
        state.emplace(path, State{m, v});
    }
    const auto stepEntry = saved.find("_step");
    if (stepEntry != saved.end()) step_ = firstInt(stepEntry->second).value_or(step_);
    set_state(std::move(state));
    zedu2_debug::Zedu2Debug::info("[ResumableAdamW] Restored " + std::to_string(arrays.size()) +
                                  " state arrays from step " + std::to_string(step_));
    return {};
}

}  // namespace resumable_adamw
