#pragma once
// A test on the tiny DeepSeek-V4 file, opened by keel and mapped for the GPU
// as the open maps it; the device started on every carried kernel.
#include <cstdint>
#include <optional>

#include "../keel/keel_test_support.h"
#include "fixtures/keel_models.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"

namespace keel_gpu_test {

class TinyFileTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start();
        tiny_.emplace(fixtures::keelTinyDsv4Geometry());
        base_ = tiny_->model()->base;
        size_ = tiny_->model()->size;
        ASSERT_TRUE(keel_gpu_set_model_map_range(base_, size_, 0, size_, 0));
    }
    void TearDown() override {
        keel_gpu_cleanup();
        tiny_.reset();
        GpuTest::TearDown();
    }
    const keel_engine* engine() const { return tiny_->engine(); }

    std::optional<keel_test::TinyEngine> tiny_;
    const std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace keel_gpu_test
