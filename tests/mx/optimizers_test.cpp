// AdamW against its formula, its visiting rules and state, and training that
// learns: an adapter fitted to a linear map, eager and compiled.
#include "mx/optimizers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/lora_linear.h"
#include "mx/compile.h"
#include "mx/random.h"
#include "mx/transforms.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace optimizers_test {

// The type t applies to a and b alone. The norm in layers is built without it and stays float32,
// which gives a model of mixed types when t is bfloat16.
struct Params : nn::Module {
    explicit Params(Dtype t = float32) {
        register_parameter("a", astype(array({0.5f, -1.0f, 2.0f}), t));
        register_parameter("b", astype(array({1.0f, 1.0f}), t));
        register_list("layers", {std::make_shared<nn::RMSNorm>(2)});
    }
};

// Counts the per-array steps.
struct Counting : optimizers::AdamW {
    using AdamW::AdamW;
    int calls = 0;
    // Counts and then hands over to the base step, so the results are those of plain AdamW. It
    // relies on update calling this virtual method once per array.
    std::pair<array, State> apply_single(const array& g, const array& p, const State& s) override {
        ++calls;
        return AdamW::apply_single(g, p, s);
    }
};

TEST(MxAdamW, StepsFollowTheFormulaWithoutBiasCorrection) {
    const float lr = 0.1f, b1 = 0.9f, b2 = 0.999f, eps = 1e-8f, wd = 0.05f;
    Params m;
    optimizers::AdamW opt(lr, {b1, b2}, eps, wd);
    // The expected values are kept in double, with both moments starting at zero and carried over
    // the three steps.
    std::vector<double> p = {0.5, -1.0, 2.0}, mv(3, 0.0), vv(3, 0.0);
    const std::vector<std::vector<double>> grads = {{0.3, -0.2, 1e-3}, {-0.1, 0.4, 2.0}, {0.3, 0.3, 0.3}};
    for (const auto& g : grads) {
        opt.update(m, nn::unflatten({{"a", make(g, {3}, float32)}}));
        for (int i = 0; i < 3; ++i) {
            // The decay scales the parameter directly and does not enter the moments. In the first
            // step 0.5 becomes 0.5 × 0.995 = 0.4975; then m = 0.03 and √v ≈ 0.00949 move it by
            // about -0.316, to 0.181.
            double decayed = p[i] * (1 - double(lr) * wd);  // decay before the step
            mv[i] = b1 * mv[i] + (1 - b1) * g[i];
            vv[i] = b2 * vv[i] + (1 - b2) * g[i] * g[i];
            p[i] = decayed - lr * mv[i] / (std::sqrt(vv[i]) + eps);
        }
        auto got = values(m.parameter("a"));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], p[i], 2e-6) << i;
    }
    // The first move is lr (1 − β1) g / (√((1 − β2) g²) + eps): about
    // 3.16·lr·sign(g), not lr·sign(g) as with bias correction.
    Params fresh;
    // Weight decay is zero here, so the difference from the start is the gradient step alone: 0.1
    // × 0.1 / √0.001, about 0.316, against the sign of the gradient.
    optimizers::AdamW plain(lr, {b1, b2}, eps, 0.0f);
    plain.update(fresh, nn::unflatten({{"a", array({0.3f, -0.2f, 1e-3f})}}));
    auto moved = values(subtract(fresh.parameter("a"), array({0.5f, -1.0f, 2.0f})));
    EXPECT_NEAR(moved[0], -lr * (1 - b1) / std::sqrt(1 - b2), 1e-5);
    EXPECT_NEAR(moved[1], lr * (1 - b1) / std::sqrt(1 - b2), 1e-5);
}

TEST(MxAdamW, VisitsOnlyParametersWithAGradientOncePerUpdate) {
    Params m(bfloat16);
    Counting opt(0.01f);
    array b = m.parameter("b");
    // The tree leaves out b, so two arrays have gradients and each update should add two to the
    // count.
    nn::Tree g = nn::unflatten({{"a", astype(array({1.0f, 2.0f, 3.0f}), bfloat16)},
                                {"layers.0.weight", astype(array({1.0f, -1.0f}), bfloat16)}});
    opt.update(m, g);
    EXPECT_EQ(opt.calls, 2);
    opt.update(m, g);
    EXPECT_EQ(opt.calls, 4);
    EXPECT_EQ(m.parameter("b").id(), b.id()) << "a parameter without gradient is untouched";
    ASSERT_EQ(opt.state().size(), 2u);
    EXPECT_FALSE(opt.state().count("b"));
    // bf16 parameters and their moments stay bf16.
    EXPECT_EQ(m.parameter("a").dtype(), bfloat16);
    // The gradient for this weight is bfloat16, yet the float32 parameter keeps its type.
    EXPECT_EQ(m.child_list("layers")[0]->parameter("weight").dtype(), float32) << "its own type";
    auto arrays = opt.state_arrays();
    // Two parameters with two moments each, listed path by path with m before v. The ids show that
    // these are the arrays held in the state and not copies.
    ASSERT_EQ(arrays.size(), 4u);
    EXPECT_EQ(arrays[0].dtype(), bfloat16);
    EXPECT_EQ(arrays[0].id(), opt.state().at("a").m.id());
    EXPECT_EQ(arrays[1].id(), opt.state().at("a").v.id());
    EXPECT_EQ(arrays[2].id(), opt.state().at("layers.0.weight").m.id());
    // A gradient whose path matches no parameter is refused, not skipped.
    EXPECT_THROW(opt.update(m, nn::unflatten({{"c", array(1.0f)}})), std::invalid_argument);
}

