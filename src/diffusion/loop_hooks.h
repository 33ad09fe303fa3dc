#pragma once
// The image backends' denoising loops report to the media service's hooks:
// a cancel is polled before each step and ("Generating", steps done, steps
// in the loop) is reported after each.
#include "flow_match/flow_match_euler.h"
#include "models/media_engines.h"

namespace diffusion {

// The loop hooks over `hooks`; none when hooks is null.
flow_match::LoopHooks generatingHooks(gen::ProgressHooks* hooks);

}  // namespace diffusion
