/*
 * Maps the instruction set the array runtime currently reports to one of three prebuilt loop
 * tables, asking again on every call.
 */
#include "deepseek_v4/lane_sums.h"

#include "mx/kernel_support.h"

namespace deepseek_v4 {

namespace baseline_lanes { extern const LaneLoops loops; }
namespace avx2_lanes { extern const LaneLoops loops; }
namespace avx512_lanes { extern const LaneLoops loops; }

const LaneLoops& laneLoops() {
    switch (mx::cpu::current_isa()) {
        case mx::cpu::Isa::avx512:
        case mx::cpu::Isa::avx512_bf16: return avx512_lanes::loops;
        case mx::cpu::Isa::avx2: return avx2_lanes::loops;
        // Scalar leaves the switch and takes the baseline table.
        case mx::cpu::Isa::scalar: break;
    }
    return baseline_lanes::loops;
}

}  // namespace deepseek_v4
