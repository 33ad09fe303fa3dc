// The KV compressor on lavapipe: stores land in the right state rows with
// their APE-biased scores, a window pools as keel's CPU pools the state, the
// decode update normalises and rotates the row into its cache row, and the
// ratio-4 shift carries the window into the previous-window rows.
#include <fcntl.h>
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_compressor_prefill.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_rope.h"

namespace compressor_test {

using keel_gpu_test::GpuTest;

// The same seed and range give the same values on each call, which lets a test rebuild its input
// instead of keeping it. Values lie in [lo, hi).
std::vector<float> seeded(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

// One compressor geometry with its tables in the model file.
struct Shape {
    std::uint32_t head_dim, ratio;
    std::uint64_t ape_f32, ape_f16, norm;
    // At ratio 4 a token's row holds two halves of head_dim values each, so the width is 1024 for
    // head_dim 512; at ratio 128 it is head_dim itself.
    std::uint32_t width() const { return ratio == 4 ? 2 * head_dim : head_dim; }
    // Ratio 4 keeps two windows, the previous one in rows 0-3 and the current one in rows 4-7.
    // Other ratios keep the current window alone.
    std::uint32_t rows() const { return ratio == 4 ? 8 : ratio; }
};
// Offsets are in bytes and the regions must not overlap. Ratio 4 has 4 * 1024 APE values: F32
// fills 0 to 16384, F16 fills 16384 to 24576, and the 512 norm weights end at 26624. Ratio 128 has
// 128 * 128 values: F32 from 32768 to 98304, F16 to 131072, then 128 norm weights ending at
// 131584, inside model_size.
constexpr Shape ratio4{512, 4, 0, 16384, 24576};
constexpr Shape ratio128{128, 128, 32768, 98304, 131072};
constexpr std::uint64_t model_size = 135168;

// The model file's values as the GPU reads them (F16 tables widened).
struct Model {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(model_size, 0);
    // Builds the tables of both shapes. The F16 table is the F32 one rounded, so the two APE types
    // differ only by that rounding, and the norm weights stay between 0.5 and 1.5.
    Model() {
        unsigned seed = 11;
        for (const Shape& s : {ratio4, ratio128}) {
            const std::vector<float> ape = seeded(std::size_t{s.ratio} * s.width(), seed++, -2.0f, 2.0f);
            std::memcpy(bytes.data() + s.ape_f32, ape.data(), 4 * ape.size());
            for (std::size_t i = 0; i < ape.size(); ++i) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(ape[i]);
                std::memcpy(bytes.data() + s.ape_f16 + 2 * i, &h, 2);
            }
            const std::vector<float> norm = seeded(s.head_dim, seed++, 0.5f, 1.5f);
            std::memcpy(bytes.data() + s.norm, norm.data(), 4 * norm.size());
        }
    }
    // APE value i of the shape's table of `type`.
    float ape(const Shape& s, std::uint32_t type, std::size_t i) const {
        // Type 0 reads the F32 table and any other value the F16 one. The F16 value is widened
        // after rounding, so expected scores carry the same rounding as the GPU's input. The
        // copies avoid reading a byte array through another type.
        if (type == 0) {
            float v;
            std::memcpy(&v, bytes.data() + s.ape_f32 + 4 * i, 4);
            return v;
        }
        ggml_fp16_t h;
        std::memcpy(&h, bytes.data() + s.ape_f16 + 2 * i, 2);
        return ggml_fp16_to_fp32(h);
    }
    std::vector<float> norm(const Shape& s) const {
        std::vector<float> w(s.head_dim);
        std::memcpy(w.data(), bytes.data() + s.norm, 4 * w.size());
        return w;
    }
};

keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

// The count n is in floats but the offset is in bytes, so row r of a cache with d values per row
// starts at 4 * d * r.
std::vector<float> download(keel_gpu_tensor t, std::size_t n, std::uint64_t offset = 0) {
    std::vector<float> v(n);
    EXPECT_TRUE(keel_gpu_tensor_read(t, offset, v.data(), 4 * n));
    return v;
}

// The allowed error grows with the expected value: at tolerance 1e-5 and want 3 it is 4e-5. Zero
// tolerance demands equal values, though 0 and -0 still match. An infinite expected value can't be
// checked here, as infinity minus infinity is NaN and counts as wrong.
void expect_near_rows(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The negated comparison makes a NaN count as wrong. The counter goes up for each wrong
        // value, while only the first five are printed.
        if (!(std::fabs(got[i] - want[i]) <= tolerance * (1.0f + std::fabs(want[i]))) && wrong++ < 5) {
            ADD_FAILURE() << what << " value " << i << ": " << got[i] << " want " << want[i];
        }
    }
    EXPECT_EQ(wrong, 0u) << what;
}

