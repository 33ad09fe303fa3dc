#pragma once
// A private HOME, lock file and working folder per test, the validation
// layer on (in the switch record the test reads), a check that it reported
// no error during the test, and the product's start-up kernels again after
// it, so that the tests also pass one after another in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_kernels.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "shared_spirv_cache.h"

namespace keel_gpu_test {

// Standard error without the validation layer's lines: the loader adds
// warnings of its own when VK_INSTANCE_LAYERS forces the layer on. The
// layer's errors are counted instead (GpuTest's check after each test).
inline std::string withoutValidationLines(const std::string& err) {
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string line = err.substr(at, end - at);
        if (line.find("Vulkan validation: ") == std::string::npos) kept += line;
        at = end;
    }
    return kept;
}

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        ::setenv("HOME", root_.c_str(), 1);
        keel_gpu_test::share_spirv_cache(root_);
        ::setenv("KEEL_LOCK_FILE", (root_ / "keel.lock").c_str(), 1);
        ::setenv("KEEL_GPU_VALIDATION", "1", 1);
        switches_.emplace(base::readSwitches(std::getenv));
        validation_errors_ = gpu::validation_error_count();
        std::filesystem::create_directories(root_ / "work");
        ASSERT_EQ(::chdir((root_ / "work").c_str()), 0);
    }
    void TearDown() override {
        keel_gpu_cleanup();
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), validation_errors_);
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
    // Stages the carried kernels and starts the runtime requiring the
    // product's start-up rows (every variant) of the kernels named.
    void start_on(std::initializer_list<std::string_view> names) {
        std::vector<keel_gpu_required_kernel> rows;
        for (const keel_gpu_required_kernel& row : keel_gpu_startup_kernels) {
            if (std::find(names.begin(), names.end(), row.name) != names.end()) rows.push_back(row);
        }
        keel_gpu_set_required_kernels_for_testing(rows);
        ASSERT_TRUE(keel_stage_kernel_sources());
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_init(), 1) << ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStderr();
    }
    // Starts the runtime on the carried kernels with `kernels` (test
    // kernels) appended to dense.metal, and no start-up pipelines.
    void start_with_test_kernels(const char* kernels) {
        for (const keel_kernel_source& s : keel_kernel_sources) {
            const bool dense = std::string(s.file_name) == "dense.metal";
            write(std::string("metal/") + s.file_name, dense ? std::string(s.text) + "\n" + kernels : std::string(s.text));
        }
        keel_gpu_set_required_kernels_for_testing({});
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_init(), 1) << ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStderr();
    }
    // Starts the runtime on the carried kernels without the sections of the
    // kernels named (their functions are then not found), and no start-up
    // pipelines.
    void start_without_kernels(std::initializer_list<std::string_view> names) {
        for (const keel_kernel_source& s : keel_kernel_sources) {
            std::string text(s.text);
            for (std::string_view name : names) {
                const std::string section = "#ifdef KEEL_KERNEL_" + std::string(name) + "\n";
                for (std::size_t at = text.find(section); at != std::string::npos; at = text.find(section, at)) {
                    text.replace(at, section.size(), "#if 0\n");
                }
            }
            write(std::string("metal/") + s.file_name, text);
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
    int validation_errors_ = 0;  // counted before the test
};

// `v` in a new tensor, and a tensor's floats back.
inline keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

inline std::vector<float> download(keel_gpu_tensor t) {
    std::vector<float> v(keel_gpu_tensor_bytes(t) / 4);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, v.data(), 4 * v.size()));
    return v;
}

// Every value of `got` within `tolerance` of `want`'s.
inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::fmax(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tolerance) << what;
}

// Maps a written model file read-only and hands the whole of it to the
// runtime as the model; the caller unmaps and closes it.
inline void mapModelFile(const std::filesystem::path& path, int& fd, void*& map, std::uint64_t& size) {
    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    size = std::filesystem::file_size(path);
    map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_TRUE(keel_gpu_set_model_map_range(map, size, 0, size, 0));
}

}  // namespace keel_gpu_test
