#pragma once
// A private HOME, lock file and working folder per test, the validation
// layer on (in the switch record the test reads), and a check that it
// reported no error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/gpu/keel_kernel_staging.h"

namespace keel_gpu_test {

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("KEEL_LOCK_FILE", (root_ / "keel.lock").c_str(), 1);
        ::setenv("KEEL_GPU_VALIDATION", "1", 1);
        switches_.emplace(base::readSwitches(std::getenv));
        std::filesystem::create_directories(root_ / "work");
        ASSERT_EQ(::chdir((root_ / "work").c_str()), 0);
    }
    void TearDown() override {
        keel_gpu_cleanup();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::chdir("/");
        switches_.reset();
    }
    // Reads the switch record again from the environment, after the test has
    // set or unset a switch's variable.
    void reread_switches() { switches_.emplace(base::readSwitches(std::getenv)); }
    // Stages the carried kernels and starts the runtime on them, requiring
    // only the conversion kernels.
    void start() {
        keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_cpy_f32_f16"), keel_gpu_plain_kernel("kernel_cpy_contig_f32_f16_4")});
        ASSERT_TRUE(keel_stage_kernel_sources());
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_init(), 1) << ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStderr();
    }
    // Starts the runtime on the carried kernels, with `kernels` (test
    // kernels) in place of the empty dense.metal and no start-up pipelines.
    void start_with_test_kernels(const char* kernels) {
        for (const keel_kernel_source& s : keel_kernel_sources) {
            write(std::string("metal/") + s.file_name, std::string(s.file_name) == "dense.metal" ? kernels : s.text);
        }
        keel_gpu_set_required_kernels_for_testing({});
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_init(), 1) << ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStderr();
    }
    // Writes `text` to `relative` under the working folder.
    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = root_ / "work" / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fixtures::TempDir dir_;
    std::filesystem::path root_;
    std::optional<base::ScopedSwitches> switches_;
};

}  // namespace keel_gpu_test
