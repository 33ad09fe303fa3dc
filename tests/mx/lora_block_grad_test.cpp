// Gradients through a tiny FLUX.2-style double-stream block stack: adapters
// over frozen bf16 linear layers, query/key RMS norms, the interleaved pair
// rotation, joint attention, SwiGLU feed-forwards, parameter-free layer
// norms with modulation, and the bell-weighted loss. A fault that hides
// between operations (a wrong broadcast, a transposed view, a slice of a
// fused projection) shows up here against finite differences.
#include <gtest/gtest.h>

#include <cmath>

#include "lora_linear.h"
#include "mx/fast.h"
#include "mx/nn.h"
#include "mx/random.h"
#include "mx/transforms.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace {

constexpr int kWidth = 64, kHeads = 2, kHeadDim = 32, kInner = 128, kText = 3, kImage = 4, kBatch = 2;

std::shared_ptr<nn::Linear> bf16_linear(int in, int out) {
    nn::Linear f32(in, out, false);
    return std::make_shared<nn::Linear>(astype(f32.weight(), bfloat16));
}

array silu(const array& x) { return multiply(x, sigmoid(x)); }

// (x0, x1) → (−x1, x0) on adjacent feature pairs of [B, H, S, D].
array rotate_half(const array& x) {
    Shape s = x.shape();
    auto pairs = split(reshape(x, {s[0], s[1], s[2], s[3] / 2, 2}), 2, -1);
    return reshape(stack({negative(squeeze(pairs[1], -1)), squeeze(pairs[0], -1)}, -1), s);
}

array rotate(const array& x, const array& cos, const array& sin) {
    return add(multiply(x, cos), multiply(rotate_half(x), sin));
}

array heads(const array& x) { return transpose(reshape(x, {x.shape(0), x.shape(1), kHeads, kHeadDim}), {0, 2, 1, 3}); }
array unheads(const array& x) {
    return reshape(transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), kHeads * kHeadDim});
}

array modulate(const array& x, const array& shift, const array& scale) {
    return add(multiply(x, add(expand_dims(scale, 1), 1.0f)), expand_dims(shift, 1));
}

array norm(const array& x) { return fast::layer_norm(x, std::nullopt, std::nullopt, 1e-6f); }

struct Attention : nn::Module {
    Attention() {
        for (const char* k : {"toQ", "toK", "toV", "addQProj", "addKProj", "addVProj", "toOut", "toAddOut"})
            register_child(k, bf16_linear(kWidth, kWidth));
        for (const char* k : {"normQ", "normK", "normAddedQ", "normAddedK"})
            register_child(k, std::make_shared<nn::RMSNorm>(kHeadDim, 1e-6f));
    }
    array lin(const char* k, const array& x) const { return child_as<nn::Linear>(k)(x); }
    array rms(const char* k, const array& x) const { return child_as<nn::RMSNorm>(k)(x); }

    // (image output, text output); rotary tables [St + Si, D], text rows first.
    std::pair<array, array> operator()(const array& x, const array& c, const array& cos, const array& sin) const {
        int st = c.shape(1);
        auto cs = split(cos, Shape{st}, 0), sn = split(sin, Shape{st}, 0);
        array q = rotate(rms("normQ", heads(lin("toQ", x))), cs[1], sn[1]);
        array k = rotate(rms("normK", heads(lin("toK", x))), cs[1], sn[1]);
        array qc = rotate(rms("normAddedQ", heads(lin("addQProj", c))), cs[0], sn[0]);
        array kc = rotate(rms("normAddedK", heads(lin("addKProj", c))), cs[0], sn[0]);
        array v = heads(lin("toV", x)), vc = heads(lin("addVProj", c));
        array o = fast::scaled_dot_product_attention(concatenate({qc, q}, 2), concatenate({kc, k}, 2),
                                                     concatenate({vc, v}, 2), 1.0f / std::sqrt(float(kHeadDim)));
        auto parts = split(o, Shape{st}, 2);
        return {lin("toOut", unheads(parts[1])), lin("toAddOut", unheads(parts[0]))};
    }
};

struct SwiGLU : nn::Module {
    SwiGLU() { register_child("proj", bf16_linear(kWidth, 2 * kInner)); }
    array operator()(const array& x) const {
        auto h = split(child_as<nn::Linear>("proj")(x), 2, -1);
        return multiply(silu(h[0]), h[1]);
    }
};

struct FeedForward : nn::Module {
    FeedForward() {
        register_child("activation", std::make_shared<SwiGLU>());
        register_child("linearOut", bf16_linear(kInner, kWidth));
    }
    array operator()(const array& x) const {
        return child_as<nn::Linear>("linearOut")(child_as<SwiGLU>("activation")(x));
    }
};

