/*
 * Builds the encoder's and decoder's trees of layers from a configuration; nothing here runs a
 * layer on data. Constructors register each child under a fixed name, and lists add numeric
 * positions, so names and order together form the paths by which weights are addressed. Renaming
 * or reordering an entry changes those paths. Both trees walk blockOutChannels, the encoder
 * forwards and the decoder backwards, and share the helpers for levels and middle blocks.
 */
#include "core/vae_blocks.h"

#include <vector>

#include "mx/ops.h"

namespace vae_blocks {
namespace {

// Used for every group norm built here; BatchNorm2d takes its own eps from the caller.
constexpr float kNormEps = 1e-6f;

using Modules = std::vector<std::shared_ptr<mx::nn::Module>>;

// With padding 1, a stride of 1 keeps height and width: H + 2 - 3 + 1 = H.
std::shared_ptr<mx::nn::Conv2d> conv3x3(int in, int out, int stride = 1) {
    return std::make_shared<mx::nn::Conv2d>(in, out, 3, stride, 1);
}

std::shared_ptr<mx::nn::ModuleList> moduleList(Modules entries) {
    return std::make_shared<mx::nn::ModuleList>(std::move(entries));
}

// Resnet, attention, resnet at `channels`.
std::shared_ptr<mx::nn::ModuleList> midBlock(int channels, int groups) {
    // Input and output widths are equal, so neither residual block gets a convShortcut.
    return moduleList({std::make_shared<ResnetBlock2D>(channels, channels, groups),
                       std::make_shared<AttentionBlock>(channels, groups),
                       std::make_shared<ResnetBlock2D>(channels, channels, groups)});
}

// The pair (blocks, resampler) of one level; the last level has no resampler.
std::shared_ptr<mx::nn::ModuleList> level(Modules blocks, std::shared_ptr<mx::nn::Module> resampler) {
    // The blocks stay in a list of their own even when there is only one, so the resampler is
    // found at position 1 whatever the number of blocks.
    Modules pair = {moduleList(std::move(blocks))};
    if (resampler) pair.push_back(std::move(resampler));
    return moduleList(std::move(pair));
}

int channelsAt(const vae_config::VAEConfig& config, std::size_t i) {
    return static_cast<int>(config.blockOutChannels.at(i));
}

}  // namespace

// The group count and eps are plain members, not registered parameters, so they do not appear
// among the weights.
GroupNorm::GroupNorm(int numGroups, int numChannels, float eps) : numGroups_(numGroups), eps_(eps) {
    register_parameter("weight", mx::ones({numChannels}));
    register_parameter("bias", mx::zeros({numChannels}));
}

BatchNorm2d::BatchNorm2d(int numFeatures, float eps, float momentum, bool trackRunningStats)
    : eps_(eps), momentum_(momentum), trackRunningStats_(trackRunningStats) {
    register_parameter("weight", mx::ones({numFeatures}));
    register_parameter("bias", mx::zeros({numFeatures}));
    register_parameter("runningMean", mx::zeros({numFeatures}));
    register_parameter("runningVar", mx::ones({numFeatures}));
    // Comes after the registrations because it refers to those parameters by name. Weight and bias
    // stay trainable.
    freeze(false, {"runningMean", "runningVar"});
}

void BatchNorm2d::setRunningStats(const mx::array& runningMean, const mx::array& runningVar) {
    // The keys must match the names registered in the constructor; weight and bias are not in the
    // map and keep their values.
    update(mx::nn::Tree(mx::nn::Tree::Map{{"runningMean", runningMean}, {"runningVar", runningVar}}), false);
}

ResnetBlock2D::ResnetBlock2D(int inChannels, int outChannels, int numGroups) {
    register_child("norm1", std::make_shared<GroupNorm>(numGroups, inChannels, kNormEps));
    register_child("conv1", conv3x3(inChannels, outChannels));
    // Sized by outChannels because it follows conv1, whereas norm1 sees the block's input.
    register_child("norm2", std::make_shared<GroupNorm>(numGroups, outChannels, kNormEps));
    register_child("conv2", conv3x3(outChannels, outChannels));
    // A residual sum needs equal channel counts, so the 1×1 convolution exists only where the
    // width changes, and so do its weights.
    if (inChannels != outChannels)
        register_child("convShortcut", std::make_shared<mx::nn::Conv2d>(inChannels, outChannels, 1));
}

Downsample2D::Downsample2D(int channels, int padding) {
    // With padding 1 an even side is halved: 64 gives (64 + 2 - 3) / 2 + 1 = 32 in whole numbers.
    register_child("conv", std::make_shared<mx::nn::Conv2d>(channels, channels, 3, 2, padding));
}

// The convolution itself keeps height and width; it does not enlarge the picture.
Upsample2D::Upsample2D(int channels) { register_child("conv", conv3x3(channels, channels)); }

AttentionBlock::AttentionBlock(int channels, int numGroups) {
    register_child("groupNorm", std::make_shared<GroupNorm>(numGroups, channels, kNormEps));
    for (const char* key : {"toQ", "toK", "toV", "toOut"})
        register_child(key, std::make_shared<mx::nn::Linear>(channels, channels));
}

VAEEncoder::VAEEncoder(const vae_config::VAEConfig& config) {
    const std::size_t n = config.blockOutChannels.size();
    const int groups = static_cast<int>(config.normNumGroups), top = channelsAt(config, n - 1);
    register_child("convIn", conv3x3(static_cast<int>(config.inChannels), channelsAt(config, 0)));
    Modules levels;
    for (std::size_t i = 0; i < n; ++i) {
        const int out = channelsAt(config, i);
        // A level starts at the width the previous one ended with; the first starts at its own,
        // which convIn already produces.
        int in = channelsAt(config, i == 0 ? 0 : i - 1);
        Modules blocks;
        // `in = out` after the first block means that only this block changes the width. With
        // widths 128, 256 and two layers, level 1 holds 128→256 and 256→256.
        for (std::int64_t j = 0; j < config.layersPerBlock; ++j, in = out)
            blocks.push_back(std::make_shared<ResnetBlock2D>(in, out, groups));
        // Every level but the last halves the size, so four levels shrink each side by 8.
        levels.push_back(level(std::move(blocks), i + 1 < n ? std::make_shared<Downsample2D>(out, 1) : nullptr));
    }
    register_list("downBlocks", std::move(levels));
    register_child("midBlock", midBlock(top, groups));
    register_child("convNormOut", std::make_shared<GroupNorm>(groups, top, kNormEps));
    register_child("convOut", conv3x3(top, 2 * static_cast<int>(config.latentChannels)));
}

VAEDecoder::VAEDecoder(const vae_config::VAEConfig& config) {
    const std::size_t n = config.blockOutChannels.size();
    const int groups = static_cast<int>(config.normNumGroups), top = channelsAt(config, n - 1);
    register_child("convIn", conv3x3(static_cast<int>(config.latentChannels), top));
    register_child("midBlock", midBlock(top, groups));
    Modules levels;
    // Declared outside the loop so that each level begins at the width the one before it left.
    int in = top;
    for (std::size_t i = 0; i < n; ++i) {
        const int out = channelsAt(config, n - 1 - i);
        Modules blocks;
        // `<=` gives one block more per level than the encoder: layersPerBlock 2 builds three.
        // With widths 128, 256, 512, the second level opens with 512→256.
        for (std::int64_t j = 0; j <= config.layersPerBlock; ++j, in = out)
            blocks.push_back(std::make_shared<ResnetBlock2D>(in, out, groups));
        levels.push_back(level(std::move(blocks), i + 1 < n ? std::make_shared<Upsample2D>(out) : nullptr));
    }
    register_list("upBlocks", std::move(levels));
    // The reversed walk ends at the first configured width, so the closing layers use that and not
    // `top`.
    register_child("convNormOut", std::make_shared<GroupNorm>(groups, channelsAt(config, 0), kNormEps));
    register_child("convOut", conv3x3(channelsAt(config, 0), static_cast<int>(config.outChannels)));
}

}  // namespace vae_blocks
