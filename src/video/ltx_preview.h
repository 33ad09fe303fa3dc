#pragma once
// A JPEG contact sheet of the LTX sampler's current video tokens, without the
// VAE: a fixed projection maps every latent cell with its eight neighbours
// to a 16 × 16 block of RGB pixels, up to 64 latent frames on a grid.
//
// The projection is the program's own table in the layout
// [(neighbour k · 128 + channel c) rows, (y · 48 + x · 3 + colour) columns]
// then 768 biases, neighbours row-major over the 3 × 3 window (k = 4 the cell
// itself): the cell's 128 channels project to a colour that spreads
// bilinearly over the blocks of the cell and its neighbours, about a mid-grey
// bias of 94, 84, 80. It is built on first use by a seeded function.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "models/media_engines.h"
#include "mx/array.h"
#include "video/ltx_pipeline.h"

namespace ltx_video {

inline constexpr std::size_t kPreviewRows = 1152, kPreviewColumns = 768;

// The projection: kPreviewRows × kPreviewColumns weights then the biases.
std::span<const float> previewTable();

// How a sheet is laid out: n frames on columns × rows cells of width × height pixels.
struct SheetLayout {
    std::uint32_t frames = 0, columns = 0, rows = 0, cellWidth = 0, cellHeight = 0;
};
// None when the cell passes 1,048,576 pixels, the frame limit is 0, or the
// sheet would pass 8,388,608 pixels.
std::optional<SheetLayout> previewLayout(const LatentGeometry& g, std::uint32_t frameLimit);
// The latent frame shown in cell k of n.
std::uint32_t previewFrameIndex(std::uint32_t k, std::uint32_t n, std::uint32_t frames);

// The JPEG (quality 78) of the sheet of `tokens` [1, ≥ F·H·W, 128], or
// nothing when there is no layout or a step fails.
std::optional<std::string> renderLatentPreview(const mx::array& tokens, const LatentGeometry& g,
                                               std::uint32_t frameLimit, SheetLayout* layout = nullptr);
// Renders the sheet and hands it to hooks.preview with its step and total;
// any failure skips the preview.
void emitLatentPreview(const mx::array& tokens, const LatentGeometry& g, std::uint32_t frameLimit, std::uint32_t step,
                       std::uint32_t total, gen::ProgressHooks& hooks);

}  // namespace ltx_video
