// One LoRA training step: rank-16 adapters on every adaptable position of two
// double- and two single-stream blocks at klein-4B width (D 3072, 24 heads of
// 128, feed-forward 9216) over frozen bf16 weights, 1,024 image and 512 text
// tokens, bell-weighted loss (fixtures/flux_blocks.h). The figure is the
// backward pass against the forward pass of the same run: backward time =
// (value and gradients, evaluated) − (loss alone, evaluated). Target: at most
// 3x; with gradient checkpointing the backward pass also recomputes the
// forward. Peak memory is that of the whole step above the weights.
//
//   bench_lora_step [repetitions]   (default 3, best of each)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures/flux_blocks.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/random.h"
#include "timing.h"

namespace {

namespace flux = fixtures::flux;
using mx::array;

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
        // Forward and step alternate, so a change in the machine's load
        // reaches both figures alike; round -1 warms the buffer cache up.
        double forward = 1e30, step = 1e30;
        std::size_t peak = 0;
        for (int r = -1; r < reps; ++r) {
            double f = bench::best_seconds(1, [&] { mx::eval(loss_fn(stack, in)); });
            std::size_t base = mx::get_active_memory();
            mx::reset_peak_memory();
            double s = bench::best_seconds(1, [&] {
                auto [loss, grads] = value_and_grad(stack, in);
                std::vector<array> all = leaves(grads);
                all.push_back(loss[0]);
                mx::eval(all);
            });
            peak = mx::get_peak_memory() - base;
            if (r >= 0) forward = std::min(forward, f), step = std::min(step, s);
        }
        double backward = step - forward;
        std::printf("%s checkpointing: forward %.2f s, backward %.2f s: %.2fx the forward (target <= 3x); "
                    "peak memory of the step %.2f GB\n",
                    checkpointing ? "with" : "without", forward, backward, backward / forward, peak / 1e9);
    }
    return 0;
}
