/*
 * Wraps functions for gradient checkpointing, with the one-array form lifted to vectors of one
 * element and unwrapped again.
 */
#include "flux2/mlx_checkpoint.h"

#include "mx/transforms.h"

namespace mlx_checkpoint {

ArrayFunction checkpoint(ArrayFunction function) { return mx::checkpoint(std::move(function)); }

SingleArrayFunction checkpoint(SingleArrayFunction function) {
    ArrayFunction lifted = [function = std::move(function)](const std::vector<mx::array>& inputs) {
        return std::vector<mx::array>{function(inputs.at(0))};
    };
    // The qualified name switches off argument-dependent lookup, which would also bring in
    // mx::checkpoint.
    ArrayFunction checkpointed = mlx_checkpoint::checkpoint(std::move(lifted));
    return [checkpointed = std::move(checkpointed)](const mx::array& input) { return checkpointed({input}).at(0); };
}

}  // namespace mlx_checkpoint
