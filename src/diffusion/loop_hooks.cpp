#include "diffusion/loop_hooks.h"

namespace diffusion {

flow_match::LoopHooks generatingHooks(gen::ProgressHooks* hooks) {
    if (!hooks) return {};
    return {[hooks] { return hooks->cancelled(); },
            [hooks](std::uint32_t done, std::uint32_t total, const mx::array&) {
                hooks->progress("Generating", done, total);
            }};
}

}  // namespace diffusion