// Compares the raw bytes, so unlike a float comparison it tells 0 from -0.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * want.size()), 0) << what;
}

// The CPU's mirror of the state: the stores and the pool of keel's CPU path.
struct CpuState {
    // Members are initialised in the order declared here, and the constructor sizes score from kv,
    // so kv must stay before score. The starting score of -1e30 gives a row no weight in the
    // softmax once a real score is present.
    Shape s;
    std::vector<float> kv, score;
    explicit CpuState(const Shape& shape)
        : s(shape), kv(std::size_t{shape.rows()} * shape.width(), 0.0f), score(kv.size(), -1e30f) {}
    void store(const Model& m, std::uint32_t type, std::uint32_t pos, const float* kv_row, const float* score_row) {
        // Position 6 at ratio 4 has place 2 and goes to state row 6; position 130 at ratio 128
        // also has place 2 but goes to row 2. The APE row is the place, not the state row, so both
        // use APE row 2.
        const std::uint32_t w = s.width(), place = pos % s.ratio, row = s.ratio == 4 ? 4 + place : place;
        for (std::uint32_t c = 0; c < w; ++c) {
            kv[std::size_t{row} * w + c] = kv_row[c];
            score[std::size_t{row} * w + c] = score_row[c] + m.ape(s, type, std::size_t{place} * w + c);
        }
    }
    // Reads the state without changing it. At ratio 4 it must run before shift(), which overwrites
    // the previous window's rows.
    std::vector<float> pool() const {
        std::vector<float> out(s.head_dim);
        compressor_pool_decode_state(out.data(), kv.data(), score.data(), s.head_dim, s.ratio);
        return out;
    }
    // Meant for the eight-row state of ratio 4: rows 4-7 are copied over rows 0-3. Rows 4-7 keep
    // their old values until later stores replace them, and the tests compare those leftovers with
    // the GPU's state too.
    void shift() {
        const std::size_t half = 4 * std::size_t{s.width()};
        std::copy(kv.begin() + half, kv.end(), kv.begin());
        std::copy(score.begin() + half, score.end(), score.begin());
    }
};

