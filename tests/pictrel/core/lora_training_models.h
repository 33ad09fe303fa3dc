#pragma once
// Shared by the LoRA training tests: the tiny forward transformer with
// adapters injected, helpers that give the adapters values, and host reads.
#include <gtest/gtest.h>

#include <memory>

#include "core/lora_targets.h"
#include "flux2/flux2_forward_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace pictrel_test {

using lora_injected_linear::LoRAInjectedLinear;
using lora_targets::LoRATargetBlocks;

// The model of `folder` with every parameter in `dtype` (training's bases
// are bf16).
inline std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> loadAs(const ForwardFolder& folder,
                                                                          mx::Dtype dtype = mx::bfloat16) {
    auto model = folder.load();
    model->update(mx::nn::map_leaves(model->parameters(), [&](const mx::array& p) { return mx::astype(p, dtype); }));
    return model;
}

// The bf16 model of `folder` with adapters of rank 4 and alpha 8 (scale
// 2.0) drawn from key(seed).
inline std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> injected(
    const ForwardFolder& folder, const LoRATargetBlocks& targets = LoRATargetBlocks::all, std::uint64_t seed = 1) {
    auto model = loadAs(folder);
    EXPECT_TRUE(lora_targets::applyLoRA(*model, 4, 8.0f, targets, mx::random::key(seed)).has_value());
    return model;
}

// Every adapter of the model with its file stem.
inline std::vector<std::pair<std::string, LoRAInjectedLinear*>> allAdapters(
    const zedu2_transformer::Zedu2Transformer2DModel& model) {
    std::vector<std::pair<std::string, LoRAInjectedLinear*>> out;
    for (const auto& [path, module] : model.leaf_modules())
        if (auto* adapter = dynamic_cast<LoRAInjectedLinear*>(module.get())) out.emplace_back(path, adapter);
    return out;
}

// Gives every adapter whose path contains `part` a loraB of seeded values
// (so that it changes the prediction).
inline void setLoraB(zedu2_transformer::Zedu2Transformer2DModel& model, const std::string& part, float scale,
                     std::uint64_t seed = 90) {
    std::vector<std::pair<std::string, mx::array>> updates;
    for (const auto& [path, adapter] : allAdapters(model)) {
        if (path.find(part) == std::string::npos) continue;
        const mx::array b = adapter->loraB();
        updates.emplace_back(path + ".loraB",
                             mx::astype(mx::multiply(mx::random::normal(b.shape(), mx::float32, 0.0f, 1.0f,
                                                                        mx::random::key(seed++)),
                                                     scale),
                                        b.dtype()));
    }
    model.update(mx::nn::unflatten(updates));
}

inline bool bitEqual(const mx::array& a, const mx::array& b) {
    return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

}  // namespace pictrel_test
