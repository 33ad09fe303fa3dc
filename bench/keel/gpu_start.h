#pragma once
// Starts the keel GPU runtime for a benchmark: HOME and the working folder
// in `home`, the carried kernel sources written under it, no start-up
// pipelines required. False when the runtime does not start.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"

namespace keel_bench {

inline bool startGpu(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home / "metal");
    for (const keel_kernel_source& s : keel_kernel_sources) std::ofstream(home / "metal" / s.file_name) << s.text;
    std::filesystem::current_path(home);
    keel_gpu_set_required_kernels_for_testing({});
    return keel_gpu_init() != 0;
}

}  // namespace keel_bench