class Compressor : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start();
        const std::filesystem::path path = root_ / "compressor.bin";
        // The temporary stream closes at the end of the statement, so the whole file is written
        // before it is mapped.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(model_.bytes.data()), model_size);
        fd_ = ::open(path.c_str(), O_RDONLY);
        map_ = ::mmap(nullptr, model_size, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(map_, MAP_FAILED);
        ASSERT_TRUE(keel_gpu_set_model_map_range(map_, model_size, 0, model_size, model_size));
    }
    // The base fixture is torn down first, while the model mapping it was given still exists.
    void TearDown() override {
        GpuTest::TearDown();
        ::munmap(map_, model_size);
        ::close(fd_);
    }
    // A fresh GPU state (kv 0, scores -1e30).
    void fresh_state(const Shape& s) {
        // The starting values match those of CpuState, so both sides can be compared from the
        // first store on. The members are overwritten without being freed, so an earlier state
        // must go through free_state() first.
        const std::size_t n = std::size_t{s.rows()} * s.width();
        state_kv_ = upload(std::vector<float>(n, 0.0f));
        state_score_ = upload(std::vector<float>(n, -1e30f));
    }
    void free_state() {
        keel_gpu_tensor_free(state_kv_);
        keel_gpu_tensor_free(state_score_);
    }
    // Picks the byte offset of the table that matches the type; the two must be passed together,
    // since the offset alone does not say how to read it.
    std::uint64_t ape(const Shape& s, std::uint32_t type) const { return type == 0 ? s.ape_f32 : s.ape_f16; }
    // Feeds one token. The cache row is pos / ratio, so all tokens of a window name the same row,
    // which is filled at the window's last token. With n_rot 0 the row is left unrotated. A
    // row_stored of 1 says that the token's row is already in the state.
    int update(const Shape& s, std::uint32_t type, keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor cache, std::uint32_t pos,
               std::uint32_t n_rot, int row_stored = 0) {
        return keel_gpu_compressor_update_tensor(kv, score, state_kv_, state_score_, cache, map_, model_size, ape(s, type), 1e4f, 1.0f, 0.0f,
                                                 1.0f, 32.0f, 1.0f, eps_, type, s.norm, 0, s.head_dim, s.ratio, pos, pos / s.ratio, n_rot,
                                                 65536, row_stored);
    }
    // Decodes tokens first .. first + n - 1 of the rows (W values each) one
    // by one from the current state; the emitted rows land in cache rows
    // pos / ratio.
    void decode(const Shape& s, const std::vector<float>& kv, const std::vector<float>& score, std::uint32_t first, std::uint32_t n,
                keel_gpu_tensor cache) {
        // Rows are picked by absolute position, so kv and score must start at token 0 even when
        // first is larger. A failed update ends only this helper, and the calling test goes on.
        const std::size_t w = s.width();
        for (std::uint32_t pos = first; pos < first + n; ++pos) {
            keel_gpu_tensor kv_row = upload(std::vector<float>(kv.begin() + pos * w, kv.begin() + (pos + 1) * w));
            keel_gpu_tensor score_row = upload(std::vector<float>(score.begin() + pos * w, score.begin() + (pos + 1) * w));
            ASSERT_EQ(update(s, 0, kv_row, score_row, cache, pos, 64), 1);
            keel_gpu_tensor_free(kv_row);
            keel_gpu_tensor_free(score_row);
        }
    }
    // Takes n tokens at once, with the F32 APE table, a rotation of 64 and the same constants as
    // decode(), so the rows of both can be compared.
    int prefill(const Shape& s, keel_gpu_tensor out, keel_gpu_tensor kv, keel_gpu_tensor score, std::uint32_t pos0, std::uint32_t n) {
        return keel_gpu_compressor_prefill_tensor(out, state_kv_, state_score_, kv, score, map_, model_size, s.ape_f32, 1e4f, 1.0f, 0.0f, 1.0f,
                                                  32.0f, 1.0f, eps_, 0, s.norm, 0, s.head_dim, s.ratio, pos0, n, 64, 65536, 0);
    }
    // Has no ratio argument, as this entry point serves ratio 4 alone. It reads the previous
    // window from the current state, so that state must hold the tokens just before pos0.
    int replay(const Shape& s, keel_gpu_tensor out, keel_gpu_tensor kv, keel_gpu_tensor score, std::uint32_t pos0, std::uint32_t n) {
        return keel_gpu_compressor_prefill_ratio4_replay_tensor(out, state_kv_, state_score_, kv, score, map_, model_size, s.ape_f32, 1e4f, 1.0f,
                                                                0.0f, 1.0f, 32.0f, 1.0f, eps_, 0, s.norm, 0, s.head_dim, pos0, n, 64, 65536, 0);
    }
    Model model_;
    void* map_ = nullptr;
    int fd_ = -1;
    keel_gpu_tensor state_kv_ = nullptr, state_score_ = nullptr;
    // Passed both to the GPU calls and to the CPU norm; the expected rows hold only while both use
    // the same value.
    const float eps_ = 1e-6f;
};

// Decodes positions 0 .. windows·ratio - 1 through the update (no rotation)
// and checks every emitted row against the CPU's pool then weighted norm,
// and the state after every window against the CPU mirror.
TEST_F(Compressor, DecodeWindowsEqualTheCpusPoolAndNormAtBothRatiosAndApeTypes) {
    struct Case {
        const Shape* s;
        std::uint32_t type, windows;
        bool batch_store;  // the decode store through the batch store
    };
    // Each ratio runs with both APE types and with both store paths, but not in every combination.
    for (const Case& c : {Case{&ratio4, 0, 3, false}, Case{&ratio4, 1, 3, true}, Case{&ratio128, 0, 2, true}, Case{&ratio128, 1, 2, false}}) {
        const Shape& s = *c.s;
        SCOPED_TRACE(testing::Message() << "ratio " << s.ratio << " ape type " << c.type << " batch store " << c.batch_store);
        if (c.batch_store) ::setenv("KEEL_METAL_DISABLE_COMPRESSOR_STORE_ONE", "0", 1);
        // Switches are read again in every case, also when nothing was set, so a case does not
        // keep the store path of the one before.
        reread_switches();
        fresh_state(s);
        CpuState cpu(s);
        const std::uint32_t n = c.windows * s.ratio, w = s.width();
        const std::vector<float> kv = seeded(std::size_t{n} * w, 21), score = seeded(std::size_t{n} * w, 22, -3.0f, 3.0f);
        keel_gpu_tensor cache = upload(std::vector<float>(std::size_t{c.windows} * s.head_dim, 0.0f));
        const std::vector<float> weight = model_.norm(s);
        for (std::uint32_t pos = 0; pos < n; ++pos) {
            keel_gpu_tensor kv_row = upload(std::vector<float>(kv.begin() + std::size_t{pos} * w, kv.begin() + std::size_t{pos + 1} * w));
            keel_gpu_tensor score_row =
                upload(std::vector<float>(score.begin() + std::size_t{pos} * w, score.begin() + std::size_t{pos + 1} * w));
            ASSERT_EQ(update(s, c.type, kv_row, score_row, cache, pos, 0), 1);
            cpu.store(model_, c.type, pos, kv.data() + std::size_t{pos} * w, score.data() + std::size_t{pos} * w);
            // A window closes at its last position: 3, 7 and 11 at ratio 4, which fill cache rows
            // 0, 1 and 2. Row 2 starts at byte 4 * 512 * 2 = 4096.
            if ((pos + 1) % s.ratio == 0) {
                const std::vector<float> pooled = cpu.pool();
                std::vector<float> want(s.head_dim);
                keel_rms_norm_row(want.data(), pooled.data(), weight.data(), s.head_dim, eps_);
                expect_near_rows(download(cache, s.head_dim, 4ull * s.head_dim * (pos / s.ratio)), want, 2e-5f, "compressed row");
                // The CPU state is shifted only after pooling and before the comparison, because
                // the GPU update has already shifted its own state by then. At ratio 128 nothing
                // moves, and the next window overwrites the rows in place.
                if (s.ratio == 4) cpu.shift();
                expect_same_bits(download(state_kv_, cpu.kv.size()), cpu.kv, "state kv");
                expect_near_rows(download(state_score_, cpu.score.size()), cpu.score, 0.0f, "state score");
            }
            keel_gpu_tensor_free(kv_row);
            keel_gpu_tensor_free(score_row);
        }
        keel_gpu_tensor_free(cache);
        free_state();
        ::unsetenv("KEEL_METAL_DISABLE_COMPRESSOR_STORE_ONE");
    }
}

