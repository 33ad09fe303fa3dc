#include "diffusion/tower_layer.h"

#include <utility>
#include <vector>

#include "mx/ops.h"

namespace diffusion {
namespace {

constexpr float kMasked = -1e9f;

// The module at a dotted path below `root`.
mx::nn::Module& moduleAt(const mx::nn::Module& root, const std::string& path) {
    const std::size_t dot = path.find('.');
    mx::nn::Module& child = *root.child(path.substr(0, dot));
    return dot == std::string::npos ? child : moduleAt(child, path.substr(dot + 1));
}

void setLinear(mx::nn::Module& layer, const std::string& path, Linear linear) {
    const std::size_t dot = path.rfind('.');
    moduleAt(layer, path.substr(0, dot))
        .replace_child(path.substr(dot + 1), std::make_shared<TowerLinear>(std::move(linear)));
}

}  // namespace

TowerLinear::TowerLinear(diffusion::Linear layer) : mx::nn::Linear(layer.weight), layer_(std::move(layer)) {}

mx::array TowerLinear::forward(const mx::array& x) const { return layer_(x); }

void setWeights(mx::nn::Module& layer, TowerLayerWeights w) {
    setLinear(layer, "self_attn.q_proj", std::move(w.q));
    setLinear(layer, "self_attn.k_proj", std::move(w.k));
    setLinear(layer, "self_attn.v_proj", std::move(w.v));
    setLinear(layer, "self_attn.o_proj", std::move(w.o));
    setLinear(layer, "mlp.gate_proj", std::move(w.gate));
    setLinear(layer, "mlp.up_proj", std::move(w.up));
    setLinear(layer, "mlp.down_proj", std::move(w.down));
    layer.update(mx::nn::unflatten({{"input_layernorm.weight", w.inputNorm},
                                     {"post_attention_layernorm.weight", w.postNorm},
                                     {"self_attn.q_norm.weight", w.qNorm},
                                     {"self_attn.k_norm.weight", w.kNorm}}));
}

const diffusion::Linear& towerLinear(const mx::nn::Module& layer, const std::string& path) {
    return dynamic_cast<const TowerLinear&>(moduleAt(layer, path)).layer();
}

mx::array paddedCausalMask(std::span<const std::int32_t> keyMask, mx::Dtype dtype) {
    const std::size_t n = keyMask.size();
    std::vector<float> mask(n * n, kMasked);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            if (keyMask[j] != 0) mask[i * n + j] = 0.0f;
    const int rows = static_cast<int>(n);
    return mx::astype(mx::array(mask.data(), {1, 1, rows, rows}), dtype);
}

}  // namespace diffusion
