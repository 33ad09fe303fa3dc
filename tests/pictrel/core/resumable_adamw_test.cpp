// The resumable AdamW of LoRA training: its first update, the counter and
// the saved map, a restored optimizer continuing bit for bit, and damaged
// maps.
#include <gtest/gtest.h>

#include <cmath>

#include "core/resumable_adamw.h"
#include "flux2/flux2_test_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace resumable_adamw_test {

using resumable_adamw::ResumableAdamW;

// Three trainable arrays, in a child and beside it.
class ThreeArrays : public mx::nn::Module {
public:
    // The same seed gives the same three arrays, so two models built with seed 1 start out equal.
    // The shapes 2x3, 4 and 3x2 all differ, so a moment stored under the wrong parameter would
    // show up as a shape mismatch.
    explicit ThreeArrays(std::uint64_t seed) {
        register_parameter("a", mx::random::normal({2, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(seed)));
        register_parameter("b", mx::random::normal({4}, mx::float32, 0.0f, 1.0f, mx::random::key(seed + 1)));
        register_child("inner", std::make_shared<mx::nn::Linear>(
                                    mx::random::normal({3, 2}, mx::float32, 0.0f, 1.0f, mx::random::key(seed + 2))));
    }
};

// The seed is taken by value and raised by one per leaf inside the lambda, so a model with three
// leaves and seed 10 uses keys 10, 11 and 12. The result depends on the seed and on the leaf
// shapes but not on the parameter values, which is why two models of the same structure receive
// identical gradients.
mx::nn::Tree gradientsFor(const mx::nn::Module& model, std::uint64_t seed) {
    return mx::nn::map_leaves(model.parameters(), [&](const mx::array& p) {
        return mx::random::normal(p.shape(), mx::float32, 0.0f, 1.0f, mx::random::key(seed++));
    });
}

TEST(ResumableAdamW, FirstUpdateIsAdamWithoutBiasCorrection) {
    ThreeArrays model(1);
    const auto before = pictrel_test::parameters(model);
    const mx::nn::Tree grads = gradientsFor(model, 10);
    // The last argument, the weight decay, is zero here so that the change of a parameter is the
    // gradient term alone and can be compared with a closed formula.
    ResumableAdamW optimizer(0.01f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    optimizer.update(model, grads);
    const auto after = pictrel_test::parameters(model);
    for (const auto& [path, g] : mx::nn::flatten(grads)) {
        const auto p0 = pictrel_test::values(before.at(path)), p1 = pictrel_test::values(after.at(path));
        const auto gv = pictrel_test::values(g);
        for (std::size_t i = 0; i < gv.size(); ++i) {
            // From zero moments the first update has m = 0.1·g and v = 0.001·g². For g = 2 that is
            // 0.2 / sqrt(0.004) ≈ 3.16, times 0.01 a change of about -0.0316. The size is nearly
            // the same for any g that is not tiny, because g cancels out.
            const float expected = -0.01f * 0.1f * gv[i] / (std::sqrt(0.001f * gv[i] * gv[i]) + 1e-8f);
            EXPECT_NEAR(p1[i] - p0[i], expected, 1e-6f) << path << "[" << i << "]";
            // With bias correction the first change would have the size 0.01. The uncorrected one
            // is about 0.0316, so the distance of roughly 0.0216 clears the bound of 0.001 with
            // room to spare.
            EXPECT_GT(std::fabs(std::fabs(p1[i] - p0[i]) - 0.01f), 1e-3f);  // not lr · sign(g)
        }
    }
}

TEST(ResumableAdamW, CountsEveryArrayAndSavesTheMoments) {
    ThreeArrays model(1);
    ResumableAdamW optimizer(0.01f, {0.9f, 0.999f}, 1e-8f, 0.01f);
    auto fresh = optimizer.saveState();
    // Before any update there are no moments to save, so the map holds nothing but the two
    // counters, both zero.
    EXPECT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh.at("_step").item<int>(), 0);
    EXPECT_EQ(fresh.at("_count").item<int>(), 0);

    optimizer.update(model, gradientsFor(model, 10));
    // The counter rises by one per parameter array, not per update: one update over three arrays
    // leaves it at 3. Code that reads it as a number of training steps has to divide by the number
    // of arrays.
    EXPECT_EQ(optimizer.step(), 3);
    const auto saved = optimizer.saveState();
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved) keys.push_back(key);
    // The map iterates in sorted order, and the underscore sorts before the letter s, so the two
    // counters come first.
    EXPECT_EQ(keys, (std::vector<std::string>{"_count", "_step", "state_0", "state_1", "state_2", "state_3",
                                              "state_4", "state_5"}));
    EXPECT_EQ(saved.at("_count").dtype(), mx::int32);
    EXPECT_EQ(saved.at("_count").shape(), (mx::Shape{1}));
    // Three parameters with two moments apiece make six arrays. Parameter i has its m at
    // state_(2i) and its v at state_(2i+1), so state_4 below belongs to the third path and state_1
    // to the first.
    EXPECT_EQ(saved.at("_count").item<int>(), 6);
    EXPECT_EQ(saved.at("_step").item<int>(), 3);
    // Paths in order: a, b, inner.weight; m then v.
    EXPECT_EQ(saved.at("state_4").shape(), (mx::Shape{3, 2}));
    EXPECT_TRUE(mx::array_equal(saved.at("state_1"), optimizer.state().at("a").v).item<bool>());
}

