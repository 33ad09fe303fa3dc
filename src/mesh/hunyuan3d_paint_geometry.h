#pragma once
// The sizes the texture painter works at: one record read by the multiview
// UNet, the autoencoder, the painting pipeline and the mesh service. The
// defaults are the released models' sizes; a paint folder's own come from
// hunyuan3d_paint::openPaintFolder (its config.json, else its tensors).
// What follows from the record: views are 8 × the latent side, the UNet's
// four levels work on grids of latentSide, /2, /4, /8 tokens per side with
// voxel resolutions of the view side, /2, /4, /8; the time embedding is 4 ×
// the first width; every attention head is 64 channels wide.
#include <array>
#include <cstdint>

namespace hunyuan3d_paint {

inline constexpr std::uint32_t kHeadWidth = 64;
inline constexpr std::uint32_t kLevels = 4;
inline constexpr std::uint32_t kViews = 6;
inline constexpr std::uint32_t kLatentChannels = 4;
inline constexpr std::uint32_t kVaeScale = 8;  // view pixels per latent cell

struct PaintGeometry {
    std::uint32_t latentSide = 64;
    std::array<std::uint32_t, kLevels> widths = {320, 640, 1280, 1280};  // down levels 0–3
    std::uint32_t midWidth = 1280;
    std::uint32_t contextWidth = 1024;  // the text and image tokens' width (the cross-attention keys' input)
    std::uint32_t textureSide = 2048;
    std::array<std::uint32_t, kLevels> vaeWidths = {128, 256, 512, 512};  // the autoencoder's levels, encoder order

    std::uint32_t viewSide() const { return kVaeScale * latentSide; }
    std::uint32_t timeWidth() const { return 4 * widths[0]; }
    std::uint32_t grid(std::uint32_t level) const { return latentSide >> level; }
    std::uint32_t voxelResolution(std::uint32_t level) const { return viewSide() >> level; }
};

}  // namespace hunyuan3d_paint
