/*
 * Both public upsamplers hand their own enlarging function, spatial or temporal, to the shared
 * template `upsample`, which runs the same steps around it. The latent is moved to channels last
 * on entry and back to channels first on exit, so everything between works on [1, F, H, W, C].
 * `Net` pairs the weight map with a name prefix and fetches tensors as each layer needs them, so a
 * wrong or absent tensor surfaces when its layer is reached. The helpers throw through `orFail`,
 * and `guarded` around the whole run turns that into the returned error.
 */
#include "video/ltx_upsampler.h"

#include <fmt/format.h>
#include <string>

#include "mx/conv.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

using transformer::orFail;

constexpr int kGroups = 32;

struct Net {
    const Component& weights;
    std::string prefix;

    // A negative entry in `shape` accepts any size on that axis.
    mx::array tensor(std::string_view name, const mx::Shape& shape) const {
        const std::string full = prefix + std::string(name);
        orFail(weight_map::checkShape(weights, full, shape));
        const mx::array* found = weights.find(full);
        if (found == nullptr) throw transformer::StepFailure{{"MissingUpsamplerWeight", full}};
        return *found;
    }
    // A 3-D convolution "<name>.weight" + ".bias" from x's width to `out` (< 0: any).
    mx::array conv(std::string_view name, const mx::array& x, int out) const {
        // The kernel's last axis is pinned to x's channel count, so a map of the wrong width fails
        // with the tensor's name instead of inside the convolution.
        const mx::array k = tensor(std::string(name) + ".weight", {out, 3, 3, 3, x.shape(4)});
        // The bias length comes from the kernel itself, because `out` may be negative here.
        const mx::array b = tensor(std::string(name) + ".bias", {k.shape(0)});
        return mx::add(mx::conv3d(mx::contiguous(x), k, {1, 1, 1}, {1, 1, 1}), b);
    }
    mx::array norm(std::string_view name, const mx::array& x) const {
        const int c = x.shape(4);
        const mx::array scale = tensor(std::string(name) + ".weight", {c});
        const mx::array shift = tensor(std::string(name) + ".bias", {c});
        return orFail(groupNorm32(x, scale, shift));
    }
    // Both kernels are held to x's width c, which the sum with x needs; the last SiLU comes after
    // that sum.
    mx::array resBlock(const std::string& block, const mx::array& x) const {
        const int c = x.shape(4);
        mx::array h = silu(norm(block + "norm1", conv(block + "conv1", x, c)));
        h = norm(block + "norm2", conv(block + "conv2", h, c));
        mx::array y = silu(mx::add(x, h));
        // MLX is lazy: evaluating here keeps the graph, and the intermediates it holds, from
        // growing across blocks.
        mx::eval(y);
        return y;
    }
    mx::array resBlocks(const std::string& group, mx::array x) const {
        const int count = weight_map::numberedCount(weights, prefix + group);
        for (int r = 0; r < count; ++r) x = resBlock(fmt::format("{}{}.", group, r), x);
        return x;
    }
};

// Frames become the batch of a 2-D convolution, so this relies on `upsample` having refused any
// batch but one.
mx::array spatial(const Net& net, const mx::array& x) {
    const int f = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    const mx::array frames = mx::reshape(x, {f, h, w, c});
    const mx::array k = net.tensor("upsampler.0.weight", {-1, 3, 3, c});
    const mx::array b = net.tensor("upsampler.0.bias", {k.shape(0)});
    mx::array y = mx::add(mx::conv2d(mx::contiguous(frames), k, {1, 1}, {1, 1}), b);
    // Channel 4c + 2a + b moves to row 2h + a, column 2w + b: channel 6 becomes channel 1 at row
    // offset 1, column offset 0. The reshape throws unless the kernel gave exactly 4C channels.
    y = mx::contiguous(transposeTo(mx::reshape(y, {f, h, w, c, 2, 2}), {0, 1, 4, 2, 5, 3}));
    return mx::reshape(y, {1, f, 2 * h, 2 * w, c});
}

mx::array temporal(const Net& net, const mx::array& x) {
    const int f = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    mx::array y = net.conv("upsampler.0", x, -1);
    // Channel 2c + a becomes channel c of frame 2f + a.
    y = mx::contiguous(transposeTo(mx::reshape(y, {1, f, h, w, c, 2}), {0, 1, 5, 2, 3, 4}));
    y = mx::reshape(y, {1, 2 * f, h, w, c});
    // The first doubled frame is dropped: 4 frames become 8, then 7, and a single frame stays one.
    return mx::contiguous(sliceAxis1(y, 1, 2 * f));
}

template <class Enlarge>
base::Result<mx::array> upsample(const Component& weights, const char* prefix, const mx::array& latent,
                                 Enlarge&& enlarge) {
    return transformer::guarded([&] {
        if (latent.ndim() != 5 || latent.shape(0) != 1)
            throw std::invalid_argument("the latent upsamplers take a batch of one [1, C, F, H, W]");
        const Net net{weights, prefix};
        mx::array x = mx::contiguous(transposeTo(latent, {0, 2, 3, 4, 1}));
        // Taken before the first convolution changes the width, so that `final_conv` must return
        // to the latent's own channel count.
        const int channels = x.shape(4);
        x = silu(net.norm("initial_norm", net.conv("initial_conv", x, -1)));
        x = net.resBlocks("res_blocks.", x);
        x = enlarge(net, x);
        mx::eval(x);
        x = net.resBlocks("post_upsample_res_blocks.", x);
        x = mx::contiguous(transposeTo(net.conv("final_conv", x, channels), {0, 4, 1, 2, 3}));
        mx::eval(x);
        return x;
    });
}

}  // namespace

base::Result<mx::array> groupNorm32(const mx::array& x, const mx::array& scale, const mx::array& shift) {
    return mx::capture([&] {
        const mx::Shape& s = x.shape();
        // The division truncates, so a width such as 33 asks for 32 · 1 channels and the reshape
        // throws.
        const mx::array g = mx::reshape(x, {s[0], s[1], s[2], s[3], kGroups, s[4] / kGroups});
        // The kept axes of size 1 let the per-item, per-group statistics broadcast back over g.
        const mx::array mean = mx::mean(g, {1, 2, 3, 5}, true);
        const mx::array var = mx::mean(mx::square(mx::subtract(g, mean)), {1, 2, 3, 5}, true);
        // The epsilon keeps a constant group finite: its variance is 0, its output 0 before scale
        // and shift.
        const mx::array y = mx::reshape(mx::multiply(mx::subtract(g, mean), mx::rsqrt(mx::add(var, mx::array(1e-5f)))), s);
        return mx::add(mx::multiply(y, scale), shift);
    });
}

base::Result<mx::array> upsampleLatentX2(const Component& weights, const mx::array& latent) {
    return upsample(weights, kSpatialUpsamplerPrefix, latent, spatial);
}

base::Result<mx::array> upsampleLatentTemporalX2(const Component& weights, const mx::array& latent) {
    return upsample(weights, kTemporalUpsamplerPrefix, latent, temporal);
}

base::Result<void> checkUpsampler(const Component& weights, bool temporal) {
    // No kernel shape depends on F, H or W, so one position exercises the same lookups and checks
    // as a full clip.
    const mx::array latent = mx::zeros({1, 128, 1, 1, 1});
    auto out = temporal ? upsampleLatentTemporalX2(weights, latent) : upsampleLatentX2(weights, latent);
    if (!out) return std::unexpected(out.error());
    return {};
}

}  // namespace ltx_video
