#pragma once
// What the vision-language tests share: an array's values on the host, and
// seeded parameters for a module (norm weights near one, the rest small), so
// a tower can be held to a reference on weights that show every layer.
#include <string>
#include <utility>
#include <vector>

#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace vision_test {

inline std::vector<float> values(const mx::array& a) {
    const mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Norm weights from [0.5, 1.5], every other parameter from [-0.3, 0.3].
inline void randomize(mx::nn::Module& module, std::uint64_t seed) {
    mx::random::seed(seed);
    std::vector<std::pair<std::string, mx::array>> leaves;
    for (const auto& [name, value] : mx::nn::flatten(module.parameters())) {
        const bool norm = name.find("norm") != std::string::npos && name.ends_with("weight");
        leaves.emplace_back(name, mx::random::uniform(norm ? 0.5f : -0.3f, norm ? 1.5f : 0.3f, value.shape()));
    }
    module.update(mx::nn::unflatten(leaves));
}

}  // namespace vision_test
