// One DeepSeek-V4 feed-forward sub-layer of a decode step (hidden 1,024, 4
// hyper-connection streams, 32 experts of width 512, 4 per token, 4-bit):
// pre-mixing with its Sinkhorn weights (one kernel), the RMS norm, the
// experts and post-mixing, against the anchor of the experts alone in the
// same run. The ratio is what the mixing around the experts costs.
//
//   bench_ffn_sublayer [steps]   (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_model.h"
#include "deepseek_v4/experts.h"
#include "deepseek_v4/hyper_connections.h"
#include "fixtures/dsv4_model.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) { bench::Dsv4BenchModel::fail("bench_ffn_sublayer", what); }

double millisSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

fixtures::Dsv4ModelShape benchShape() {
    fixtures::Dsv4ModelShape s;
    s.hidden = 1024;
    s.layers = 1;
    s.ratios = {0};
    s.hash_layers = 0;
    s.experts = 32;
    s.top_k = 4;
    s.moe_width = 512;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 200;
    bench::Dsv4BenchModel bound("bench_ffn_sublayer", benchShape());
    const deepseek_v4::Dsv4Model& m = *bound.model;
    const deepseek_v4::Dsv4LayerHost& host = m.layer_hosts[0];
    mx::random::seed(1);
    const mx::array streams = mx::random::normal({4, 1024});
    const std::vector<std::uint32_t> ids = {42};
    auto sublayer = [&] {
        auto pre = deepseek_v4::hcPreGpu(m.hc, streams, host.hc_ffn_rows, host.hc_ffn_scale, host.hc_ffn_base);
        if (!pre) die("pre-mixing failed");
        const mx::array normed = mx::fast::rms_norm(pre->collapsed, host.ffn_norm_f32, m.hc.rms_eps);
        auto f = deepseek_v4::moeGpuImpl(m, 0, normed, ids);
        if (!f) die("the experts failed");
        auto next = deepseek_v4::hcPostGpu(streams, *f, *pre);
        if (!next) die("post-mixing failed");
        next->eval();
    };
    const mx::array x = mx::fast::rms_norm(mx::random::normal({1, 1024}), host.ffn_norm_f32, m.hc.rms_eps);
    auto experts = [&] {
        auto f = deepseek_v4::moeGpuImpl(m, 0, x, ids);
        if (!f) die("the experts failed");
        f->eval();
    };
    for (int i = 0; i < 10; ++i) {
        sublayer();
        experts();
    }
    const auto a = clock_type::now();
    for (int i = 0; i < steps; ++i) experts();
    const double anchor = millisSince(a) / steps;
    const auto b = clock_type::now();
    for (int i = 0; i < steps; ++i) sublayer();
    const double figure = millisSince(b) / steps;
    std::printf("ffn sub-layer decode step: %.3f ms; anchor, the experts alone: %.3f ms; ratio %.2f\n", figure,
                anchor, figure / anchor);
    return 0;
}
