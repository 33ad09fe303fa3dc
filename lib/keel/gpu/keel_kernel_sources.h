#pragma once
// The GPU kernel sources the program carries, in table order: the
// environment variable that names each staged file, the file name and the
// GLSL text.
#include <cstddef>

struct keel_kernel_source {
    const char* variable;
    const char* file_name;
    const char* text;
};

inline constexpr std::size_t keel_kernel_source_count = 19;
extern const keel_kernel_source keel_kernel_sources[keel_kernel_source_count];
