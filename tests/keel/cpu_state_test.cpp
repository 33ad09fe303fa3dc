// A CPU session's cache and decode scratch at the Flash shape, its reset,
// and the steering loader's answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel_test_support.h"

namespace cpu_state_test {

using keel_test::OpenedModel;

// The tests size a CPU session's cache and scratch, reset a written cache, and try the steering
// loader with good, absent and wrong input. Each test calls installFlash first: it writes a
// metadata-only file, opens it and validates it, then drops both file and model. Session takes
// only a context size, so the Flash shape reaches it through process-wide state that validation
// leaves behind. Session and Steering free in their destructors what the calls under test
// allocated, so a failed ASSERT that leaves a test early still cleans up.
void installFlash() {
    fixtures::TempDir dir;
    fixtures::GgufWriter w;
    fixtures::setKeelDsv4Metadata(w, fixtures::keelFlashGeometry());
    w.write(dir / "meta.gguf");
    OpenedModel model(dir / "meta.gguf");
    config_validate_model(model.get());
}

struct Session {
    std::unique_ptr<keel_session_cpu> s = std::make_unique<keel_session_cpu>();
    explicit Session(std::uint32_t ctx) {
        s->ctx_size = ctx;
        kv_cache_init(&s->cache, ctx, 0);
        cpu_decode_scratch_init(&s->scratch, ctx);
    }
    ~Session() {
        kv_cache_free(&s->cache);
        cpu_decode_scratch_free(&s->scratch);
    }
};

TEST(CpuState, FlashSizesFollowTheContext) {
    installFlash();
    {
        // The smallest context shows the floor of the formulas: compressed rows are ctx / ratio +
        // 2, so 1 / 4 + 2 = 2, and the score buffer holds raw plus compressed rows, 1 + 2 = 3.
        Session one(1);
        EXPECT_EQ(one.s->cache.layers[0].raw_cap, 1u);
        EXPECT_EQ(one.s->cache.layers[0].comp_rows, nullptr);  // layer 0 keeps only its window
        EXPECT_EQ(one.s->cache.layers[2].ratio, 4u);
        EXPECT_EQ(one.s->cache.layers[2].comp_cap, 2u);
        EXPECT_EQ(one.s->scratch.index_capacity, 2u);
        EXPECT_EQ(one.s->scratch.score_capacity, 3u);
        EXPECT_EQ(one.s->scratch.q8_0_act_capacity, 64u * 512u);
    }
    Session hundred(100);
    EXPECT_EQ(hundred.s->cache.layers[5].raw_cap, 100u);
    // 100 raw rows plus 100 / 4 + 2 = 27 compressed ones.
    EXPECT_EQ(hundred.s->scratch.score_capacity, 127u);

    // Here the raw window stops at 128 instead of following the context. Compressed rows still
    // grow with it: 4096 / 4 + 2 = 1026 at ratio 4, and 4096 / 128 + 2 = 34 in the wide layer.
    Session big(4096);
    const kv_cache_layer& four = big.s->cache.layers[2];
    const kv_cache_layer& wide = big.s->cache.layers[3];
    EXPECT_EQ(four.raw_cap, 128u);
    EXPECT_EQ(four.comp_cap, 1026u);
    EXPECT_EQ(wide.comp_cap, 34u);
    EXPECT_EQ(big.s->scratch.index_capacity, 1026u);
    EXPECT_NE(four.index_rows, nullptr);
    EXPECT_EQ(wide.index_rows, nullptr);
    // Score states start at -1e30, not zero, so zeroed memory alone is not a valid initial state.
    // ASSERT stops at the first wrong element instead of reporting thousands.
    for (int i = 0; i < 8 * 2 * 512; ++i) ASSERT_EQ(four.attn_state_score[i], -1e30f) << i;
    for (int i = 0; i < 128 * 512; ++i) ASSERT_EQ(wide.attn_state_score[i], -1e30f) << i;
    for (int i = 0; i < 8 * 2 * 128; ++i) ASSERT_EQ(four.indexer_state_score[i], -1e30f) << i;
    for (int i = 0; i < 8 * 2 * 128; ++i) ASSERT_EQ(four.indexer_state_kv[i], 0.0f) << i;
}

TEST(CpuState, ResetReturnsAWrittenCacheToAFreshOne) {
    installFlash();
    Session session(300);
    kv_cache_layer& layer = session.s->cache.layers[2];
    // Each value written differs from its initial one, so a field the reset skipped would show.
    layer.raw_rows[7] = 3.0f;
    layer.raw_count = 5;
    layer.comp_count = 2;
    layer.attn_state_score[0] = 1.0f;
    layer.index_rows[0] = 2.0f;
    session_cpu_reset_cache(session.s.get());
    // Rows are read again through the session, so the checks hold whether the reset clears buffers
    // in place or allocates new ones.
    const kv_cache_layer& fresh = session.s->cache.layers[2];
    EXPECT_EQ(fresh.raw_rows[7], 0.0f);
    EXPECT_EQ(fresh.raw_count, 0u);
    EXPECT_EQ(fresh.comp_count, 0u);
    EXPECT_EQ(fresh.attn_state_score[0], -1e30f);
    EXPECT_EQ(fresh.index_rows[0], 0.0f);
    // The capacity survives the reset: 300 / 4 + 2 = 77.
    EXPECT_EQ(fresh.comp_cap, 300u / 4 + 2);
}

struct Steering {
    fixtures::TempDir dir;
    std::unique_ptr<keel_engine> engine = std::make_unique<keel_engine>();
    std::string file(std::uint64_t bytes) {
        const std::string path = (dir / "dir.f32").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\x01');
        return path;
    }
    // The loader's table must come from malloc's family; freeing null is harmless when nothing was
    // loaded.
    ~Steering() { std::free(engine->dir_steering); }
};

TEST(CpuState, SteeringLoaderAnswers) {
    installFlash();
    const std::uint64_t bytes = 43ull * 4096 * 4;
    {
        Steering s;
        const std::string path = s.file(bytes);
        // The engine borrows this pointer, so path must outlive the load call.
        s.engine->dir_steering_file = path.c_str();
        // With neither scale set, even a valid file is left unloaded, and that counts as success.
        std::string err = keel_test::stderrOf([&] { EXPECT_TRUE(cpu_load_directional_steering(s.engine.get())); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(s.engine->dir_steering, nullptr);
    }
    {
        Steering s;
        s.engine->dir_steering_ffn = 0.25f;
        const std::string err =
            keel_test::stderrOf([&] { EXPECT_FALSE(cpu_load_directional_steering(s.engine.get())); });
        EXPECT_EQ(err, "keel: directional steering needs a steering file\n");
    }
    {
        Steering s;
        // One float short: 704508 bytes against 704512.
        const std::string path = s.file(bytes - 4);
        s.engine->dir_steering_file = path.c_str();
        s.engine->dir_steering_attn = 0.5f;
        const std::string err =
            keel_test::stderrOf([&] { EXPECT_FALSE(cpu_load_directional_steering(s.engine.get())); });
        EXPECT_EQ(err, "keel: " + path + " has size " + std::to_string(bytes - 4) + " bytes, expected " +
                           std::to_string(bytes) + " bytes\nkeel: failed to load directional steering vectors from " +
                           path + "\n");
        EXPECT_EQ(s.engine->dir_steering, nullptr);
    }
    {
        Steering s;
        const std::string path = s.file(bytes);
        s.engine->dir_steering_file = path.c_str();
        // One nonzero scale is enough to load the table.
        s.engine->dir_steering_attn = 0.5f;
        const std::string err =
            keel_test::stderrOf([&] { EXPECT_TRUE(cpu_load_directional_steering(s.engine.get())); });
        EXPECT_EQ(err, "keel: CPU directional steering enabled: " + path + " attn=0.5 ffn=0\n");
        ASSERT_NE(s.engine->dir_steering, nullptr);
        float expected;
        // Four 0x01 bytes match the file's fill in either byte order; checking the last element
        // shows the read reached the end.
        std::memset(&expected, 1, 4);
        EXPECT_EQ(s.engine->dir_steering[43 * 4096 - 1], expected);
    }
    const std::string missing = keel_test::stderrOf([] {
        // v can stay uninitialized because the read fails before anything uses it.
        float v;
        EXPECT_FALSE(read_f32_binary_file("/nonexistent/dir.f32", &v, 1));
    });
    EXPECT_EQ(missing, "keel: failed to stat /nonexistent/dir.f32: No such file or directory\n");
}

}  // namespace cpu_state_test
