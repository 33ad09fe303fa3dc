#pragma once
// The fused rotary kernel "zedu2_apply_rope_bhsd": one pass that rotates a
// query or key array [B, H, S, D] with float32 tables [S, D] or [B, S, D]
// (each frequency in two adjacent columns): pair (x0, x1) at cosine c and
// sine s becomes (x0·c − x1·s, x1·c + x0·s), computed in float32 and stored
// in x's type. The kernel is a C++ function registered under its name behind
// mx::CustomKernel and walks its launch grid on the runtime's worker pool;
// one grid thread handles one pair of one sequence row for up to four heads.
//
// PICTREL_DISABLE_FUSED_KERNELS=1 switches it off (callers then take their
// array path); the switch is read once and can be assigned afterwards.
#include <optional>

#include "mx/custom_kernel.h"

namespace zedu2_fused_kernels {

bool disabled();
void setDisabled(bool value);

// Whether the kernel is registered, x's type is bfloat16, float16 or
// float32, x has rank 4 and both tables rank 2 or both rank 3. The switch,
// the tables' types and sizes are not looked at.
bool isRopeKernelAvailable(mx::Dtype xDtype, int xNdim, int cosNdim, int sinNdim);

// The launch of x [B, H, S, D]: grid (D/2, S, B·⌈H/4⌉), threadgroup
// (D < 4 ? 1 : min(D/2, 32), min(max(S, 1), 4), 1), one output like x,
// template arguments T = x's type and N = 4.
mx::KernelConfig ropeLaunch(const mx::array& x);

// The rotated x, or none when the kernel is switched off or cannot take
// these inputs (x not bfloat16/float16/float32 of rank 4, tables not
// float32 [S, D] or [B, S, D] alike, odd D, a size past 32 bits).
std::optional<mx::array> applyRotaryEmb(const mx::array& x, const mx::array& cos, const mx::array& sin);

}  // namespace zedu2_fused_kernels