TEST(ResumableAdamW, ARestoredOptimizerContinuesBitForBit) {
    ThreeArrays straight(1), resumed(1);
    ResumableAdamW first(0.01f, {0.9f, 0.999f}, 1e-8f, 0.01f);
    // The seeds 0, 100 and 200 lie far enough apart that the increments inside gradientsFor never
    // reuse a key from another update.
    for (std::uint64_t s = 0; s < 3; ++s) first.update(straight, gradientsFor(straight, 100 * s));
    const auto saved = first.saveState();
    // The resumed model still has its initial values while the other one has moved by three
    // updates. It therefore takes over copies of the current parameters; restoring the optimizer
    // alone would not make the two runs agree.
    resumed.update(mx::nn::map_leaves(straight.parameters(), [](const mx::array& p) { return mx::copy(p); }));

    ResumableAdamW second(0.01f, {0.9f, 0.999f}, 1e-8f, 0.01f);
    // An ASSERT inside the lambda leaves just the lambda, so the test itself goes on to the log
    // check even if the restore fails.
    const auto log = pictrel_test::logOf([&] { ASSERT_TRUE(second.restoreState(saved, resumed).has_value()); });
    EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [ResumableAdamW] Restored 6 state arrays from step 9"));
    // Three updates over three arrays give 9, and the restored optimizer goes on from that number.
    EXPECT_EQ(second.step(), 9);
    // Both runs get the same gradients from here on, so a difference could come only from the
    // optimizers or the starting parameters. The comparison is exact, with no tolerance, and it is
    // made after each update so that a failure names the first one that diverged.
    for (std::uint64_t s = 3; s < 8; ++s) {
        first.update(straight, gradientsFor(straight, 100 * s));
        second.update(resumed, gradientsFor(resumed, 100 * s));
        const auto a = pictrel_test::parameters(straight), b = pictrel_test::parameters(resumed);
        for (const auto& [path, value] : a)
            EXPECT_TRUE(mx::array_equal(value, b.at(path)).item<bool>()) << path << " after update " << s;
    }
}

TEST(ResumableAdamW, DamagedStateIsRefusedAndChangesNothing) {
    ThreeArrays model(1);
    ResumableAdamW source(0.01f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    source.update(model, gradientsFor(model, 10));
    const auto good = source.saveState();

    // Each damaged map starts as a copy of a good one, so the error that comes back can be traced
    // to the one thing changed in it.
    auto withoutState2 = good;
    withoutState2.erase("state_2");
    auto withoutCount = good;
    withoutCount.erase("_count");
    // All six arrays are still in this map; the saved count alone says 4. The refusal therefore
    // comes from comparing that count with the two moments per parameter of the model, 3 × 2 = 6.
    // The step is changed as well, so a restore that took it over before checking would leave 1200
    // behind.
    auto countFour = good;
    countFour["_count"] = mx::array({4}, mx::Shape{1});
    countFour["_step"] = mx::array({1200}, mx::Shape{1});
    auto wrongShape = good;
    // state_0 is the first moment of "a", which is 2x3. The message names both the entry and the
    // parameter, so the check has to pair the entries with the paths of the model.
    wrongShape["state_0"] = mx::zeros({3, 3});
    // The empty map reports a missing _count and not a missing state_0, which fixes the order of
    // the checks: the count is looked up before the arrays.
    const struct {
        const char* name;
        std::map<std::string, mx::array> state;
        const char* error;
        const char* detail;
    } cases[] = {
        {"no state_2", withoutState2, "invalidStateFormat", "Invalid optimizer state format: Missing state_2 key"},
        {"no _count", withoutCount, "invalidStateFormat", "Invalid optimizer state format: Missing _count key"},
        {"empty", {}, "invalidStateFormat", "Invalid optimizer state format: Missing _count key"},
        {"four arrays for three parameters", countFour, "stateMismatch",
         "Optimizer state mismatch: expected 6 arrays, got 4"},
        {"a moment of another shape", wrongShape, "invalidStateFormat",
         "Invalid optimizer state format: state_0 has shape [3, 3], a is [2, 3]"},
    };
    for (const auto& c : cases) {
        // A new optimizer per case keeps one refused map from influencing the next, and makes
        // "unchanged" easy to test as step 0 and an empty state.
        ResumableAdamW optimizer(0.01f, {0.9f, 0.999f}, 1e-8f, 0.0f);
        const auto restored = optimizer.restoreState(c.state, model);
        ASSERT_FALSE(restored.has_value()) << c.name;
        EXPECT_EQ(restored.error().name, c.error) << c.name;
        EXPECT_EQ(restored.error().detail, c.detail) << c.name;
        EXPECT_EQ(optimizer.step(), 0) << c.name;
        // A map may be found bad at its last array, so nothing may be taken over until all of it
        // has been checked. Otherwise some parameters would continue with restored moments and
        // others without.
        EXPECT_TRUE(optimizer.state().empty()) << c.name;
    }
}

}  // namespace resumable_adamw_test
