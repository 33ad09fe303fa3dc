#pragma once
// FLUX.2-klein's diffusion transformer: double-stream blocks that keep image
// and text tokens apart but attend jointly, then single-stream blocks over
// the joined sequence (text rows first), modulated by the flow-matching time.
// The dimensions come from tensor shapes and the depth from the block names
// present; every projection is a quantized layer. One evaluation per
// sampling step: no guidance input, no cache between calls.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/flux_linear.h"
#include "mx/array.h"

namespace flux {

// The dimensions a pack without the telling tensor falls back to, and the
// fixed constants of the network.
struct DitGeometry {
    std::uint32_t hidden = 3072;       // D
    std::uint32_t jointWidth = 7680;   // input width of context_embedder (logged only)
    std::uint32_t headDim = 128;
    std::uint32_t heads = 24;          // when headDim does not divide D
    float mlpRatio = 3.0f;             // single-block MLP width over D
    std::uint32_t doubleBlocks = 5;
    std::uint32_t singleBlocks = 20;
    float ropeTheta = 2000.0f;
    float headNormEps = 1e-5f;
    float layerNormEps = 1e-6f;
};

// Four coordinates per token: (t, row, column, l).
using PositionId = std::array<std::int32_t, 4>;

struct DoubleBlock {
    QLinear toQ, toK, toV, toOut;                  // image stream
    QLinear addQProj, addKProj, addVProj, toAddOut;  // text stream
    mx::array normQ, normK, normAddedQ, normAddedK;  // [headDim]
    QLinear ffIn, ffOut, ffContextIn, ffContextOut;
};

struct SingleBlock {
    QLinear toQkvMlp;  // D → 3·D + 2·F
    QLinear toOut;     // D + F → D
    mx::array normQ, normK;
};

struct Dit {
    DitGeometry geometry;  // as loaded
    QLinear xEmbedder, contextEmbedder, timeLinear1, timeLinear2;
    QLinear modulationImg, modulationTxt, modulationSingle;
    std::vector<DoubleBlock> doubleBlocks;
    std::vector<SingleBlock> singleBlocks;
    QLinear normOut, projOut;

    // The velocity of the image tokens [1, Ni, out width] for image tokens
    // [1, Ni, in width], text tokens [1, Nt, joint], one position id per
    // token of each stream and the time t on the 0..1000 scale. Error: MlxError.
    base::Result<mx::array> forward(const mx::array& image, const mx::array& text, std::span<const PositionId> imageIds,
                                    float t, std::span<const PositionId> textIds) const;

    // The blocks' adapter-capable layers under their module names
    // ("transformer_blocks.<i>.attn.to_q", ...): 12 per double block, 2 per single block.
    std::vector<std::pair<std::string, QLinear*>> loraModules();
};

// Reads <packFolder>/transformer and logs "[flux] dit: inner=… heads=…x…
// double=… single=… joint=…". Errors: MissingFluxWeight,
// UnsupportedFluxHeadDim (a head dim other than 128; the detail gives it),
// MlxError, the folder-reading errors; nothing stays allocated after a failure.
base::Result<Dit> loadDit(const std::string& packFolder, const DitGeometry& defaults = {});

// The rotary table (cos, sin), float32 [ids.size(), 64]: 16 frequencies per
// axis, angle = p · theta^(−k/16) in double precision.
std::pair<mx::array, mx::array> buildRope(std::span<const PositionId> ids, float theta);

}  // namespace flux
