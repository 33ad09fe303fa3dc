// The Krea backend on the tiny pack.
#include <gtest/gtest.h>

#include "krea_support.h"
#include "support.h"

namespace {

using diffusion_test::valuesOf;
using krea_test::Pack;

diffusion::ImageRequest request(std::uint32_t steps = 2, std::uint64_t seed = 7) {
    diffusion::ImageRequest r;
    r.prompt = "a lighthouse at dusk";
    r.width = 64;
    r.height = 48;
    r.steps = steps;
    r.seed = seed;
    return r;
}

TEST(KreaBackend, GeneratesAnImage) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    auto image = backend->generate(request(), nullptr);
    ASSERT_TRUE(image) << image.error().name << " " << image.error().detail;
    EXPECT_EQ(image->shape(), (mx::Shape{1, 3, 48, 64}));
    const std::vector<float> v = valuesOf(*image);
    EXPECT_GE(*std::min_element(v.begin(), v.end()), 0.0f);
    EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);
}

}  // namespace
