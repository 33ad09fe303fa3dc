// The compressor's fused projection and state store on lavapipe: it answers
// 0 where it does not apply, and where it does it equals the paired F16
// product followed by the one-row store, bit for bit, at the state row of
// the token's place in its window.
#include <fcntl.h>
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_compressor_pair.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace compressor_pair_test {

using keel_gpu_test::GpuTest;

// Weight matrices and bias tables are laid out back to back in one model file. Each weight takes
// 1024 * 4096 * 2 = 8388608 bytes, so the score weight starts there, the F16 APE table at 16777216
// and the F32 one at 17039360. Both tables have room for 128 rows at the largest width; a narrower
// case reads a prefix of each region.
constexpr std::uint64_t in = 4096, max_width = 1024;
constexpr std::uint64_t weight_bytes = max_width * in * 2;
constexpr std::uint64_t kv_at = 0, score_at = weight_bytes, ape_f16_at = 2 * weight_bytes, ape_f32_at = ape_f16_at + 128 * max_width * 2,
                        model_size = ape_f32_at + 128 * max_width * 4;

std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

class CompressorPair : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start();
        std::vector<std::uint8_t> bytes(model_size);
        // One run of random values fills both weights and the F16 APE table, which works only
        // because the three regions are adjacent: value 2 * max_width * in lands exactly at
        // ape_f16_at. Weights are scaled by 0.05 and APE values by 2.
        const std::vector<float> w = seeded(2 * max_width * in + 128 * max_width, 61);
        for (std::size_t i = 0; i < 2 * max_width * in + 128 * max_width; ++i) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(w[i] * (i < 2 * max_width * in ? 0.05f : 2.0f));
            std::memcpy(bytes.data() + 2 * i, &h, 2);
        }
        // The F32 table has its own seed, so it is not a widened copy of the F16 one, and reading
        // the wrong table changes the scores.
        const std::vector<float> ape32 = seeded(128 * max_width, 62);
        std::memcpy(bytes.data() + ape_f32_at, ape32.data(), 4 * ape32.size());
        const std::filesystem::path path = root_ / "pair.bin";
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before it is opened and mapped below.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), model_size);
        fd_ = ::open(path.c_str(), O_RDONLY);
        map_ = ::mmap(nullptr, model_size, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(map_, MAP_FAILED);
        ASSERT_TRUE(keel_gpu_set_model_map_range(map_, model_size, 0, model_size, model_size));
        ::setenv("KEEL_METAL_ENABLE_COMPRESSOR_PAIR_STATE_STORE", "", 1);
        reread_switches();
    }
    // Puts back the process-wide environment and quality mode so they do not reach the next test,
    // then undoes SetUp in reverse: the base fixture is torn down while the model is still mapped.
    void TearDown() override {
        ::unsetenv("KEEL_METAL_ENABLE_COMPRESSOR_PAIR_STATE_STORE");
        keel_gpu_set_quality(0);
        GpuTest::TearDown();
        ::munmap(map_, model_size);
        ::close(fd_);
    }
    void* map_ = nullptr;
    int fd_ = -1;
};

// Returns a new tensor that the caller must free; a failed write is recorded but does not stop the
// test.
keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

std::vector<float> download(keel_gpu_tensor t, std::size_t n) {
    std::vector<float> v(n);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, v.data(), 4 * n));
    return v;
}

// The state and outputs of one path, from a state of seeded rows.
struct Outcome {
    std::vector<float> kv, score, state_kv, state_score;
};

