// With VANTOR_F16_NARROW_1D=0 1-D float16 arrays stay float16, while float16
// scale matrices still become bfloat16.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"

namespace weights_narrow_off_test {

TEST(WeightsNarrowOff, OneDimensionalFloat16Stays) {
    // Copying the current switches first means that just the 1-D narrowing differs from the
    // settings of the run.
    base::Switches narrowOff = base::switches();
    narrowOff.f16_narrow_1d = false;
    const base::ScopedSwitches scoped(narrowOff);
    fixtures::TempDir tmp;
    fixtures::SafetensorsWriter w;
    w.addF16("model.norm.weight", {4}, {1, 2, 3, 4});
    // Being two-dimensional, this table has to be converted even here, which shows the switch does
    // not turn off float16 conversion as a whole.
    w.addF16("model.q.scales", {2, 2}, {1, 2, 3, 4});
    w.write(tmp / "model.safetensors");
    testing::internal::CaptureStderr();
    auto map = model::loadWeightsOpt(tmp.path().string(), false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->find("model.norm.weight")->dtype(), mx::float16);
    EXPECT_EQ(map->find("model.q.scales")->dtype(), mx::bfloat16);
    // The scales matrix was converted during this load, so a silent log also shows that the report
    // leaves 2-D conversions out.
    EXPECT_EQ(log.find("[dtype] narrowed"), std::string::npos);
}

}  // namespace weights_narrow_off_test
