// Streaming prefill layer page-in against its anchor in the same run: one
// layer of 48 Flash-width experts (IQ2_XXS gate and up, Q2_K down: 6.75 MiB
// an expert, 324 MiB in all) in a file of its own, brought in by a pread
// page-in job on 8 threads from a file whose pages were dropped first,
// against one thread reading the same bytes with sequential 8 MiB preads
// after the same drop (target >= 0.8x). The rounds alternate the two, each
// round setting its job against its own sequential read (the disk's rate
// drifts on a shared host); the ratio is the median of 9 rounds, with its
// spread and the load average.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../load_average.h"
#include "../median.h"
#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_stream_pagein.h"
#include "keel/keel_gguf.h"
#include "keel/keel_weights.h"
#include "random_bytes.h"
#include "sequential_reads.h"

namespace {

constexpr std::uint64_t kGateRow = 4096 / 256 * 66, kDownRow = 2048 / 256 * 84;
constexpr std::uint64_t kGate = 2048 * kGateRow, kDown = 4096 * kDownRow;
constexpr std::uint32_t kExperts = 48, kThreads = 8;
constexpr int kRounds = 9;

using keel_bench::drop_pages;
using keel_bench::sequential_seconds;

// A routed-expert tensor record of `experts` experts of `rows` rows.
keel_tensor expert_tensor(std::uint32_t type, std::uint64_t width, std::uint64_t rows, std::uint64_t row_bytes, std::uint64_t offset) {
    keel_tensor t{};
    t.n_dims = 3;
    t.dims[0] = width;
    t.dims[1] = rows;
    t.dims[2] = kExperts;
    t.type = type;
    t.offset = offset;
    t.n_elements = width * rows * kExperts;
    t.n_bytes = row_bytes * rows * kExperts;
    return t;
}

double pagein_seconds(const keel_model& model, const keel_weights& weights) {
    drop_pages(model.fd);
    keel_stream_pagein_job job{};
    const auto start = std::chrono::steady_clock::now();
    if (!keel_gpu_stream_pagein_start(&model, &weights, 0, 512, keel_stream_pagein_mode::pread, false, &job) ||
        !keel_gpu_stream_pagein_join(&job)) {
        return -1;
    }
    return benchsupport::secondsSince(start);
}

}  // namespace

int main() {
    fixtures::TempDir home;
    const std::filesystem::path path = home / "layer.bin";
    const std::uint64_t size = (2 * kGate + kDown) * kExperts;
    {
        std::vector<std::uint8_t> bytes(size);
        keel_bench::fillRandom(bytes.data(), bytes.size());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    keel_model model{};
    model.fd = ::open(path.c_str(), O_RDONLY);
    model.size = size;
    model.base = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, model.fd, 0));
    if (model.fd < 0 || model.base == MAP_FAILED) return 1;
    const keel_tensor gate = expert_tensor(KEEL_TYPE_IQ2_XXS, 4096, 2048, kGateRow, 0);
    const keel_tensor up = expert_tensor(KEEL_TYPE_IQ2_XXS, 4096, 2048, kGateRow, kGate * kExperts);
    const keel_tensor down = expert_tensor(KEEL_TYPE_Q2_K, 2048, 4096, kDownRow, 2 * kGate * kExperts);
    auto weights = std::make_unique<keel_weights>();
    weights->layers[0].ffn_gate_exps = &gate;
    weights->layers[0].ffn_up_exps = &up;
    weights->layers[0].ffn_down_exps = &down;

    base::Switches s = base::switches();
    s.keel_prefill_layer_pagein_threads = std::to_string(kThreads);
    base::ScopedSwitches scoped(s);
    std::vector<double> ratios, sequential, pagein;
    const double load_before = benchsupport::loadAverage();
    for (int r = 0; r < kRounds; ++r) {
        const double seq = sequential_seconds(model.fd, model.fd, size);
        const double job = pagein_seconds(model, *weights);
        if (seq <= 0 || job <= 0) return 1;
        sequential.push_back(seq);
        pagein.push_back(job);
        ratios.push_back(seq / job);
    }
    const double gib = 1073741824.0;
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("keel stream page-in: one layer of %u Flash-width experts (%.0f MiB), pages dropped before each read, %d rounds, "
                "load average %.1f then %.1f\n",
                kExperts, size / 1048576.0, kRounds, load_before, benchsupport::loadAverage());
    std::printf("  anchor: one thread, sequential 8 MiB preads: median %.3f s, %.2f GiB/s\n", benchsupport::median(sequential),
                size / gib / benchsupport::median(sequential));
    std::printf("  pread page-in job on %u threads: median %.3f s, %.2f GiB/s\n", kThreads, benchsupport::median(pagein),
                size / gib / benchsupport::median(pagein));
    std::printf("  ratio (anchor time / job time): median %.2fx over the rounds [%.2f-%.2f] (target >= 0.80x)\n",
                benchsupport::median(ratios), *low, *high);
    ::munmap(const_cast<std::uint8_t*>(model.base), size);
    ::close(model.fd);
    return 0;
}
