#pragma once
// A decode step's weight products alone, for the benches that split a step
// into its products and the rest: `rows` bfloat16 activation rows (one for
// a single sequence, one per sequence for a batched step) against every
// 4-bit weight of a llama shape, q/k/v and gate/up stacked as the loader
// stacks them, all in one evaluation as a step runs them (one pool job
// each).
#include <algorithm>
#include <string>
#include <vector>

#include "bench_model.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "random_weights.h"
#include "../mx/timing.h"

namespace bench {

class Products {
public:
    explicit Products(const LlamaShape& s, int rows = 1) : shape_(s) {
        weight_map::WeightMap map = llamaWeights(s);
        const auto take = [&](const std::vector<std::string>& names) {
            std::vector<mx::array> parts[3];
            for (const std::string& name : names)
                for (int i = 0; i < 3; ++i) parts[i].push_back(map.map.at(name + kFields[i]));
            Weight w{mx::concatenate(parts[0], 0), mx::concatenate(parts[1], 0), mx::concatenate(parts[2], 0)};
            mx::eval({w.codes, w.scales, w.biases});
            for (const std::string& name : names)
                for (const char* field : kFields) map.map.erase(name + field);
            bytes_ += static_cast<double>(w.codes.nbytes() + w.scales.nbytes() + w.biases.nbytes());
            row_multiply_adds_ += static_cast<double>(w.codes.shape(0)) * w.codes.shape(1) * 8;
            weights_.push_back(std::move(w));
        };
        for (int i = 0; i < s.layers; ++i) {
            const std::string p = "model.layers." + std::to_string(i) + ".";
            take({p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"});
            take({p + "self_attn.o_proj"});
            take({p + "mlp.gate_proj", p + "mlp.up_proj"});
            take({p + "mlp.down_proj"});
        }
        take({"lm_head"});
        setRows(rows);
    }

    // The activation rows of every product from now on.
    void setRows(int rows) {
        hidden_ = mx::multiply(mx::ones({rows, shape_.hidden}, mx::bfloat16), mx::array(0.01f, mx::bfloat16));
        inner_ = mx::multiply(mx::ones({rows, shape_.intermediate}, mx::bfloat16), mx::array(0.01f, mx::bfloat16));
        mx::eval({hidden_, inner_});
    }

    // Bytes of the weights, and the multiply-adds of every product.
    double bytes() const { return bytes_; }
    double multiplyAdds() const { return row_multiply_adds_ * hidden_.shape(0); }

    // Seconds of the best of `passes` passes over every product.
    double seconds(int passes = 3) {
        double best = 1e30;
        for (int p = 0; p < passes; ++p) {
            std::vector<mx::array> out = products();
            const auto t = clock_type::now();
            mx::eval(out);
            best = std::min(best, secondsSince(t));
        }
        return best;
    }

    // Processor seconds of the calling thread in the best of `passes`
    // passes on that thread alone: the kernels' own rate, which other work
    // on the machine slows only through the memory it shares (the time it
    // holds the core is not counted).
    double oneThreadSeconds(int passes = 2) {
        const int threads = mx::cpu::thread_count();
        mx::cpu::set_thread_count(1);
        double best = 1e30;
        for (int p = 0; p < passes; ++p) {
            std::vector<mx::array> out = products();
            const double t = threadSeconds();
            mx::eval(out);
            best = std::min(best, threadSeconds() - t);
        }
        mx::cpu::set_thread_count(threads);
        return best;
    }

private:
    std::vector<mx::array> products() const {
        std::vector<mx::array> out;
        for (const Weight& w : weights_) {
            const mx::array& x = w.codes.shape(1) * 8 == hidden_.shape(1) ? hidden_ : inner_;
            out.push_back(mx::quantized_matmul(x, w.codes, w.scales, w.biases, true, kGroup, 4));
        }
        return out;
    }

    struct Weight {
        mx::array codes, scales, biases;
    };
    static constexpr const char* kFields[3] = {".weight", ".scales", ".biases"};
    LlamaShape shape_;
    std::vector<Weight> weights_;
    mx::array hidden_, inner_;
    double bytes_ = 0, row_multiply_adds_ = 0;
};

}  // namespace bench
