// The exact GELU shared by the mesh and image models.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mesh/hunyuan3d.h"
#include "mx/ops.h"

namespace hunyuan3d_test {

// Arrays are lazy, so the cast has to be evaluated before its data is read; the values are then
// copied out.
std::vector<float> valuesOf(mx::array a) {
    a = mx::astype(a, mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

TEST(Hunyuan3dGelu, MatchesTheErfFormulaAndPromotesHalfInputsToFloat32) {
    const std::vector<float> xs = {-6.0f, -3.0f, -1.5f, -0.5f, 0.0f, 0.25f, 1.0f, 2.5f, 7.0f};
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16, mx::float16}) {
        const mx::array x = mx::astype(mx::array(xs.data(), {static_cast<int>(xs.size())}), dtype);
        const mx::array y = hunyuan3d::geluErf(x);
        EXPECT_EQ(y.dtype(), mx::float32);
        // The input is read back after the cast, so the formula gets the value the model got.
        const std::vector<float> in = valuesOf(x), out = valuesOf(y);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double v = in[i];
            const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            // Absolute near zero and relative further out: 1e-5 at x = −6, 8e-5 at x = 7.
            EXPECT_NEAR(out[i], expected, 1e-5 * (1.0 + std::fabs(expected))) << "x = " << v;
        }
    }
}

}  // namespace hunyuan3d_test
