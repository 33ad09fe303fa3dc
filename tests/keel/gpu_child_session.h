#pragma once
// The GPU tests' set-up (a private HOME and lock file, validation on, the
// kernels built on first use), a GPU keel engine on the tiny k64 Q4_K file
// in a child process of its own, and the small steps the GPU session tests
// share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"
#include "../keel_gpu/child_run.h"
#include "../keel_gpu/shared_spirv_cache.h"

namespace keel_gpu_child {

// A private HOME and lock file; the switches read afresh.
inline void use_home(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    keel_gpu_test::share_spirv_cache(home);
    ::setenv("KEEL_LOCK_FILE", (home / "keel.lock").c_str(), 1);
}

// use_home with the validation layer on: a test fails on its errors.
inline void use_validated_home(const std::filesystem::path& home) {
    use_home(home);
    ::setenv("KEEL_GPU_VALIDATION", "1", 1);
}

// The kernel sources staged for the GPU runtime without start-up
// pipelines: each kernel is built on first use.
inline bool stage_kernels() {
    if (!keel_stage_kernel_sources()) return false;
    keel_gpu_set_required_kernels_for_testing({});
    return true;
}

// `model` opened on `backend` (the GPU runtime through stage_kernels),
// prefill chunks of `prefill_chunk` tokens (0: the engine's own); null
// after the failure.
inline keel_engine* open_engine(std::uint32_t backend, std::int32_t power = 100, std::uint32_t prefill_chunk = 0,
                                const std::string& model = keel_test::tinyDsv4K64Q4kFile()) {
    if (backend != KEEL_BACKEND_CPU && !stage_kernels()) return nullptr;
    keel_engine_options o{};
    o.model_path = model.c_str();
    o.backend = backend;
    o.n_threads = 2;
    o.power = power;
    o.prefill_chunk = prefill_chunk;
    keel_engine* engine = nullptr;
    const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine, &o), 0); });
    EXPECT_NE(engine, nullptr) << err;
    return engine;
}

// The bound on a decode test's child, to catch a hang: lavapipe on a loaded
// machine takes seconds a token at times, and the end-to-end child has run
// past 60 s; four times that.
constexpr int kChildSeconds = 240;

// Runs `body` with a GPU engine on `model` in a child process, with
// validation on: the layers read their fusion switches once per process.
inline void in_gpu_child(const std::function<void(keel_engine*)>& body, std::int32_t power = 100,
                         std::uint32_t prefill_chunk = 0, const std::string& model = keel_test::tinyDsv4K64Q4kFile()) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        use_validated_home(home.path());
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_engine* engine = open_engine(KEEL_BACKEND_METAL, power, prefill_chunk, model);
        if (engine == nullptr) return 2;
        body(engine);
        keel_engine_close(engine);
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    }, kChildSeconds);
    EXPECT_EQ(child.status, 0) << child.err;
}

// The engine and session of a speculative GPU test.
struct SupportGpu {
    keel_engine* engine;
    keel_session* session;
    keel_gpu_graph* g() const { return &session->graph; }
    keel_gpu_model model() const { return {engine->model.base, engine->model.size}; }
    const keel_weights* weights() const { return &engine->weights; }
};

// Runs `body` in a child with validation on, bounded at `seconds`, over a
// session of `ctx` positions of the engine `o` opens on the GPU backend
// with the support file `write_support` writes at the path it is given;
// `raw_cap` (or null) sets the ring override. The child fails when the
// engine does not open or `opened` rejects it.
inline void in_support_child(keel_engine_options o, const std::function<void(const std::string&)>& write_support,
                             const std::function<bool(const keel_engine*)>& opened, int ctx, int seconds, const char* raw_cap,
                             const std::function<void(SupportGpu&)>& body) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        use_validated_home(home.path());
        if (raw_cap != nullptr) ::setenv("KEEL_METAL_GRAPH_RAW_CAP", raw_cap, 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        if (!stage_kernels()) return 2;
        const std::string support = (home.path() / "support.gguf").string();
        write_support(support);
        o.support_path = support.c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        SupportGpu gpu{};
        const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&gpu.engine, &o), 0); });
        if (gpu.engine == nullptr || !opened(gpu.engine)) {
            ADD_FAILURE() << err;
            return 2;
        }
        if (keel_session_create(&gpu.session, gpu.engine, ctx) != 0) return 3;
        body(gpu);
        keel_session_free(gpu.session);
        keel_engine_close(gpu.engine);
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    }, seconds);
    EXPECT_EQ(child.status, 0) << child.err;
}

inline keel_session* gpu_session(keel_engine* engine, int ctx = 512) {
    keel_session* s = nullptr;
    EXPECT_EQ(keel_session_create(&s, engine, ctx), 0);
    return s;
}

inline bool eval_all(keel_session* s, const std::vector<std::int32_t>& tokens) {
    char err[256] = {};
    for (std::int32_t t : tokens) {
        if (keel_session_eval(s, t, err, sizeof err) != 0) {
            ADD_FAILURE() << err;
            return false;
        }
    }
    return true;
}

inline std::vector<float> logits_of(const keel_session* s) { return {s->logits, s->logits + keel_active_variant.n_vocab}; }

}  // namespace keel_gpu_child