// Ratio 4 from a fresh state: the first window pools the second halves of
// positions 0-3 alone (the fresh rows weigh nothing), and the shift leaves
// those four full rows in rows 0-3.
TEST_F(Compressor, TheFirstRatio4WindowPoolsTheSecondHalvesAloneAndShiftsThem) {
    const Shape& s = ratio4;
    const std::uint32_t w = s.width(), d = s.head_dim;
    fresh_state(s);
    const std::vector<float> kv = seeded(4ull * w, 31), score = seeded(4ull * w, 32, -3.0f, 3.0f);
    keel_gpu_tensor cache = upload(std::vector<float>(d, 0.0f));
    for (std::uint32_t pos = 0; pos < 4; ++pos) {
        keel_gpu_tensor kv_row = upload(std::vector<float>(kv.begin() + pos * w, kv.begin() + (pos + 1) * w));
        keel_gpu_tensor score_row = upload(std::vector<float>(score.begin() + pos * w, score.begin() + (pos + 1) * w));
        ASSERT_EQ(update(s, 0, kv_row, score_row, cache, pos, 0), 1);
        keel_gpu_tensor_free(kv_row);
        keel_gpu_tensor_free(score_row);
    }
    std::vector<float> pooled(d);
    // The expected pool is computed here in double precision instead of through CpuState, so it
    // also checks the rule itself. Index r * w + d + c is column c of the second half of row r.
    // Positions 0-3 have places 0-3, so the same index serves the APE table.
    for (std::uint32_t c = 0; c < d; ++c) {
        double m = -1e300, sum = 0, acc = 0;
        // Subtracting the largest score makes the largest weight exactly 1 and keeps the
        // exponentials from overflowing.
        for (std::uint32_t r = 0; r < 4; ++r) m = std::max(m, double(score[r * w + d + c] + model_.ape(s, 0, r * w + d + c)));
        for (std::uint32_t r = 0; r < 4; ++r) {
            const double e = std::exp(double(score[r * w + d + c] + model_.ape(s, 0, r * w + d + c)) - m);
            sum += e;
            acc += e * kv[r * w + d + c];
        }
        pooled[c] = float(acc / sum);
    }
    std::vector<float> want(d);
    keel_rms_norm_row(want.data(), pooled.data(), model_.norm(s).data(), d, eps_);
    expect_near_rows(download(cache, d), want, 2e-5f, "first window");
    // The comparison covers the full width, so the first halves, which had no part in this
    // window's pool, must be carried over as well.
    expect_same_bits(download(state_kv_, 4ull * w), kv, "rows 0-3 after the shift");
    keel_gpu_tensor_free(cache);
    free_state();
}

