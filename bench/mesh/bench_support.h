#pragma once
// What the image-to-3D benches share: a wall-clock timer and evaluated
// random float16 tensors, each drawn from its own key.
#include <chrono>
#include <cstdint>

#include "mx/random.h"

namespace mesh_bench {

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

inline mx::array randomHalf(const mx::Shape& shape, float scale) {
    static std::uint64_t nextSeed = 1;
    mx::array a = mx::random::normal(shape, mx::float16, 0.0f, scale, mx::random::key(nextSeed++));
    a.eval();
    return a;
}

}  // namespace mesh_bench
