// Loading one LTX component: every tensor of a safetensors file, unchanged.
#include "video/ltx_video.h"

#include <gtest/gtest.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"

namespace ltx_video_test {

// The cast lets one helper read half-precision tensors too. MLX computes lazily, so the array has
// to be evaluated before its data pointer is read.
std::vector<float> valuesOf(mx::array a) {
    a = mx::astype(a, mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

TEST(LtxVideo, LoadComponentKeepsEverythingAsIs) {
    fixtures::TempDir tmp;
    fixtures::SafetensorsWriter w;
    // Two half-precision tensors with unrelated names: neither the names nor the dtype may be
    // filtered or converted on the way in.
    w.addF16("audio_tower.norm", {3}, {1, 2, 3});
    w.addF16("x.scales", {2, 2}, {1, 2, 3, 4});
    w.write(tmp / "c.safetensors");
    // The capture surrounds the load alone, because the line with the tensor count and the path is
    // written during it.
    testing::internal::CaptureStderr();
    auto component = ltx_video::loadComponent((tmp / "c.safetensors").string());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(component);
    EXPECT_EQ(component->size(), 2u);
    EXPECT_EQ(component->find("audio_tower.norm")->dtype(), mx::float16);
    EXPECT_EQ(component->find("x.scales")->dtype(), mx::float16);
    EXPECT_NE(log.find("[ltx] loaded 2 tensors from " + (tmp / "c.safetensors").string()), std::string::npos);
    // Taking a tensor moves it out of the component, so the size falls from 2 to 1 while the taken
    // array stays readable.
    auto taken = component->take("x.scales");
    ASSERT_TRUE(taken);
    EXPECT_EQ(valuesOf(*taken), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(component->size(), 1u);
    component->deinit();
    EXPECT_EQ(component->size(), 0u);
}

TEST(LtxVideo, LoadComponentRefusesWhatIsNotAFile) {
    fixtures::TempDir tmp;
    // A directory exists but cannot be read as a tensor file; the failure arrives as an error
    // value, not as an exception.
    auto folder = ltx_video::loadComponent(tmp.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().name, "MlxError");
}

}  // namespace ltx_video_test