// The emitted row is the unrotated one turned to the window's first
// position (127 and 255 at ratio 128 go to 0 and 128) in its cache row.
TEST_F(Compressor, TheEmittedRowIsRotatedToItsWindowsFirstPosition) {
    const Shape& s = ratio128;
    const std::uint32_t w = s.width(), d = s.head_dim, n_rot = 64;
    keel_gpu_tensor plain = upload(std::vector<float>(2ull * d, 0.0f)), rotated = upload(std::vector<float>(2ull * d, 0.0f));
    // Both passes feed identical tokens, rebuilt from the same seeds, and differ only in the
    // rotation argument.
    for (keel_gpu_tensor cache : {plain, rotated}) {
        fresh_state(s);
        for (std::uint32_t pos = 0; pos < 256; ++pos) {
            keel_gpu_tensor kv_row = upload(seeded(w, 100 + pos)), score_row = upload(seeded(w, 500 + pos, -3.0f, 3.0f));
            ASSERT_EQ(update(s, 1, kv_row, score_row, cache, pos, cache == plain ? 0 : n_rot), 1);
            keel_gpu_tensor_free(kv_row);
            keel_gpu_tensor_free(score_row);
        }
        free_state();
    }
    for (std::uint32_t row = 0; row < 2; ++row) {
        keel_gpu_tensor view = keel_gpu_tensor_view(plain, 4ull * d * row, 4ull * d);
        // Rotates the plain row in place through a view, at position 0 for row 0 and 128 for row
        // 1. The rotation constants must equal those passed in update(), or the bits would not
        // match.
        ASSERT_EQ(keel_gpu_rope_tail_tensor(view, 1, 1, d, n_rot, 128 * row, 65536, 0, 1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f), 1);
        keel_gpu_tensor_free(view);
    }
    expect_same_bits(download(rotated, 2ull * d), download(plain, 2ull * d), "rotated rows");
    keel_gpu_tensor_free(plain);
    keel_gpu_tensor_free(rotated);
}

// A stored row inside a window is 1 with nothing encoded; a batch of 3 at
// pos0 2 lands in rows 6, 7 and 4 with APE rows 2, 3 and 0, the fused APE
// kernel giving the gather's bits; the one-row store equals the batch store.
TEST_F(Compressor, StoresLandInTheirStateRowsAndTheFusedApeAddKeepsTheBits) {
    const Shape& s = ratio4;
    const std::uint32_t w = s.width();
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    fresh_state(s);
    keel_gpu_tensor kv = upload(seeded(3ull * w, 41)), score = upload(seeded(3ull * w, 42)), cache = upload(std::vector<float>(512, 0.0f));
    // Position 1 does not close a window and its row is declared stored, so neither a store nor a
    // pool is left to do.
    EXPECT_EQ(update(s, 0, kv, score, cache, 1, 0, 1), 1);
    EXPECT_TRUE(trace.empty());
    gpu::dispatch_trace = nullptr;
    free_state();
    std::vector<std::vector<float>> scores;
    // The cast gives both list elements one type, without which the loop would not compile. The
    // order fixes the layout of scores: entries 0 and 1 are the plain F32 and F16 runs, 2 and 3
    // the fused ones.
    for (const char* fused : {static_cast<const char*>(nullptr), ""}) {
        for (std::uint32_t type : {0u, 1u}) {
            if (fused != nullptr) ::setenv("KEEL_METAL_ENABLE_COMPRESSOR_APE_ADD", fused, 1);
            reread_switches();
            fresh_state(s);
            ASSERT_EQ(keel_gpu_compressor_store_batch_tensor(kv, score, state_kv_, state_score_, map_, model_size, ape(s, type), type, 512, 4, 2,
                                                             3),
                      1);
            CpuState cpu(s);
            const std::vector<float> host_kv = download(kv, 3ull * w), host_score = download(score, 3ull * w);
            // The mirror takes tokens 2, 3 and 4 one by one. Token 4 belongs to the next window,
            // so it wraps to place 0 without a shift; the batch store only stores.
            for (std::uint32_t t = 0; t < 3; ++t) cpu.store(model_, type, 2 + t, host_kv.data() + t * w, host_score.data() + t * w);
            expect_same_bits(download(state_kv_, cpu.kv.size()), cpu.kv, "batch kv rows 6, 7, 4");
            expect_same_bits(download(state_score_, cpu.score.size()), cpu.score, "batch scores");
            scores.push_back(download(state_score_, cpu.score.size()));
            free_state();
            ::unsetenv("KEEL_METAL_ENABLE_COMPRESSOR_APE_ADD");
        }
    }
    expect_same_bits(scores[2], scores[0], "fused F32 APE");
    expect_same_bits(scores[3], scores[1], "fused F16 APE");
    keel_gpu_tensor_free(kv);
    keel_gpu_tensor_free(score);
    keel_gpu_tensor_free(cache);
}

