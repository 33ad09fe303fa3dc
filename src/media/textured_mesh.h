#pragma once
// The textured image-to-3D request: the shape stage of the loaded mesh
// engine, then the texture painter loaded from the engine's painting folder
// for this request alone, then the textured GLB. Between textured requests
// only the shape models stay resident.
//
//   auto glb = gen::paintedGlb(engine, image, params, body, hooks);  // PaintUnavailable, the stages' errors
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/media_engines.h"

namespace gen {

// The painter's options for a request: the shape seed, the body's
// "texture_steps" when it is an integer from 1 to 100 (else 30), guidance
// 3.0, and the painter's atlas and view sides (2048 and 512 for the released models).
PaintOptions paintOptionsFor(const MeshParams& params, std::string_view body, const PaintSides& sides = {});

// The GLB file of the subject's painted mesh. Errors: PaintUnavailable (the
// engine found no painting folder; nothing is run), and those of the shape
// stage, the painter's load, the painting (Cancelled included) and the
// writer, unchanged. The painting models are released before the mesh, on
// every path.
base::Result<std::string> paintedGlb(MeshEngine& engine, const RgbaImage& image, const MeshParams& params,
                                     std::string_view body, ProgressHooks& hooks);

}  // namespace gen
