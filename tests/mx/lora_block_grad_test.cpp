// Gradients through a tiny FLUX.2-style block stack (fixtures/flux_blocks.h):
// adapters over frozen bf16 linear layers, query/key RMS norms, the
// interleaved pair rotation, joint attention, SwiGLU feed-forwards, a fused
// single-stream projection, parameter-free layer norms with modulation, and
// the bell-weighted loss. A fault that hides between operations (a wrong
// broadcast, a transposed view, a slice of a fused projection) shows up here
// against finite differences.
#include <gtest/gtest.h>

#include <random>

#include "fixtures/flux_blocks.h"
#include "mx/nn.h"
#include "mx/random.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;
namespace flux = fixtures::flux;

namespace lora_block_grad_test {

constexpr int kText = 3, kImage = 4, kBatch = 2;

// Adapters with both matrices non-zero and in float32 (so small changes
// show in the loss); norm scales away from one, so a rule that drops them
// shows.
std::vector<std::shared_ptr<fixtures::LoRALinear>> prepare(flux::Stack& s) {
    for (auto& [path, module] : s.leaf_modules())
        if (auto* n = dynamic_cast<nn::RMSNorm*>(module.get()))
            n->update(nn::unflatten({{"weight", random::uniform(array(0.5f), array(1.5f), n->parameter("weight").shape())}}));
    auto adapters = flux::inject_lora(s, 4, 2.0f);
    for (auto& a : adapters) {
        Shape sa = a->parameter("loraA").shape(), sb = a->parameter("loraB").shape();
        a->update(nn::unflatten({{"loraA", random::normal(sa, float32, 0.0f, 0.2f)},
                                 {"loraB", random::normal(sb, float32, 0.0f, 0.2f)}}));
    }
    return adapters;
}

// The stack's inputs, then the timestep σ [B] and the target.
std::vector<array> inputs(const flux::Geometry& g) {
    auto [cos, sin] = flux::rotary_tables(kText + kImage, g.head_dim);
    std::vector<array> in = {random::normal({kBatch, kImage, g.width}), random::normal({kBatch, kText, g.width}),
                             random::normal({kBatch, g.width}), cos, sin, array({0.2f, 0.9f}),
                             random::normal({kBatch, kImage, g.width})};
    eval(in);
    return in;
}

std::vector<array> loss_fn(nn::Module& m, const std::vector<array>& in) {
    return {flux::bell_loss(static_cast<flux::Stack&>(m)(in), in[6], in[5])};
}

double loss_value(flux::Stack& s, const std::vector<array>& in) { return values(loss_fn(s, in)[0])[0]; }

// The stack with adapters and its inputs.
class MxLoraBlockGrad : public ::testing::Test {
protected:
    MxLoraBlockGrad() : s((random::seed(31), g)), adapters(prepare(s)), in(inputs(g)) {}

    flux::Geometry g;
    flux::Stack s;
    std::vector<std::shared_ptr<fixtures::LoRALinear>> adapters;
    std::vector<array> in;
};

TEST_F(MxLoraBlockGrad, AdapterGradientsMatchFiniteDifferences) {
    auto [loss, grads] = nn::value_and_grad(loss_fn)(s, in);

    // Only adapter matrices have entries; block lists stay lists.
    auto flat = nn::flatten(grads);
    ASSERT_EQ(flat.size(), 2u * (12 * g.double_blocks + 2 * g.single_blocks));
    for (const auto& [path, a] : flat) EXPECT_TRUE(path.ends_with(".loraA") || path.ends_with(".loraB")) << path;
    ASSERT_TRUE(grads.map().at("transformerBlocks").is_list());
    EXPECT_EQ(grads.map().at("transformerBlocks").list().size(), 2u);
    EXPECT_TRUE(grads.map().at("singleTransformerBlocks").is_list());
    EXPECT_TRUE(grads.map().at("doubleStreamModulationImg").map().empty());
    EXPECT_NEAR(loss[0].item<float>(), loss_value(s, in), 1e-6);

    // A few entries of every matrix against central differences.
    std::mt19937 pick(5);
    const double eps = 1e-2;
    double scale = 0;
    for (const auto& [path, a] : flat) scale = std::max(scale, values(max(abs(a)))[0]);
    for (const auto& [path, gradient] : flat) {
        SCOPED_TRACE(path);
        array p;
        for (const auto& [k, v] : nn::flatten(s.parameters()))
            if (k == path) p = v;
        std::vector<double> pv = values(p), gv = values(gradient);
        for (int n = 0; n < 4; ++n) {
            std::size_t j = pick() % pv.size();
            auto at = [&](double delta) {
                std::vector<double> changed = pv;
                changed[j] += delta;
                s.update(nn::unflatten({{path, make(changed, p.shape(), float32)}}));
                double l = loss_value(s, in);
                s.update(nn::unflatten({{path, p}}));
                return l;
            };
            double fd = (at(eps) - at(-eps)) / (2 * eps);
            EXPECT_NEAR(gv[j], fd, 2e-3 * scale + 3e-2 * std::abs(fd)) << "entry " << j;
        }
    }
}

TEST_F(MxLoraBlockGrad, CheckpointedBlocksGiveTheSameGradients) {
    auto before = nn::flatten(s.parameters());
    auto plain = nn::flatten(nn::value_and_grad(loss_fn)(s, in).second);
    s.gradient_checkpointing = true;
    auto [loss, tree] = nn::value_and_grad(loss_fn)(s, in);
    auto kept = nn::flatten(tree);
    ASSERT_EQ(kept.size(), plain.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].first, plain[i].first);
        EXPECT_TRUE(allclose(kept[i].second, plain[i].second, 1e-5, 1e-7).item<bool>()) << kept[i].first;
    }
    // The blocks hold their own parameters again.
    auto after = nn::flatten(s.parameters());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].second.id(), before[i].second.id()) << after[i].first;
    EXPECT_NEAR(loss[0].item<float>(), loss_value(s, in), 1e-6);
}

TEST_F(MxLoraBlockGrad, AStoppedBasePredictionContributesNothing) {
    auto set_scales = [&](float scale) {
        for (auto& a : adapters) a->set_scale(scale);
    };
    // A preservation pass: the target is the model's own prediction with the
    // adapters turned down (not off, so a path through it would count), cut
    // from the gradient.
    auto preservation = [&](bool stopped) {
        return [&, stopped](nn::Module& m, const std::vector<array>& x) {
            set_scales(0.5f);
            array base = static_cast<flux::Stack&>(m)(x);
            set_scales(2.0f);
            if (stopped) base = stop_gradient(base);
            return std::vector<array>{flux::bell_loss(static_cast<flux::Stack&>(m)(x), base, x[5])};
        };
    };
    set_scales(0.5f);
    array base = s(in);
    eval(base);
    set_scales(2.0f);
    std::vector<array> with_constant = in;
    with_constant[6] = base;

    auto stopped = nn::flatten(nn::value_and_grad(preservation(true))(s, in).second);
    auto constant = nn::flatten(nn::value_and_grad(loss_fn)(s, with_constant).second);
    auto through = nn::flatten(nn::value_and_grad(preservation(false))(s, in).second);
    ASSERT_EQ(stopped.size(), constant.size());
    bool differs = false;
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        EXPECT_TRUE(allclose(stopped[i].second, constant[i].second, 1e-5, 1e-7).item<bool>()) << stopped[i].first;
        differs = differs || !allclose(through[i].second, constant[i].second, 1e-3, 1e-5).item<bool>();
    }
    EXPECT_TRUE(differs) << "without the cut the base prediction adds to the gradients";
}

}  // namespace lora_block_grad_test