TEST_F(Compressor, BadArgumentsFailSilentlyAndShortBuffersSayWhy) {
    const Shape& s = ratio4;
    fresh_state(s);
    keel_gpu_tensor kv = upload(seeded(s.width(), 51)), score = upload(seeded(s.width(), 52)), cache = upload(std::vector<float>(512, 0.0f));
    ::testing::internal::CaptureStderr();
    // Five tokens at ratio 4 would put tokens 0 and 4 both in state row 4, so the result would
    // depend on the order of the writes.
    EXPECT_EQ(keel_gpu_compressor_store_batch_tensor(kv, score, state_kv_, state_score_, map_, model_size, 0, 0, 512, 4, 0, 5), 0);  // rows shared
    EXPECT_EQ(update(s, 2, kv, score, cache, 3, 0), 0);   // ape type
    EXPECT_EQ(update(s, 0, kv, score, cache, 3, 3), 0);   // odd rotation
    // Position 7 closes window 1, whose row would end at byte 4096, while the cache has 2048.
    EXPECT_EQ(update(s, 0, kv, score, cache, 7, 0), 0);   // cache row 1 of a one-row cache
    // The APE table needs 16384 bytes but would start 8 bytes before the end of the model.
    EXPECT_EQ(keel_gpu_compressor_update_tensor(kv, score, state_kv_, state_score_, cache, map_, model_size, model_size - 8, 1e4f, 1, 0, 1, 32, 1,
                                                eps_, 0, s.norm, 0, 512, 4, 3, 0, 0, 65536, 0),
              0);
    const std::string log = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    // The exact match also proves that the first three calls printed nothing, as only the short
    // cache and the APE range have a line here, in call order.
    EXPECT_EQ(log,
              "keel: Metal compressor update received undersized buffers\n"
              "keel: Metal compressor tensor range is outside the mapped model\n");
    keel_gpu_tensor_free(kv);
    keel_gpu_tensor_free(score);
    keel_gpu_tensor_free(cache);
    free_state();
}

// Ratio 4 over 10 tokens: two rows, state rows 0-3 = tokens 4-7 and 4-5 =
// tokens 8-9, the rest empty; decoding 10 and 11 after it equals decoding
// all 12; the direct, packing and generic planes give the same bits.
TEST_F(Compressor, Ratio4PrefillEqualsDecodingAndLeavesTheDecodeState) {
    const Shape& s = ratio4;
    const std::uint32_t w = s.width(), d = s.head_dim;
    const std::vector<float> kv = seeded(12ull * w, 71), score = seeded(12ull * w, 72, -3.0f, 3.0f);
    fresh_state(s);
    keel_gpu_tensor decoded = upload(std::vector<float>(3ull * d, 0.0f));
    // Decoding all 12 tokens gives the three reference rows for every mode below.
    decode(s, kv, score, 0, 12, decoded);
    free_state();
    const std::vector<float> want = download(decoded, 3ull * d);
    keel_gpu_tensor kv_rows = upload(kv), score_rows = upload(score);
    std::vector<std::vector<float>> planes;
    struct Mode {
        const char* name;
        const char* kernel;  // the fused kernel that builds or pools the planes
    };
    // The generic mode must stay first: its rows become planes[0], the reference for the other
    // two.
    for (const Mode& mode : {Mode{"", "generic"}, Mode{"KEEL_METAL_ENABLE_COMPRESSOR_RATIO4_PACK_FUSION", "kernel_dsv4_compressor_pack_ratio4"},
                             Mode{"KEEL_METAL_ENABLE_COMPRESSOR_RATIO4_DIRECT_POOL", "kernel_dsv4_softmax_pool_ratio4_direct"}}) {
        SCOPED_TRACE(mode.kernel);
        if (*mode.name != '\0') ::setenv(mode.name, "", 1);
        reread_switches();
        fresh_state(s);
        keel_gpu_tensor out = upload(std::vector<float>(3ull * d, 0.0f));
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        // Only 10 of the 12 uploaded rows are used: two full windows and two tokens left over. The
        // trace is switched off right after, so it holds the prefill's kernels and not those of
        // the later decode.
        ASSERT_EQ(prefill(s, out, kv_rows, score_rows, 0, 10), 1);
        gpu::dispatch_trace = nullptr;
        const auto ran = [&](const char* kernel) {
            return std::any_of(trace.begin(), trace.end(), [&](const gpu::TracedDispatch& t) { return t.kernel == kernel; });
        };
        // Each fused kernel must run in its own mode and in no other. Without this, a switch with
        // no effect would still pass the bit comparison, as the generic path would be compared
        // with itself.
        EXPECT_EQ(ran("kernel_dsv4_compressor_pack_ratio4"), std::strcmp(mode.kernel, "kernel_dsv4_compressor_pack_ratio4") == 0);
        EXPECT_EQ(ran("kernel_dsv4_softmax_pool_ratio4_direct"), std::strcmp(mode.kernel, "kernel_dsv4_softmax_pool_ratio4_direct") == 0);
        planes.push_back(download(out, 2ull * d));
        expect_near_rows(planes.back(), std::vector<float>(want.begin(), want.begin() + 2 * d), 1e-5f, "prefill rows");
        const std::vector<float> state = download(state_kv_, 8ull * w), state_score = download(state_score_, 8ull * w);
        // Six rows of the state are compared with tokens 4-9 in one piece, as the previous window
        // and the two leftover tokens lie next to each other.
        expect_same_bits(std::vector<float>(state.begin(), state.begin() + 6 * w), std::vector<float>(kv.begin() + 4 * w, kv.begin() + 10 * w),
                         "state rows 0-5");
        EXPECT_EQ(std::vector<float>(state.begin() + 6 * w, state.end()), std::vector<float>(2 * w, 0.0f));
        // The fresh state held -1e30 here, so minus infinity shows that the prefill wrote these
        // rows itself. They are compared directly because expect_near_rows would reject matching
        // infinities.
        for (std::size_t i = 6 * w; i < 8 * w; ++i) ASSERT_EQ(state_score[i], -INFINITY);
        // Tokens 10 and 11 fill state rows 6 and 7 and close window 2, whose row goes to row 2 of
        // out, at byte 8 * d.
        decode(s, kv, score, 10, 2, out);
        expect_near_rows(download(out, d, 8ull * d), std::vector<float>(want.begin() + 2 * d, want.end()), 1e-5f, "row after the prefill");
        keel_gpu_tensor_free(out);
        free_state();
        ::unsetenv(mode.name);
    }
    expect_same_bits(planes[1], planes[0], "packing kernel");
    expect_same_bits(planes[2], planes[0], "direct kernel");
    keel_gpu_tensor_free(decoded);
    keel_gpu_tensor_free(kv_rows);
    keel_gpu_tensor_free(score_rows);
}

