#pragma once
// One SPIR-V cache for every test process of a build: a private HOME's
// staged-kernel folder gets its "spirv" folder as a link to a folder in the
// build tree, so each kernel is compiled once per build rather than once per
// test. The cache is keyed by the whole text and macros, so the tests that
// change either still compile their own.
#include <filesystem>
#include <system_error>

#include "keel/gpu/keel_kernel_staging.h"

namespace keel_gpu_test {

inline void share_spirv_cache(const std::filesystem::path& home) {
    const std::filesystem::path shared = KEEL_TEST_SPIRV_CACHE;
    const std::filesystem::path staged = home / ".vantor/keel-metal" / keel_kernel_staging_digest();
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(staged);
    std::error_code ignored;  // already linked
    std::filesystem::create_directory_symlink(shared, staged / "spirv", ignored);
}

}  // namespace keel_gpu_test
