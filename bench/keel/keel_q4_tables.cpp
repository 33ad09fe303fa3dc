// The Pro model's Q4 expert tables at engine open, over a layer skeleton
// of three 4.43 GiB Q4_K expert tensors (a sparse file) mapped as model
// views, each figure beside its anchor in the same run:
// - a layer's preload of grouped tables (8 experts a view: 48 views a
//   tensor) against the same preload with one exact view per expert (384 a
//   tensor): the group factor should cut the time (target <= 0.25x);
// - asking the preload again (every table cached) against building it
//   with groups of 8.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/switches.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu_start.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_shutdown.h"

namespace {

constexpr std::uint64_t kExpertBytes = 12386304, kTensorBytes = kExpertBytes * 384, kData = 4096;
constexpr int kRounds = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of kRounds preloads from empty caches, with `group` experts a view.
double preload_seconds(const void* base, std::uint64_t size, const char* group) {
    const base::ScopedSwitches grouping(fixtures::switchesWith("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", group));
    double best = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        keel_gpu_q4_tables_teardown();
        const auto start = std::chrono::steady_clock::now();
        if (!keel_gpu_preload_q4_expert_tables(base, size, kData, kData + kTensorBytes, kData + 2 * kTensorBytes, kExpertBytes, kExpertBytes, 384))
            return -1;
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    ::setenv("KEEL_METAL_NO_MODEL_WARMUP", "1", 1);
    ::setenv("KEEL_METAL_ENABLE_PRO_Q4_EXPERT_TABLE_AUTO", "1", 1);
    const base::ScopedSwitches record(base::readSwitches(std::getenv));
    if (!keel_bench::startGpu(home.path())) return 1;

    const std::filesystem::path path = home / "pro.bin";
    const std::uint64_t size = kData + 3 * kTensorBytes;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return 1;
    if (!keel_gpu_set_model_map_range(base, size, kData, 3 * kTensorBytes, 96ull << 20)) return 1;

    const double grouped = preload_seconds(base, size, "8");
    const double exact = preload_seconds(base, size, "1");
    keel_gpu_q4_tables_teardown();
    const base::ScopedSwitches eight(fixtures::switchesWith("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8"));
    const double build = preload_seconds(base, size, "8");
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < 100; ++r) {
        if (!keel_gpu_preload_q4_expert_tables(base, size, kData, kData + kTensorBytes, kData + 2 * kTensorBytes, kExpertBytes, kExpertBytes, 384))
            return 1;
    }
    const double cached = seconds_since(start) / 100;
    if (grouped < 0 || exact < 0 || build < 0) return 1;
    std::printf("layer preload, 8 experts a view: %.3f ms; one exact view an expert: %.3f ms; ratio %.3f (target <= 0.25)\n", grouped * 1e3,
                exact * 1e3, grouped / exact);
    std::printf("preload asked again (cached): %.4f ms; built: %.3f ms; ratio %.4f\n", cached * 1e3, build * 1e3, cached / build);
    keel_gpu_cleanup();
    ::munmap(base, size);
    ::close(fd);
    return 0;
}
