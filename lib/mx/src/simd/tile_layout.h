#pragma once
// The layout of a thread's bfloat16 matrix tiles (AMX: the 64 bytes that
// ldtilecfg reads), and a scope that lays them out for a kernel and gives
// the thread back the layout it had at the end: other code on the thread
// (llama.cpp's own tile kernels) lays its tiles out once per thread and
// counts on finding that layout again.
#include <immintrin.h>

#include <cstdint>

namespace mx::simd {

struct alignas(64) TileLayout {
    std::uint8_t palette, start_row, reserved[14];
    std::uint16_t bytes_per_row[16];
    std::uint8_t rows[16];
};

// `layout` must be a constant in memory: the compiler sees ldtilecfg read
// only the first bytes of its operand, so a layout built on the stack may
// lose the rest.
class TileScope {
  public:
    // The intrinsics tell the compiler of 8 of the layout's 64 bytes: the
    // barriers keep it from moving any access to `before_` across them.
    __attribute__((target("amx-tile"))) explicit TileScope(const TileLayout& layout) {
        asm volatile("" ::: "memory");
        _tile_storeconfig(&before_);
        asm volatile("" ::: "memory");
        _tile_loadconfig(&layout);
    }
    __attribute__((target("amx-tile"))) ~TileScope() {
        asm volatile("" ::: "memory");
        if (before_.palette != 0) _tile_loadconfig(&before_);
        else _tile_release();
    }
    TileScope(const TileScope&) = delete;
    TileScope& operator=(const TileScope&) = delete;

  private:
    TileLayout before_;  // written by sttilecfg
};

}  // namespace mx::simd
