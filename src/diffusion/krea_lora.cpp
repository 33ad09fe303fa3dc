#include "diffusion/krea_lora.h"

#include <array>

namespace krea {
namespace {

constexpr std::array<const char*, 8> kBlockModules = {"attn.wq", "attn.wk",  "attn.wv", "attn.gate",
                                                      "attn.wo", "mlp.gate", "mlp.up",  "mlp.down"};

std::array<MixedLinear*, 8> blockLinears(Attention& a, SwiGLU& m) {
    return {&a.wq, &a.wk, &a.wv, &a.gate, &a.wo, &m.gate, &m.up, &m.down};
}

void addBlock(std::vector<std::pair<std::string, MixedLinear*>>& out, const std::string& prefix, Attention& a,
              SwiGLU& m) {
    const auto linears = blockLinears(a, m);
    for (std::size_t j = 0; j < kBlockModules.size(); ++j) out.emplace_back(prefix + kBlockModules[j], linears[j]);
}

}  // namespace

std::vector<std::string> loraModuleNames(std::uint32_t depth) {
    Dit shape;
    shape.blocks.resize(depth);
    std::vector<std::string> names;
    for (auto& [name, linear] : loraModules(shape)) names.push_back(name);
    return names;
}

std::vector<std::pair<std::string, MixedLinear*>> loraModules(Dit& dit) {
    std::vector<std::pair<std::string, MixedLinear*>> modules;
    for (std::size_t i = 0; i < dit.blocks.size(); ++i)
        addBlock(modules, "blocks." + std::to_string(i) + ".", dit.blocks[i].attn, dit.blocks[i].mlp);
    for (std::size_t j = 0; j < dit.layerwise.size(); ++j)
        addBlock(modules, "txtfusion.layerwise_blocks." + std::to_string(j) + ".", dit.layerwise[j].attn,
                 dit.layerwise[j].mlp);
    for (std::size_t j = 0; j < dit.refiner.size(); ++j)
        addBlock(modules, "txtfusion.refiner_blocks." + std::to_string(j) + ".", dit.refiner[j].attn,
                 dit.refiner[j].mlp);
    for (auto [name, linear] : {std::pair{"txtfusion.projector", &dit.projector}, std::pair{"first", &dit.first},
                                std::pair{"tmlp.0", &dit.tmlp0}, std::pair{"tmlp.2", &dit.tmlp2},
                                std::pair{"tproj.1", &dit.tproj1}, std::pair{"txtmlp.1", &dit.txtmlp1},
                                std::pair{"txtmlp.3", &dit.txtmlp3}, std::pair{"last.linear", &dit.lastLinear}})
        modules.emplace_back(name, linear);
    return modules;
}

base::Result<std::uint32_t> attachLora(Dit& dit, const lora::Stack& stack) {
    detachLora(dit);
    for (auto& [name, linear] : loraModules(dit))
        if (auto fit = stack.fitAll(name, linear->inputs(), linear->outputs()); !fit) return std::unexpected(fit.error());
    std::uint32_t total = 0;
    std::array<lora::ActivePart, lora::kMaxAdapters> found{};
    for (auto& [name, linear] : loraModules(dit)) {
        const std::size_t n = stack.findAll(name, found);
        if (n == 0) continue;
        linear->attach(std::span(found.data(), n));
        total += static_cast<std::uint32_t>(n);
    }
    return total;
}

void detachLora(Dit& dit) {
    for (auto& [name, linear] : loraModules(dit)) linear->detach();
}

}  // namespace krea
