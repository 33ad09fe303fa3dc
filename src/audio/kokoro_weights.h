#pragma once
// What the Kokoro network takes: every tensor synthesis reads, present and of
// the shape the configuration gives it, checked once when a pack loads so
// that a pack that does not fit is refused naming the tensor, instead of
// loading and failing every request. A size the configuration does not give
// (the ALBERT embedding width, the decoder's block widths, the kernels of the
// generator's residual blocks) is taken from the first tensor that holds it,
// and every later tensor must agree: a layer's input width is the previous
// one's output.
#include "base/error.h"

namespace kokoro {

struct Model;

// The weights and the voices of the model against its configuration, in the
// order synthesis reads them; the first tensor that does not fit ends the
// check. Errors: MissingKokoroWeight (after the line "[kokoro] missing
// weight: <name>"), WeightShapeMismatch ("tensor <name> has shape [..]; the
// layer takes [..]", "*" for a size any tensor may have), BadKokoroConfig
// (ALBERT layers whose width is not a whole number of heads).
base::Result<void> checkWeights(const Model& model);

}  // namespace kokoro
