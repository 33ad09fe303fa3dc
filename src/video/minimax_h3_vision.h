#pragma once
// The size at which a picture or clip is shown to the MiniMax-H3 text
// encoder's vision tower: its sides rounded to multiples of 32, scaled down
// when the area passes 3584² and up when it falls below 56², keeping the
// aspect ratio. A computation on sizes alone; no pixel is read.
#include <cstdint>
#include <utility>

namespace minimax_h3_vision {

// (canvas height, canvas width) for a picture of height × width (both > 0):
// each side round(side / 32) × 32 with halves to even; past 3584² area both
// are floored to 32 after dividing by sqrt(h·w / 3584²) (at least 32); below
// 56² both are raised to 32 after multiplying by sqrt(56² / (h·w)).
std::pair<std::uint32_t, std::uint32_t> fitCanvas(std::uint32_t height, std::uint32_t width);

}  // namespace minimax_h3_vision