// x ↦ x W0ᵀ with an adapter of rank 4, fitted to x ↦ x (W0 + ΔW)ᵀ, ΔW of
// rank 4.
struct Fit {
    // The member order matters, as make_fit fills this struct by position. The holder must be a
    // Holder, because mse casts it back to that type.
    nn::Module& model() { return *holder; }
    std::shared_ptr<nn::Module> holder;
    array x, y;
};

// Wraps the layer in a parent so that the adapter can take its place under the name proj.
struct Holder : nn::Module {
    Holder() { register_child("proj", std::make_shared<nn::Linear>(32, 32, false)); }
    array operator()(const array& x) const { return child_as<nn::Linear>("proj")(x); }
};

// The fixed seed gives each call the same weights, adapter start and data. The comparison of eager
// and compiled runs depends on that.
Fit make_fit() {
    random::seed(21);
    auto h = std::make_shared<Holder>();
    // The plain weight is read before the adapter is injected, since the target y is built from
    // it.
    array w0 = h->child_as<nn::Linear>("proj").weight();
    // A (32, 4) times a (4, 32) matrix has rank at most 4, matching the rank passed to inject.
    array delta = matmul(random::normal({32, 4}, float32, 0.0f, 0.3f), random::normal({4, 32}, float32, 0.0f, 0.3f));
    array x = random::normal({64, 32});
    array y = matmul(x, transpose(add(w0, delta)));
    fixtures::LoRALinear::inject(*h, "proj", 4, 1.0f);
    // Freezing comes after the injection so that it covers the adapter too, and before unfreeze,
    // which it would otherwise undo. What remains trainable is loraA and loraB.
    h->freeze();
    h->child("proj")->unfreeze(false, {"loraA", "loraB"});
    eval({x, y});
    return {h, x, y};
}

// Takes the input in in[0] and the target in in[1], and returns the loss as the single output.
std::vector<array> mse(nn::Module& m, const std::vector<array>& in) {
    return {mean(square(subtract(static_cast<Holder&>(m)(in[0]), in[1])))};
}

TEST(MxAdamW, AnAdapterLearnsALowRankMap) {
    Fit fit = make_fit();
    optimizers::AdamW opt(0.02f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    auto vg = nn::value_and_grad(mse);
    float first = 0, last = 0;
    for (int step = 0; step < 200; ++step) {
        auto [loss, grads] = vg(fit.model(), {fit.x, fit.y});
        eval(nn::flatten(grads)[0].second);
        last = loss[0].item<float>();
        if (step == 0) first = last;
        opt.update(fit.model(), grads);
        // Evaluates the updated parameters in every step, so the next one starts from computed
        // arrays and not from a graph that grows over 200 steps.
        std::vector<array> params;
        for (auto& [k, p] : nn::flatten(fit.model().trainable_parameters())) params.push_back(p);
        eval(params);
    }
    // The loss must fall to less than a hundredth of its first value. A NaN fails as well, because
    // the comparison is then false.
    EXPECT_LT(last * 100, first) << first << " -> " << last;
}

TEST(MxAdamW, CompiledStepsLeaveTheSameParametersAsEagerOnes) {
    auto run = [](bool compiled) {
        Fit fit = make_fit();
        optimizers::AdamW opt(0.02f, {0.9f, 0.999f}, 1e-8f, 0.01f);
        auto vg = nn::value_and_grad(mse);
        // The compiled step updates inside the function and returns the loss;
        // the eager one evaluates the gradients before the update.
        Closure step = compile([&](const std::vector<array>& in) {
            // The parameters and the optimizer's moments are reached through captured references
            // and are not among the inputs or outputs. Compiled calls must still read and write
            // them afresh each time.
            auto [loss, grads] = vg(fit.model(), in);
            opt.update(fit.model(), grads);
            return loss;
        });
        for (int i = 0; i < 10; ++i) {
            if (compiled) {
                step({fit.x, fit.y})[0].item<float>();
            } else {
                auto [loss, grads] = vg(fit.model(), {fit.x, fit.y});
                std::vector<array> g;
                for (auto& [k, a] : nn::flatten(grads)) g.push_back(a);
                eval(g);
                opt.update(fit.model(), grads);
            }
            std::vector<array> params;
            for (auto& [k, p] : nn::flatten(fit.model().trainable_parameters())) params.push_back(p);
            eval(params);
        }
        std::vector<std::vector<double>> out;
        for (auto& [k, p] : nn::flatten(fit.model().trainable_parameters())) out.push_back(values(p));
        return out;
    };
    auto eager = run(false), compiled = run(true);
    ASSERT_EQ(eager.size(), 2u);
    // The values must agree exactly, with no tolerance.
    EXPECT_EQ(eager, compiled);
    // Index 1 is loraB, which sorts after loraA. This rules out two runs that agree merely because
    // neither changed it from zero.
    EXPECT_NE(eager[1], std::vector<double>(eager[1].size(), 0.0)) << "loraB has moved";
}

}  // namespace optimizers_test
