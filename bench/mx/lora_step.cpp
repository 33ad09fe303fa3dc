// One LoRA training step: rank-16 adapters on every adaptable position of two
// double- and two single-stream blocks at klein-4B width (D 3072, 24 heads of
// 128, feed-forward 9216) over frozen bf16 weights, 1,024 image and 512 text
// tokens, bell-weighted loss (fixtures/flux_blocks.h). The figure is the
// backward pass against the forward pass of the same step (best of several
// steps each). Target: at most 3x; with gradient checkpointing the backward
// pass also recomputes the forward. Peak memory is that of the whole step
// above the weights and inputs.
//
//   bench_lora_step [steps]   (default 3, after one warm-up step)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures/flux_blocks.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/random.h"

namespace {

namespace flux = fixtures::flux;
using mx::array;
using clock = std::chrono::steady_clock;

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<array> loss_fn(mx::nn::Module& m, const std::vector<array>& in) {
    return {flux::bell_loss(static_cast<flux::Stack&>(m)(in), in[6], in[5])};
}

std::vector<array> leaves(const mx::nn::Tree& t) {
    std::vector<array> out;
    for (auto& [k, a] : mx::nn::flatten(t)) out.push_back(a);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    const flux::Geometry g{3072, 24, 128, 9216, 2, 2, mx::bfloat16};
    const int image = 1024, text = 512;
    mx::random::seed(1);
    flux::Stack stack(g);
    auto adapters = flux::inject_lora(stack, 16, 1.0f);
    mx::eval(leaves(stack.parameters()));
    auto [cos, sin] = flux::rotary_tables(text + image, g.head_dim);
    std::vector<array> in = {mx::astype(mx::random::normal({1, image, g.width}), mx::bfloat16),
                             mx::astype(mx::random::normal({1, text, g.width}), mx::bfloat16),
                             mx::astype(mx::random::normal({1, g.width}), mx::bfloat16),
                             cos,
                             sin,
                             array({0.4f}),
                             mx::astype(mx::random::normal({1, image, g.width}), mx::bfloat16)};
    mx::eval(in);
    std::printf("%zu adapters of rank 16, %zu MB of weights\n", adapters.size(), mx::get_active_memory() >> 20);

    auto value_and_grad = mx::nn::value_and_grad(loss_fn);
    for (bool checkpointing : {false, true}) {
        stack.gradient_checkpointing = checkpointing;
        // Within one step: the loss is evaluated first (the forward pass),
        // then the gradients (the backward pass, with the building of both
        // graphs); the two run back to back, so the machine's load changes
        // little between them. Round -1 warms the buffer cache up.
        double forward = 1e30, backward = 1e30;
        std::size_t peak = 0;
        for (int r = -1; r < reps; ++r) {
            std::size_t base = mx::get_active_memory();
            mx::reset_peak_memory();
            auto t0 = clock::now();
            auto [loss, grads] = value_and_grad(stack, in);
            auto t1 = clock::now();
            mx::eval(loss);
            auto t2 = clock::now();
            mx::eval(leaves(grads));
            auto t3 = clock::now();
            peak = mx::get_peak_memory() - base;
            if (r < 0) continue;
            forward = std::min(forward, seconds(t2 - t1));
            backward = std::min(backward, seconds(t3 - t2) + seconds(t1 - t0));
        }
        std::printf("%s checkpointing: forward %.2f s, backward %.2f s: %.2fx the forward (target <= 3x); "
                    "peak memory of the step %.2f GB\n",
                    checkpointing ? "with" : "without", forward, backward, backward / forward, peak / 1e9);
    }
    return 0;
}
