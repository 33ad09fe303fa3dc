#pragma once
// Shared by the weight-loading and LoRA tests: the model configurations that
// match the tiny fixture checkpoints, host copies of arrays, and the
// library's log captured around a piece of work.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures/flux2_checkpoint.h"
#include "fixtures/output_capture.h"
#include "flux2/vae_config.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_debug.h"
#include "mx/nn.h"
#include "mx/ops.h"

namespace pictrel_test {

inline zedu2_config::Zedu2TransformerConfig tinyTransformerConfig(const fixtures::Flux2Geometry& g = {}) {
    auto config = zedu2_config::Zedu2TransformerConfig::klein4B();
    config.inChannels = g.inChannels;
    config.outChannels = g.outChannels;
    config.numLayers = g.doubleBlocks;
    config.numSingleLayers = g.singleBlocks;
    config.attentionHeadDim = g.headDim;
    config.numAttentionHeads = g.heads;
    config.jointAttentionDim = g.jointDim;
    config.guidanceEmbeds = false;
    return config;
}

// The pipeline's autoencoder shape at a tiny width: four levels of 8
// channels, groups of 4, 32 latent channels (128 statistics).
inline fixtures::Flux2VaeGeometry pipelineVaeGeometry() {
    fixtures::Flux2VaeGeometry g;
    g.latentChannels = 32;
    g.blockOutChannels = {8, 8, 8, 8};
    g.layersPerBlock = 1;
    g.normGroups = 4;
    return g;
}

inline vae_config::VAEConfig tinyVaeConfig(const fixtures::Flux2VaeGeometry& g = {}) {
    auto config = vae_config::VAEConfig::zedu2Dev();
    config.inChannels = g.inChannels;
    config.outChannels = g.outChannels;
    config.latentChannels = g.latentChannels;
    config.blockOutChannels.assign(g.blockOutChannels.begin(), g.blockOutChannels.end());
    config.layersPerBlock = g.layersPerBlock;
    config.normNumGroups = g.normGroups;
    return config;
}

// Row-major values as floats.
inline std::vector<float> values(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

inline mx::array fromTensor(const fixtures::Flux2Tensor& t) {
    return mx::array(t.values, mx::Shape(t.shape.begin(), t.shape.end()));
}

inline std::map<std::string, mx::array> parameters(const mx::nn::Module& model) {
    std::map<std::string, mx::array> out;
    for (auto& [path, value] : mx::nn::flatten(model.parameters())) out.emplace(path, value);
    return out;
}

inline float maxAbsDifference(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// The lines of the library's log, at `level` and above, printed while `work` runs.
template <class Work>
std::vector<std::string> logOf(Work&& work, zedu2_debug::Level level = zedu2_debug::Level::verbose) {
    zedu2_debug::Zedu2Debug::setEnabled(true);
    zedu2_debug::Zedu2Debug::setMinLevel(level);
    fixtures::OutputCapture out(1);
    work();
    return lines(out.finish());
}

inline std::size_t countContaining(const std::vector<std::string>& log, const std::string& part) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

inline bool hasLine(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace pictrel_test