// Shift, scale and gate of two sets, each [B, D].
using Mod = std::vector<array>;

struct DoubleBlock : nn::Module {
    DoubleBlock() {
        register_child("attn", std::make_shared<Attention>());
        register_child("ff", std::make_shared<FeedForward>());
        register_child("ffContext", std::make_shared<FeedForward>());
    }
    std::pair<array, array> operator()(array x, array c, const Mod& im, const Mod& tm, const array& cos,
                                       const array& sin) const {
        auto [ax, ac] = child_as<Attention>("attn")(modulate(norm(x), im[0], im[1]), modulate(norm(c), tm[0], tm[1]),
                                                    cos, sin);
        x = add(x, multiply(ax, expand_dims(im[2], 1)));
        c = add(c, multiply(ac, expand_dims(tm[2], 1)));
        x = add(x, multiply(child_as<FeedForward>("ff")(modulate(norm(x), im[3], im[4])), expand_dims(im[5], 1)));
        c = add(c, multiply(child_as<FeedForward>("ffContext")(modulate(norm(c), tm[3], tm[4])), expand_dims(tm[5], 1)));
        return {c, x};
    }
};

struct Transformer : nn::Module {
    Transformer() {
        register_list("transformerBlocks", {std::make_shared<DoubleBlock>(), std::make_shared<DoubleBlock>()});
        register_child("modImg", bf16_linear(kWidth, 6 * kWidth));
        register_child("modTxt", bf16_linear(kWidth, 6 * kWidth));
    }
    // Inputs: image tokens, text tokens, temb, cos, sin.
    array operator()(const std::vector<array>& in) const {
        array x = in[0], c = in[1];
        Mod im = split(child_as<nn::Linear>("modImg")(silu(in[2])), 6, -1);
        Mod tm = split(child_as<nn::Linear>("modTxt")(silu(in[2])), 6, -1);
        for (const auto& b : child_list("transformerBlocks"))
            std::tie(c, x) = static_cast<const DoubleBlock&>(*b)(x, c, im, tm, in[3], in[4]);
        return x;
    }
};

const char* kAdapted[] = {"toQ", "toK", "toV", "addQProj", "addKProj", "addVProj", "toOut", "toAddOut"};

// Adapters (float32 matrices, both non-zero) on the twelve positions of
// every block; only they are trainable.
std::vector<std::shared_ptr<LoRALinear>> inject(Transformer& t) {
    std::vector<std::shared_ptr<LoRALinear>> out;
    for (const auto& b : t.child_list("transformerBlocks")) {
        auto& attn = *b->child("attn");
        for (const char* k : kAdapted) out.push_back(LoRALinear::inject(attn, k, 4, 2.0f));
        for (const char* ff : {"ff", "ffContext"}) {
            out.push_back(LoRALinear::inject(*b->child(ff)->child("activation"), "proj", 4, 2.0f));
            out.push_back(LoRALinear::inject(*b->child(ff), "linearOut", 4, 2.0f));
        }
    }
    // Norm scales away from one, so a rule that drops them shows.
    for (auto& [path, module] : t.leaf_modules())
        if (auto* n = dynamic_cast<nn::RMSNorm*>(module.get()))
            n->update(nn::unflatten({{"weight", random::uniform(array(0.5f), array(1.5f), {kHeadDim})}}));
    t.freeze();
    for (auto& a : out) {
        Shape sa = a->parameter("loraA").shape(), sb = a->parameter("loraB").shape();
        a->update(nn::unflatten({{"loraA", random::normal(sa, float32, 0.0f, 0.2f)},
                                 {"loraB", random::normal(sb, float32, 0.0f, 0.2f)}}));
        a->unfreeze(false, {"loraA", "loraB"});
    }
    return out;
}

// Inputs of the model plus the timestep σ [B] and the target.
std::vector<array> inputs() {
    array angles = random::uniform({kText + kImage, kHeadDim / 2}, float32);
    array cos = repeat(mx::cos(multiply(angles, 3.0f)), 2, 1), sin = repeat(mx::sin(multiply(angles, 3.0f)), 2, 1);
    std::vector<array> in = {random::normal({kBatch, kImage, kWidth}), random::normal({kBatch, kText, kWidth}),
                             random::normal({kBatch, kWidth}), cos, sin, array({0.2f, 0.9f}),
                             random::normal({kBatch, kImage, kWidth})};
    eval(in);
    return in;
}