// Ratio 128 over 300 tokens pools two windows and keeps the 44 after them.
TEST_F(Compressor, Ratio128PrefillPoolsItsWindowsAndKeepsTheRemainder) {
    const Shape& s = ratio128;
    const std::uint32_t w = s.width(), d = s.head_dim;
    const std::vector<float> kv = seeded(300ull * w, 73), score = seeded(300ull * w, 74, -3.0f, 3.0f);
    fresh_state(s);
    keel_gpu_tensor decoded = upload(std::vector<float>(2ull * d, 0.0f));
    decode(s, kv, score, 0, 300, decoded);
    // Only 44 rows are compared, since 300 = 2 * 128 + 44. After decoding, rows 0-43 hold tokens
    // 256-299, while rows 44-127 still hold tokens 172-255 of the second window.
    const std::vector<float> want_state = download(state_kv_, 44ull * w);
    free_state();
    fresh_state(s);
    keel_gpu_tensor kv_rows = upload(kv), score_rows = upload(score), out = upload(std::vector<float>(2ull * d, 0.0f));
    ASSERT_EQ(prefill(s, out, kv_rows, score_rows, 0, 300), 1);
    expect_near_rows(download(out, 2ull * d), download(decoded, 2ull * d), 1e-5f, "prefill rows");
    expect_same_bits(download(state_kv_, 44ull * w), want_state, "remainder rows");
    for (keel_gpu_tensor t : {decoded, kv_rows, score_rows, out}) keel_gpu_tensor_free(t);
    free_state();
}

