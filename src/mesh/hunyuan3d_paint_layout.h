#pragma once
// What a paint folder declares before any network is built: its
// configuration table, the sizes it works at and its four weight files
// opened (mapped, not read), every tensor checked against those sizes.
//
//   auto folder = hunyuan3d_paint::openPaintFolder("/models/hy3d/paint");
//   folder->geometry.latentSide;   // from config.json, else the default
//
// The sizes come from config.json where it gives them: "unet" with
// "sample_size" (the latent side) and "block_out_channels" (the four level
// widths, the mid block at the last), "vae" with "block_out_channels",
// "image_proj" with "cross_attention_dim" (the context width) and
// "texture_size" (the atlas side). Where it says nothing the UNet's and the
// autoencoder's tensors give the widths (each level's first resnet, the
// mid block's, the text tables' columns), and the released model's sizes
// stand for the rest.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "mesh/hunyuan3d_paint.h"
#include "mesh/hunyuan3d_paint_geometry.h"
#include "models/weight_map.h"

namespace hunyuan3d_paint {

// The member `key` of an object when it is a JSON integer (its low 32 bits), else `fallback`.
std::uint32_t cfgU32(const nlohmann::json& object, const char* key, std::uint32_t fallback);
// "scaling_factor" as a JSON float or integer, else 0.18215.
float cfgF32(const nlohmann::json& object);
// The table read from a parsed config.json (absent objects take every default).
PaintConfig readPaintConfig(const nlohmann::json& root);

// The giant encoder's sizes in the table.
hunyuan3d::DinoGeometry dinoGeometry(const PaintConfig& config);

// The four weight files of a paint folder.
struct PaintMaps {
    weight_map::WeightMap vae, dino, unet, dual;
};

struct PaintFolder {
    PaintConfig config;  // its cross-attention width is the geometry's context width
    PaintGeometry geometry;
    PaintMaps maps;
};

// The sizes of a parsed config.json and the opened maps, as above. Error:
// BadPaintConfig naming the key or size it cannot take (a size that is no
// integer of 32 bits; a latent side that is not a multiple of 8 up to 256;
// a UNet width that is not a multiple of 64, an autoencoder width not of
// 32; a texture side outside 1 to 16384; a list of other than four widths).
base::Result<PaintGeometry> readPaintGeometry(const nlohmann::json& root, const PaintMaps& maps);

// Every tensor of the four files that `config` and `geometry` give a shape
// has it; an absent one passes (the loaders report it). Error:
// WeightShapeMismatch naming the first that does not, with both shapes.
base::Result<void> checkPaintShapes(const PaintMaps& maps, const PaintConfig& config, const PaintGeometry& geometry);

// The folder's config.json read, its files opened, its sizes read and its
// tensors checked. Errors: BadPaintConfig (a folder not beginning with "/",
// checked before any file opens; a "model_type" that is not a string
// beginning with "hunyuan3d"; readPaintGeometry's), FileNotFound,
// StreamTooLong (a config over 1 MiB), SyntaxError, MlxError (a weight file
// missing or unreadable), WeightShapeMismatch.
base::Result<PaintFolder> openPaintFolder(const std::string& folder);

}  // namespace hunyuan3d_paint