TEST_F(CompressorPair, FusedStoreEqualsThePairedProductThenTheOneRowStore) {
    struct Case {
        std::uint32_t width, ratio, pos, ape_type;
        std::uint32_t row;  // the state row the token lands in
    };
    const keel_gpu_tensor x = upload(seeded(in, 63));
    // At ratio 4 the state has eight rows and a token lands in row 4 + pos % 4, so 5 goes to row
    // 5, 7 to row 7 and 0 to row 4. At ratio 128 it lands in row pos % 128, so 130 goes to row 2.
    for (const Case& c : {Case{256, 4, 5, 1, 5}, Case{512, 128, 130, 0, 2}, Case{1024, 4, 7, 0, 7}, Case{512, 4, 0, 1, 4}}) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " ratio " << c.ratio << " pos " << c.pos);
        const std::uint32_t rows = c.ratio == 4 ? 8 : c.ratio;
        const std::uint64_t ape = c.ape_type == 1 ? ape_f16_at : ape_f32_at;
        // Both paths start from the same random state. With a zeroed start, a stray write of zeros
        // to another row would go unnoticed.
        const std::vector<float> start_kv = seeded(std::size_t{rows} * c.width, 64), start_score = seeded(start_kv.size(), 65);
        Outcome got[2];
        for (int fused = 0; fused < 2; ++fused) {
            keel_gpu_tensor kv = upload(std::vector<float>(c.width, 0.0f)), score = upload(std::vector<float>(c.width, 0.0f));
            keel_gpu_tensor state_kv = upload(start_kv), state_score = upload(start_score);
            if (fused == 1) {
                ASSERT_EQ(keel_gpu_matmul_f16_pair_compressor_store_tensor(kv, score, state_kv, state_score, map_, model_size, kv_at, score_at,
                                                                           ape, c.ape_type, in, c.width, x, c.ratio, c.pos),
                          1);
            } else {
                // The reference path runs in two calls: the product fills kv and score, and the
                // store then reads them, so the order matters.
                ASSERT_EQ(keel_gpu_matmul_f16_pair_tensor(kv, score, map_, model_size, kv_at, score_at, in, c.width, x, 1), 1);
                ASSERT_EQ(keel_gpu_compressor_store_one_tensor(kv, score, state_kv, state_score, map_, model_size, ape, c.ape_type, c.width,
                                                               c.ratio, c.pos),
                          1);
            }
            got[fused] = {download(kv, c.width), download(score, c.width), download(state_kv, start_kv.size()),
                          download(state_score, start_kv.size())};
            for (keel_gpu_tensor t : {kv, score, state_kv, state_score}) keel_gpu_tensor_free(t);
        }
        EXPECT_EQ(std::memcmp(got[1].kv.data(), got[0].kv.data(), 4 * c.width), 0);
        EXPECT_EQ(std::memcmp(got[1].score.data(), got[0].score.data(), 4 * c.width), 0);
        EXPECT_EQ(got[1].state_kv, got[0].state_kv);
        EXPECT_EQ(std::memcmp(got[1].state_score.data(), got[0].state_score.data(), 4 * start_kv.size()), 0);
        // Only the token's row changed, and it holds the projected kv row.
        for (std::uint32_t r = 0; r < rows; ++r) {
            const bool changed = !std::equal(got[1].state_kv.begin() + r * c.width, got[1].state_kv.begin() + (r + 1) * c.width,
                                             start_kv.begin() + r * c.width);
            EXPECT_EQ(changed, r == c.row) << "row " << r;
        }
        // The kv row is stored as projected; the APE bias goes into the score row alone, so only
        // kv can be compared directly with its output.
        EXPECT_TRUE(std::equal(got[1].kv.begin(), got[1].kv.end(), got[1].state_kv.begin() + c.row * c.width));
    }
    keel_gpu_tensor_free(x);
}

TEST_F(CompressorPair, WhereItDoesNotApplyItAnswersZeroWithNothingEncoded) {
    const keel_gpu_tensor x = upload(seeded(in, 66));
    keel_gpu_tensor kv = upload(std::vector<float>(1024, 0.0f)), score = upload(std::vector<float>(1024, 0.0f));
    keel_gpu_tensor state_kv = upload(std::vector<float>(8 * 1024, 0.0f)), state_score = upload(std::vector<float>(8 * 1024, 0.0f));
    // The tensors fit the widest width and eight rows, and pos is fixed at 5, so the refusals
    // below come from the varied argument or switch and not from a short buffer.
    const auto fused = [&](std::uint32_t width, std::uint32_t ratio, std::uint32_t ape_type, std::uint64_t n_in) {
        return keel_gpu_matmul_f16_pair_compressor_store_tensor(kv, score, state_kv, state_score, map_, model_size, kv_at, score_at, ape_f32_at,
                                                                ape_type, n_in, width, x, ratio, 5);
    };
    std::vector<gpu::TracedDispatch> trace;
    // One trace collects the dispatches of all the calls below, so the single emptiness check at
    // the end covers them together. It is a local vector, so the global pointer must be cleared
    // before the test returns.
    gpu::dispatch_trace = &trace;
    EXPECT_EQ(fused(768, 4, 0, in), 0);
    EXPECT_EQ(fused(512, 8, 0, in), 0);
    EXPECT_EQ(fused(512, 4, 0, 2048), 0);
    // An APE type other than 0 or 1 and a ratio of 0 are invalid and answer -1, unlike the 0 of a
    // valid call the fused path declines.
    EXPECT_EQ(fused(512, 4, 2, in), -1);
    EXPECT_EQ(fused(512, 0, 0, in), -1);
    keel_gpu_set_quality(1);
    // From here on the arguments stay at an accepted shape, so the quality mode or a switch is
    // what turns the answer to 0.
    EXPECT_EQ(fused(512, 4, 0, in), 0);
    keel_gpu_set_quality(0);
    ::setenv("KEEL_METAL_DISABLE_COMPRESSOR_STORE_ONE", "", 1);
    reread_switches();
    EXPECT_EQ(fused(512, 4, 0, in), 0);
    ::unsetenv("KEEL_METAL_DISABLE_COMPRESSOR_STORE_ONE");
    ::unsetenv("KEEL_METAL_ENABLE_COMPRESSOR_PAIR_STATE_STORE");
    // The disable switch is removed together with the enable switch, so the next 0 can come only
    // from the missing enable switch.
    reread_switches();
    EXPECT_EQ(fused(512, 4, 0, in), 0);  // lavapipe is neither an M3 nor an M5
    gpu::dispatch_trace = nullptr;
    EXPECT_TRUE(trace.empty());
    for (keel_gpu_tensor t : {x, kv, score, state_kv, state_score}) keel_gpu_tensor_free(t);
}

}  // namespace compressor_pair_test