// Replay at pos0 8 of 8 tokens pools row 0 from the saved state's rows 0-3
// and equals decoding those tokens; 6 tokens are rejected.
TEST_F(Compressor, Ratio4ReplayContinuesFromTheSavedState) {
    const Shape& s = ratio4;
    const std::uint32_t w = s.width(), d = s.head_dim;
    const std::vector<float> kv = seeded(16ull * w, 75), score = seeded(16ull * w, 76, -3.0f, 3.0f);
    fresh_state(s);
    keel_gpu_tensor decoded = upload(std::vector<float>(4ull * d, 0.0f));
    decode(s, kv, score, 0, 8, decoded);
    // The copy is taken between the two decodes, when rows 0-3 hold tokens 4-7, the previous
    // window the replay needs. Decoding then goes on from the same state to give the expected
    // result.
    const std::vector<float> saved_kv = download(state_kv_, 8ull * w), saved_score = download(state_score_, 8ull * w);
    decode(s, kv, score, 8, 8, decoded);
    const std::vector<float> want_state = download(state_kv_, 4ull * w);
    free_state();
    state_kv_ = upload(saved_kv);
    state_score_ = upload(saved_score);
    // The replay's input starts at token 8, so its row 0 is position pos0, unlike decode(), which
    // indexes from token 0.
    keel_gpu_tensor kv_rows = upload(std::vector<float>(kv.begin() + 8 * w, kv.end()));
    keel_gpu_tensor score_rows = upload(std::vector<float>(score.begin() + 8 * w, score.end()));
    keel_gpu_tensor out = upload(std::vector<float>(2ull * d, 0.0f));
    // Six tokens do not fill whole windows of four. The rejected call comes first on purpose of
    // order: the next one uses the same state and output, so it would fail if the rejection had
    // changed the saved rows.
    EXPECT_EQ(replay(s, out, kv_rows, score_rows, 8, 6), 0);
    ASSERT_EQ(replay(s, out, kv_rows, score_rows, 8, 8), 1);
    // The replay writes windows 2 and 3 to rows 0 and 1 of out, while decoding put them in rows 2
    // and 3, hence the offset of 8 * d bytes.
    expect_near_rows(download(out, 2ull * d), download(decoded, 2ull * d, 8ull * d), 1e-5f, "replayed rows");
    expect_same_bits(download(state_kv_, 4ull * w), want_state, "state rows 0-3");
    for (keel_gpu_tensor t : {decoded, kv_rows, score_rows, out}) keel_gpu_tensor_free(t);
    free_state();
}

}  // namespace compressor_test

namespace compressor_test {

// One window pooled by the reference graph's steps (transposed planes, the
// row softmax, product, row sums) equals a float64 softmax pool, through the
// scalar row softmax for 5 rows and the 4-wide one for 8.
TEST_F(Compressor, TheSingleRowPoolIsTheRowSoftmaxChain) {
    const std::uint32_t dim = 64;
    for (const std::uint32_t rows : {5u, 8u}) {
        SCOPED_TRACE(rows);
        const std::vector<float> kv = seeded(std::size_t{rows} * dim, 61 + rows), score = seeded(std::size_t{rows} * dim, 71 + rows, -4, 4);
        // The output starts at -7, which a weighted mean of values between -1 and 1 can't reach,
        // so a column left unwritten fails the check.
        keel_gpu_tensor tkv = upload(kv), tscore = upload(score), out = upload(std::vector<float>(dim, -7.0f));
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        int must_commit = 0;
        // The must_commit value filled in here has to be handed to the finish call together with
        // the buffer.
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        ASSERT_NE(cb, nullptr);
        // Strides are in bytes: with dim 64 a row takes 256, and a window of 5 rows takes 1280.
        // The final 1 asks for a single pooled row.
        EXPECT_TRUE(keel_gpu_encode_dsv4_softmax_pool(cb, out, tkv->buffer, tkv->offset, 4ull * dim, 4ull * dim * rows, tscore->buffer,
                                                      tscore->offset, 4ull * dim, 4ull * dim * rows, dim, rows, 1));
        ASSERT_EQ(keel_gpu_finish_command_buffer(cb, must_commit, "pool"), 1);
        gpu::dispatch_trace = nullptr;
        // The 4-wide kernel is expected only when the row count divides by 4, so 8 rows use it and
        // 5 fall to the scalar one.
        const char* softmax = rows % 4 == 0 ? "kernel_soft_max_f32_4" : "kernel_soft_max_f32";
        EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [&](const gpu::TracedDispatch& d) { return d.kernel == softmax; }));
        const std::vector<float> got = download(out, dim);
        for (std::uint32_t c = 0; c < dim; ++c) {
            // The reference is a softmax down each column in double precision, with the largest
            // score subtracted first so that no exponential overflows.
            double m = -1e300, sum = 0, acc = 0;
            for (std::uint32_t r = 0; r < rows; ++r) m = std::max(m, double(score[r * dim + c]));
            for (std::uint32_t r = 0; r < rows; ++r) {
                const double w = std::exp(double(score[r * dim + c]) - m);
                sum += w;
                acc += w * kv[r * dim + c];
            }
            // The limit has a fixed and a relative part, so a mean near 0 still has some room: for
            // 0.5 it is 6e-6.
            EXPECT_NEAR(got[c], acc / sum, 1e-6 + 1e-5 * std::fabs(acc / sum)) << "column " << c;
        }
        for (keel_gpu_tensor t : {tkv, tscore, out}) keel_gpu_tensor_free(t);
    }
}

}  // namespace compressor_test
