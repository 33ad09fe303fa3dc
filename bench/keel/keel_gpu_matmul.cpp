// The dense matrix-vector products at the Flash shapes that fit one binding
// (1,024 -> 32,768 and 4,096 -> 16,384), Q8_0 and Q4_K, over weights in
// host memory mapped as the model: each row times one product on the GPU
// (a command batch of `repeats` products, committed and waited for) in
// weight bytes per second, against a buffer copy of as many bytes, and for
// Q8_0 against keel's CPU product on 16 threads (keel has no dense Q4_K
// CPU product). Target on a discrete GPU: at least 70 % of the copy's
// rate. On a CPU device (lavapipe here) the copy is only a reference and
// the Q8_0 rows are reported against the CPU. Medians of rounds.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace {

constexpr int rounds = 7;
constexpr int repeats = 4;
constexpr std::int32_t cpu_threads = 16;

struct Shape {
    std::uint32_t type;  // GGUF type code
    std::uint64_t in, out;
    std::uint64_t bytes() const { return type == 8 ? in / 32 * 34 * out : in / 256 * 144 * out; }
};

// Random blocks with small finite scales: Q8_0 d = 2^-7 (and Q4_K d, dmin alike).
void fill(std::uint8_t* p, const Shape& s) {
    std::mt19937 random(static_cast<unsigned>(s.in + s.out));
    for (std::uint64_t i = 0; i < s.bytes(); ++i) p[i] = static_cast<std::uint8_t>(random());
    const std::uint16_t d = 0x2000;
    const std::uint64_t block = s.type == 8 ? 34 : 144;
    for (std::uint64_t b = 0; b + block <= s.bytes(); b += block) {
        std::memcpy(p + b, &d, 2);
        if (s.type != 8) std::memcpy(p + b + 2, &d, 2);
    }
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    keel_threads_set_option(cpu_threads);
    keel_threads_init();
    const Shape shapes[] = {{8, 1024, 32768}, {8, 4096, 16384}, {12, 1024, 32768}, {12, 4096, 16384}};
    std::vector<std::uint64_t> offsets;
    std::uint64_t total = 0;
    for (const Shape& s : shapes) {
        offsets.push_back(total);
        total += (s.bytes() + 4095) / 4096 * 4096;
    }
    void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 1;
    auto* bytes = static_cast<std::uint8_t*>(map);
    for (std::size_t i = 0; i < std::size(shapes); ++i) fill(bytes + offsets[i], shapes[i]);
    if (keel_gpu_set_model_map_range(map, total, 0, total, shapes[1].bytes()) == 0) return 1;
    keel_model model{};
    model.fd = -1;
    model.base = bytes;
    model.size = total;

    std::vector<float> host_x(4096), host_out(32768);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : host_x) v = normal(random);
    keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * 4096);
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4 * 32768);
    keel_gpu_tensor copy_src = keel_gpu_tensor_alloc(shapes[1].bytes());
    keel_gpu_tensor copy_dst = keel_gpu_tensor_alloc(shapes[1].bytes());
    if (x == nullptr || out == nullptr || copy_src == nullptr || copy_dst == nullptr || keel_gpu_tensor_write(x, 0, host_x.data(), 4 * 4096) == 0) {
        return 1;
    }

    const bool discrete = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::printf("keel_gpu_matmul: %s, median of %d rounds, %d products a batch, CPU on %d threads\n", keel_gpu_device()->name.c_str(), rounds,
                repeats, cpu_threads);
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        const Shape& s = shapes[i];
        const double op = keelbench::gpu_seconds(rounds, repeats, [&](gpu::CommandBuffer&) {
            return keel_gpu_matmul_quant_tensor(out, map, total, offsets[i], s.type, s.in, s.out, x, 1) != 0;
        });
        const double copy = keelbench::gpu_seconds(rounds, repeats, [&](gpu::CommandBuffer& cb) {
            cb.copy(copy_src->buffer, copy_src->offset, copy_dst->buffer, copy_dst->offset, s.bytes());
            return true;
        });
        if (op < 0 || copy < 0) return 1;
        const double gib = static_cast<double>(s.bytes()) / (1 << 30);
        const std::string name = std::string(s.type == 8 ? "Q8_0" : "Q4_K") + " " + std::to_string(s.in) + " -> " + std::to_string(s.out);
        std::printf("  %-22s %8.3f ms %7.2f GiB/s | copy %8.3f ms, the row at %5.1f %% of its rate", name.c_str(), op * 1e3, gib / op,
                    copy * 1e3, 100 * copy / op);
        if (s.type == 8) {
            keel_tensor t{};
            t.type = KEEL_TYPE_Q8_0;
            t.n_dims = 2;
            t.dims[0] = s.in;
            t.dims[1] = s.out;
            t.offset = offsets[i];
            const double cpu = keelbench::cpu_seconds(rounds, [&] { matvec_q8_0(host_out.data(), &model, &t, host_x.data()); });
            std::printf(" | CPU %8.3f ms, the row at %5.2fx its speed\n", cpu * 1e3, cpu / op);
        } else {
            std::printf(" | CPU: no dense Q4_K product\n");
        }
    }
    std::printf(discrete ? "  target: at least 70 %% of the copy's rate\n"
                         : "  a CPU device: the copy is a reference, the Q8_0 rows compare with the CPU product\n");
    for (keel_gpu_tensor t : {x, out, copy_src, copy_dst}) keel_gpu_tensor_free(t);
    keel_gpu_cleanup();
    keel_threads_shutdown();
    ::munmap(map, total);
    return 0;
}
