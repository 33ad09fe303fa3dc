// Checkpointed closures: the forward half (the gradients through the
// runtime's checkpoint are tested with the runtime).
#include "flux2/mlx_checkpoint.h"

#include <gtest/gtest.h>

#include <memory>

#include "flux2_test_models.h"
#include "mx/ops.h"

namespace mlx_checkpoint_test {

using pictrel_test::values;

TEST(MlxCheckpoint, OutputsMatchTheWrappedFunctionInOrder) {
    // The third output is an input handed straight through, so the wrapper has to cope with
    // results that no operation produced.
    auto wrapped = mlx_checkpoint::checkpoint(mlx_checkpoint::ArrayFunction([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::add(in[0], in[1]), mx::multiply(in[0], in[1]), in[1]};
    }));
    const auto out = wrapped({mx::array({1.0f, 2.0f}), mx::array({3.0f, 4.0f})});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(values(out[0]), (std::vector<float>{4, 6}));
    EXPECT_EQ(values(out[1]), (std::vector<float>{3, 8}));
    EXPECT_EQ(values(out[2]), (std::vector<float>{3, 4}));

    // A function may return no arrays, even when it is given some.
    auto nothing = mlx_checkpoint::checkpoint(
        mlx_checkpoint::ArrayFunction([](const std::vector<mx::array>&) { return std::vector<mx::array>{}; }));
    EXPECT_TRUE(nothing({mx::array(1.0f)}).empty());
}

TEST(MlxCheckpoint, TheSingleArrayFormPassesOneArray) {
    std::size_t seen = 0;
    auto doubled = mlx_checkpoint::checkpoint(mlx_checkpoint::SingleArrayFunction([&](const mx::array& x) {
        // seen is captured by reference and records the size of the argument, showing that the
        // array arrives whole.
        seen = x.size();
        return mx::multiply(x, mx::array(2.0f));
    }));
    EXPECT_EQ(values(doubled(mx::array({1.0f, -3.0f, 5.0f}))), (std::vector<float>{2, -6, 10}));
    EXPECT_EQ(seen, 3u);
}

TEST(MlxCheckpoint, DroppingTheFunctionReleasesWhatItCaptured) {
    auto captured = std::make_shared<mx::array>(mx::array(3.0f));
    std::weak_ptr<mx::array> watch = captured;
    {
        // The move leaves the closure as sole owner of the array. With a copy, captured would keep
        // it alive past the scope and the last check would fail.
        auto scaled = mlx_checkpoint::checkpoint(mlx_checkpoint::SingleArrayFunction(
            [held = std::move(captured)](const mx::array& x) { return mx::multiply(x, *held); }));
        // The result is a temporary that ends with this statement, so from here on only scaled
        // keeps the captured array alive.
        EXPECT_EQ(values(scaled(mx::array(2.0f))), std::vector<float>{6});
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace mlx_checkpoint_test