// Σ w_b (p − target)² / (Σ w · S · F) with w = exp(−2 ((1000 σ − 500) / 1000)²).
array bell_loss(const array& p, const array& target, const array& sigma) {
    array z = divide(subtract(multiply(sigma, 1000.0f), 500.0f), 1000.0f);
    array w = exp(multiply(square(z), -2.0f));
    array d = square(subtract(p, target));
    return divide(sum(multiply(reshape(w, {kBatch, 1, 1}), d)),
                  multiply(sum(w), static_cast<float>(p.shape(1) * p.shape(2))));
}

std::vector<array> loss_fn(nn::Module& m, const std::vector<array>& in) {
    return {bell_loss(static_cast<Transformer&>(m)(in), in[6], in[5])};
}

double loss_value(Transformer& t, const std::vector<array>& in) { return values(loss_fn(t, in)[0])[0]; }

}  // namespace

TEST(MxLoraBlockGrad, AdapterGradientsMatchFiniteDifferences) {
    random::seed(31);
    Transformer t;
    auto adapters = inject(t);
    std::vector<array> in = inputs();
    auto [loss, grads] = nn::value_and_grad(loss_fn)(t, in);

    // Only adapter matrices have entries; the block list stays a list.
    auto flat = nn::flatten(grads);
    ASSERT_EQ(flat.size(), 48u);
    for (const auto& [path, g] : flat) {
        bool lora = path.ends_with(".loraA") || path.ends_with(".loraB");
        EXPECT_TRUE(lora) << path;
    }
    ASSERT_TRUE(grads.map().at("transformerBlocks").is_list());
    EXPECT_EQ(grads.map().at("transformerBlocks").list().size(), 2u);
    EXPECT_FALSE(grads.map().count("modImg") && !grads.map().at("modImg").map().empty());
    EXPECT_NEAR(loss[0].item<float>(), loss_value(t, in), 1e-6);

    // A few entries of every matrix against central differences.
    std::mt19937 pick(5);
    std::map<std::string, array> by_path(flat.begin(), flat.end());
    auto params = nn::flatten(t.parameters());
    const double eps = 1e-2;
    double scale = 0;
    for (const auto& [path, g] : flat) scale = std::max(scale, values(max(abs(g)))[0]);
    for (const auto& [path, p] : params) {
        if (!by_path.count(path)) continue;
        SCOPED_TRACE(path);
        std::vector<double> pv = values(p), gv = values(by_path.at(path));
        for (int n = 0; n < 4; ++n) {
            std::size_t j = pick() % pv.size();
            auto at = [&](double delta) {
                std::vector<double> changed = pv;
                changed[j] += delta;
                t.update(nn::unflatten({{path, make(changed, p.shape(), float32)}}));
                double l = loss_value(t, in);
                t.update(nn::unflatten({{path, p}}));
                return l;
            };
            double fd = (at(eps) - at(-eps)) / (2 * eps);
            EXPECT_NEAR(gv[j], fd, 2e-3 * scale + 3e-2 * std::abs(fd)) << "entry " << j;
        }
    }
}

TEST(MxLoraBlockGrad, AStoppedBasePredictionContributesNothing) {
    random::seed(32);
    Transformer t;
    auto adapters = inject(t);
    std::vector<array> in = inputs();
    auto set_scales = [&](float s) {
        for (auto& a : adapters) a->set_scale(s);
    };
    // A preservation pass: the target is the model's own prediction with the
    // adapters turned down, cut from the gradient.
    auto preservation = [&](bool stopped) {
        return [&, stopped](nn::Module& m, const std::vector<array>& x) {
            set_scales(0.5f);
            array base = static_cast<Transformer&>(m)(x);
            set_scales(2.0f);
            if (stopped) base = stop_gradient(base);
            return std::vector<array>{bell_loss(static_cast<Transformer&>(m)(x), base, x[5])};
        };
    };
    set_scales(0.5f);
    array base = t(in);
    eval(base);
    set_scales(2.0f);
    std::vector<array> with_constant = in;
    with_constant[6] = base;

    auto stopped = nn::flatten(nn::value_and_grad(preservation(true))(t, in).second);
    auto constant = nn::flatten(nn::value_and_grad(loss_fn)(t, with_constant).second);
    auto through = nn::flatten(nn::value_and_grad(preservation(false))(t, in).second);
    ASSERT_EQ(stopped.size(), constant.size());
    bool differs = false;
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        EXPECT_TRUE(allclose(stopped[i].second, constant[i].second, 1e-5, 1e-7).item<bool>()) << stopped[i].first;
        differs = differs || !allclose(through[i].second, constant[i].second, 1e-3, 1e-5).item<bool>();
    }
    EXPECT_TRUE(differs) << "without the cut the base prediction adds to the gradients";
}
