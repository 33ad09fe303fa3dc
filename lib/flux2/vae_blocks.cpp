/*
 * Builds the autoencoder's encoder and decoder out of residual, attention and resampling modules
 * and runs them. Constructors register children under names and list positions, and the forwards
 * look them up by the same names and positions, so both sides must change together. Images and
 * latents arrive channels-first, are turned channels-last for the blocks, and are turned back at
 * the end. The encoder runs its levels before the middle block, the decoder after it. BatchNorm2d
 * is the one module here whose forward can change its own parameters.
 */
#include "flux2/vae_blocks.h"

#include <cmath>
#include <vector>

#include "mx/ops.h"

namespace vae_blocks {
namespace {

constexpr float kNormEps = 1e-6f;

using Modules = std::vector<std::shared_ptr<mx::nn::Module>>;

// The last argument is the padding. At stride 1 a padding of 1 keeps height and width (64 + 2 - 3
// + 1 = 64), which the sum in ResnetBlock2D depends on.
std::shared_ptr<mx::nn::Conv2d> conv3x3(int in, int out, int stride = 1) {
    return std::make_shared<mx::nn::Conv2d>(in, out, 3, stride, 1);
}

std::shared_ptr<mx::nn::ModuleList> moduleList(Modules entries) {
    return std::make_shared<mx::nn::ModuleList>(std::move(entries));
}

// Resnet, attention, resnet at `channels`.
std::shared_ptr<mx::nn::ModuleList> midBlock(int channels, int groups) {
    return moduleList({std::make_shared<ResnetBlock2D>(channels, channels, groups),
                       std::make_shared<AttentionBlock>(channels, groups),
                       std::make_shared<ResnetBlock2D>(channels, channels, groups)});
}

// The pair (blocks, resampler) of one level; the last level has no resampler.
std::shared_ptr<mx::nn::ModuleList> level(Modules blocks, std::shared_ptr<mx::nn::Module> resampler) {
    Modules pair = {moduleList(std::move(blocks))};
    // runLevel() tells from the list's size whether there is a resampler, so a missing one is left
    // out, not stored as a null entry.
    if (resampler) pair.push_back(std::move(resampler));
    return moduleList(std::move(pair));
}

// Casting to a reference makes a module of another type throw std::bad_cast; entry() below behaves
// the same way.
const mx::nn::ModuleList& asList(const std::shared_ptr<mx::nn::Module>& module) {
    return dynamic_cast<const mx::nn::ModuleList&>(*module);
}

template <class M>
const M& entry(const mx::nn::ModuleList& list, std::size_t i) {
    return dynamic_cast<const M&>(*list[i]);
}

mx::array toChannelsLast(const mx::array& x) { return mx::transpose(x, {0, 2, 3, 1}); }
mx::array toChannelsFirst(const mx::array& x) { return mx::transpose(x, {0, 3, 1, 2}); }

// One value per channel, broadcast over [B, H, W, C].
mx::array perChannel(const mx::array& v) { return mx::reshape(v, {1, 1, 1, static_cast<int>(v.shape()[0])}); }

// eps is added under the root, so values that are all equal, with variance 0, give 0 / sqrt(eps) =
// 0 instead of 0 / 0.
mx::array normalized(const mx::array& x32, const mx::array& mean, const mx::array& var, float eps) {
    return (x32 - mean) / mx::sqrt(var + mx::array(eps));
}

mx::array runMidBlock(const mx::nn::ModuleList& mid, mx::array h) {
    h = entry<ResnetBlock2D>(mid, 0)(h);
    h = entry<AttentionBlock>(mid, 1)(h);
    return entry<ResnetBlock2D>(mid, 2)(h);
}

// The residual blocks of a level, then its resampler when it has one.
template <class Resampler>
mx::array runLevel(const mx::nn::ModuleList& level, mx::array h) {
    const auto& blocks = asList(level[0]);
    for (std::size_t j = 0; j < blocks.size(); ++j) h = entry<ResnetBlock2D>(blocks, j)(h);
    if (level.size() > 1) h = entry<Resampler>(level, 1)(h);
    return h;
}

int channelsAt(const vae_config::VAEConfig& config, std::size_t i) {
    return static_cast<int>(config.blockOutChannels.at(i));
}

}  // namespace

GroupNorm::GroupNorm(int numGroups, int numChannels, float eps) : numGroups_(numGroups), eps_(eps) {
    register_parameter("weight", mx::ones({numChannels}));
    register_parameter("bias", mx::zeros({numChannels}));
}

mx::array GroupNorm::operator()(const mx::array& x) const {
    const auto& s = x.shape();
    const int b = static_cast<int>(s[0]), h = static_cast<int>(s[1]), w = static_cast<int>(s[2]),
              c = static_cast<int>(s[3]);
    // The last axis is split into groups: 128 channels in 32 groups become 32 × 4. The channel
    // count must be a multiple of numGroups_, or the reshape would not match in size. float32
    // matters for the squares below: in float16 a deviation of 300 squares to 90000, beyond the
    // largest value of 65504.
    const auto grouped = mx::reshape(mx::astype(x, mx::float32), {b, h, w, numGroups_, c / numGroups_});
    // Keeping the reduced axes gives [b, 1, 1, groups, 1], which broadcasts against the grouped
    // array without another reshape.
    const auto mean = mx::mean(grouped, {1, 2, 4}, true);
    const auto var = mx::mean(mx::square(grouped - mean), {1, 2, 4}, true);
    const auto y = mx::astype(mx::reshape(normalized(grouped, mean, var, eps_), {b, h, w, c}), x.dtype());
    return y * perChannel(parameter("weight")) + perChannel(parameter("bias"));
}

BatchNorm2d::BatchNorm2d(int numFeatures, float eps, float momentum, bool trackRunningStats)
    : eps_(eps), momentum_(momentum), trackRunningStats_(trackRunningStats) {
    register_parameter("weight", mx::ones({numFeatures}));
    register_parameter("bias", mx::zeros({numFeatures}));
    register_parameter("runningMean", mx::zeros({numFeatures}));
    register_parameter("runningVar", mx::ones({numFeatures}));
    // Both are registered as parameters so that they can be found by name, but gradient updates
    // must not move them; setRunningStats() does that.
    freeze(false, {"runningMean", "runningVar"});
}

void BatchNorm2d::setRunningStats(const mx::array& runningMean, const mx::array& runningVar) {
    update(mx::nn::Tree(mx::nn::Tree::Map{{"runningMean", runningMean}, {"runningVar", runningVar}}), false);
}

mx::array BatchNorm2d::operator()(const mx::array& x, bool training) {
    const auto x32 = mx::astype(x, mx::float32);
    mx::array mean = perChannel(mx::astype(parameter("runningMean"), mx::float32));
    mx::array var = perChannel(mx::astype(parameter("runningVar"), mx::float32));
    if (training) {
        // Reducing without keeping the axes leaves shape [C], which broadcasts over x32 on the
        // next line only because channels are the last axis.
        const auto m = mx::mean(x32, {0, 1, 2});
        const auto v = mx::mean(mx::square(x32 - m), {0, 1, 2});
        if (trackRunningStats_) {
            const mx::array keep(1.0f - momentum_), move(momentum_);
            // momentum_ is the weight of the new batch, not of the old value: with 0.1, a running
            // mean of 2 and a batch mean of 4 give 0.9 · 2 + 0.1 · 4 = 2.2.
            setRunningStats(keep * parameter("runningMean") + move * m, keep * parameter("runningVar") + move * v);
        }
        // The batch statistics replace the running ones for this call whether or not tracking is
        // on, so the update above shows only in later inference calls.
        mean = perChannel(m);
        var = perChannel(v);
    }
    const auto y = mx::astype(normalized(x32, mean, var, eps_), x.dtype());
    return y * perChannel(parameter("weight")) + perChannel(parameter("bias"));
}

ResnetBlock2D::ResnetBlock2D(int inChannels, int outChannels, int numGroups) : hasShortcut_(inChannels != outChannels) {
    register_child("norm1", std::make_shared<GroupNorm>(numGroups, inChannels, kNormEps));
    register_child("conv1", conv3x3(inChannels, outChannels));
    register_child("norm2", std::make_shared<GroupNorm>(numGroups, outChannels, kNormEps));
    register_child("conv2", conv3x3(outChannels, outChannels));
    // With equal channel counts the input is added unchanged and this child does not exist, so the
    // forward must test the same flag before looking it up.
    if (hasShortcut_) register_child("convShortcut", std::make_shared<mx::nn::Conv2d>(inChannels, outChannels, 1));
}

mx::array ResnetBlock2D::operator()(const mx::array& x) const {
    auto h = child_as<mx::nn::Conv2d>("conv1")(mx::nn::silu(child_as<GroupNorm>("norm1")(x)));
    h = child_as<mx::nn::Conv2d>("conv2")(mx::nn::silu(child_as<GroupNorm>("norm2")(h)));
    return h + (hasShortcut_ ? child_as<mx::nn::Conv2d>("convShortcut")(x) : x);
}

Downsample2D::Downsample2D(int channels, int padding) : padsRightAndBottom_(padding == 0) {
    register_child("conv", std::make_shared<mx::nn::Conv2d>(channels, channels, 3, 2, padding));
}

mx::array Downsample2D::operator()(const mx::array& x) const {
    const auto& conv = child_as<mx::nn::Conv2d>("conv");
    // The pad list follows the axes [B, H, W, C], so only the ends of H and W grow. An even side
    // is halved either way, but an odd one differs: 5 becomes 2 with the one-sided pad and 3 with
    // a padding of 1.
    return padsRightAndBottom_ ? conv(mx::pad(x, {{0, 0}, {0, 1}, {0, 1}, {0, 0}})) : conv(x);
}

Upsample2D::Upsample2D(int channels) { register_child("conv", conv3x3(channels, channels)); }

mx::array Upsample2D::operator()(const mx::array& x) const {
    const auto& s = x.shape();
    const int b = static_cast<int>(s[0]), h = static_cast<int>(s[1]), w = static_cast<int>(s[2]),
              c = static_cast<int>(s[3]);
    // Each new axis stands right after the one it repeats, so flattening puts the copies side by
    // side: a row a, b becomes a, a, b, b. With the axis placed before w it would become a, b, a,
    // b.
    const auto doubled = mx::broadcast_to(mx::reshape(x, {b, h, 1, w, 1, c}), {b, h, 2, w, 2, c});
    return child_as<mx::nn::Conv2d>("conv")(mx::reshape(doubled, {b, 2 * h, 2 * w, c}));
}

AttentionBlock::AttentionBlock(int channels, int numGroups) {
    register_child("groupNorm", std::make_shared<GroupNorm>(numGroups, channels, kNormEps));
    for (const char* key : {"toQ", "toK", "toV", "toOut"})
        register_child(key, std::make_shared<mx::nn::Linear>(channels, channels));
}

mx::array AttentionBlock::operator()(const mx::array& x) const {
    const auto& s = x.shape();
    const int b = static_cast<int>(s[0]), h = static_cast<int>(s[1]), w = static_cast<int>(s[2]),
              c = static_cast<int>(s[3]);
    // Every position becomes one token, so the score matrix grows with the square of h · w: a 64 ×
    // 64 input has 4096 tokens and 4096 × 4096 = 16,777,216 scores per image.
    const auto normed = mx::reshape(child_as<GroupNorm>("groupNorm")(x), {b, h * w, c});
    const auto q = child_as<mx::nn::Linear>("toQ")(normed);
    const auto k = child_as<mx::nn::Linear>("toK")(normed);
    const auto v = child_as<mx::nn::Linear>("toV")(normed);
    const auto scores = mx::matmul(q, mx::transpose(k, {0, 2, 1})) * mx::array(1.0f / std::sqrt(static_cast<float>(c)));
    const auto out = child_as<mx::nn::Linear>("toOut")(mx::matmul(mx::softmax(scores, -1), v));
    // The reshape undoes the flattening in the same row order, so each result is added to the
    // pixel it came from.
    return mx::reshape(out, {b, h, w, c}) + x;
}

VAEEncoder::VAEEncoder(const vae_config::VAEConfig& config) {
    const std::size_t n = config.blockOutChannels.size();
    // With an empty blockOutChannels, n - 1 wraps around to a huge index and at() in channelsAt()
    // throws std::out_of_range.
    const int groups = static_cast<int>(config.normNumGroups), top = channelsAt(config, n - 1);
    const int padding = static_cast<int>(config.downsamplePadding);
    register_child("convIn", conv3x3(static_cast<int>(config.inChannels), channelsAt(config, 0)));
    Modules levels;
    for (std::size_t i = 0; i < n; ++i) {
        const int out = channelsAt(config, i);
        // A level starts from the width of the level before it, and its first block changes the
        // width. With {128, 256, 512, 512}, level 1 has blocks 128 → 256 and 256 → 256, and only
        // the first gets a convShortcut.
        int in = channelsAt(config, i == 0 ? 0 : i - 1);
        Modules blocks;
        for (std::int64_t j = 0; j < config.layersPerBlock; ++j, in = out)
            blocks.push_back(std::make_shared<ResnetBlock2D>(in, out, groups));
        // The last level keeps its resolution, so four levels halve the sides three times, a
        // factor of 8.
        levels.push_back(level(std::move(blocks), i + 1 < n ? std::make_shared<Downsample2D>(out, padding) : nullptr));
    }
    register_list("downBlocks", std::move(levels));
    register_child("midBlock", midBlock(top, groups));
    register_child("convNormOut", std::make_shared<GroupNorm>(groups, top, kNormEps));
    register_child("convOut", conv3x3(top, 2 * static_cast<int>(config.latentChannels)));
}

mx::array VAEEncoder::operator()(const mx::array& x) const {
    auto h = child_as<mx::nn::Conv2d>("convIn")(toChannelsLast(x));
    // The template argument must name the resampler type that the constructor put into these
    // levels, or the cast in entry() throws.
    for (const auto& level : child_list("downBlocks")) h = runLevel<Downsample2D>(asList(level), h);
    h = runMidBlock(child_as<mx::nn::ModuleList>("midBlock"), h);
    h = child_as<mx::nn::Conv2d>("convOut")(mx::nn::silu(child_as<GroupNorm>("convNormOut")(h)));
    return toChannelsFirst(h);
}

VAEDecoder::VAEDecoder(const vae_config::VAEConfig& config) {
    const std::size_t n = config.blockOutChannels.size();
    const int groups = static_cast<int>(config.normNumGroups), top = channelsAt(config, n - 1);
    register_child("convIn", conv3x3(static_cast<int>(config.latentChannels), top));
    register_child("midBlock", midBlock(top, groups));
    Modules levels;
    // This lives outside the loop because each level continues from the width the previous one
    // ended with.
    int in = top;
    for (std::size_t i = 0; i < n; ++i) {
        // Widths are taken from the end: {128, 256, 512, 512} gives levels of 512, 512, 256 and
        // 128, and the third opens with a 512 → 256 block.
        const int out = channelsAt(config, n - 1 - i);
        Modules blocks;
        // The <= gives each level one block more than in the encoder: three for a layersPerBlock
        // of 2.
        for (std::int64_t j = 0; j <= config.layersPerBlock; ++j, in = out)
            blocks.push_back(std::make_shared<ResnetBlock2D>(in, out, groups));
        levels.push_back(level(std::move(blocks), i + 1 < n ? std::make_shared<Upsample2D>(out) : nullptr));
    }
    register_list("upBlocks", std::move(levels));
    // The last level ends at the first configured width, so the closing layers use that and not
    // top.
    register_child("convNormOut", std::make_shared<GroupNorm>(groups, channelsAt(config, 0), kNormEps));
    register_child("convOut", conv3x3(channelsAt(config, 0), static_cast<int>(config.outChannels)));
}

mx::array VAEDecoder::operator()(const mx::array& z) const {
    auto h = child_as<mx::nn::Conv2d>("convIn")(toChannelsLast(z));
    h = runMidBlock(child_as<mx::nn::ModuleList>("midBlock"), h);
    for (const auto& level : child_list("upBlocks")) h = runLevel<Upsample2D>(asList(level), h);
    h = child_as<mx::nn::Conv2d>("convOut")(mx::nn::silu(child_as<GroupNorm>("convNormOut")(h)));
    return toChannelsFirst(h);
}

}  // namespace vae_blocks
