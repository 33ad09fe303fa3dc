#pragma once
// A streaming graph record over the 128-expert file: its model opened and
// its weights bound, the graph marked streaming; the prefill-pick scratch
// the tests allocate freed after each.
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "stream_support.h"

namespace keel_gpu_test {

class StreamGraphTest : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        saved_ = keel_active_variant;
        model_open(&model_, stream128_file().c_str(), 0, 0);
        ASSERT_NE(config_validate_model(&model_), 0);
        weights_bind(&weights_, &model_, 0, weights_main_layer_count() - 1, true);
        graph_.ssd_streaming = true;
    }
    void TearDown() override {
        keel_gpu_tensor_free(graph_.workspace.prefill_seed_selected);
        keel_gpu_tensor_free(graph_.workspace.batch_router_selected);
        model_close(&model_);
        keel_active_variant = saved_;
        StreamTest::TearDown();
    }
    // Streaming on with a budget of `budget` experts, quietly; the file's
    // descriptor set.
    void stream(std::uint32_t budget) {
        ::testing::internal::CaptureStderr();
        keel_gpu_set_ssd_streaming(1);
        keel_gpu_set_streaming_expert_cache_budget(budget);
        ::testing::internal::GetCapturedStderr();
        keel_gpu_set_model_fd(model_.fd);
    }

    keel_model_variant saved_{};
    keel_model model_{};
    keel_weights weights_{};
    keel_gpu_graph graph_{};
};

}  // namespace keel_gpu_test
