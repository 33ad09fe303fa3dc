/*
 * Checks how a model file mapped into memory is cut into GPU buffer views, and how byte ranges are
 * then looked up in them. The planner is tested on plain numbers; the other tests use a 300 MiB
 * file whose known bytes are read back through the views, the warm-up and the file descriptor. A
 * lookup gives a buffer plus an inner offset, and that offset has to be added to reach the
 * requested byte. Switches come from the environment and are reread after each change, and
 * progress text is checked on both a pseudo-terminal and a captured stream.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/mman.h>

#include <functional>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace model_views_test {

using keel_gpu_test::GpuTest;

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t mib = 1 << 20;

// Each view starts size - overlap after the one before, so a tensor no longer than the overlap
// lies whole in at least one view. The last view is cut to end at the cover.
TEST(GpuModelViewPlan, OneViewPerSizeAndOverlappingSteps) {
    struct Case {
        const char* what;
        std::uint64_t cover, size, overlap;
        std::vector<keel_gpu_view_span> views;
    };
    // In pages, Z is 32 and V is 3, so the step is 29. Three views cover 29 + 29 + 32 = 90 pages,
    // which is 3Z - 2V; a cover of 33 pages leaves a second view of just 4.
    const std::uint64_t z = 32 * page;
    const std::uint64_t v = 3 * page;
    const Case cases[] = {
        {"exactly one view", z, z, v, {{page, z}}},
        {"a byte over: a second view at Z - V", z + page, z, v, {{page, z}, {page + z - v, v + page}}},
        {"three views, the last ending at the cover", 3 * z - 2 * v, z, v, {{page, z}, {page + z - v, z}, {page + 2 * (z - v), z}}},
    };
    for (const Case& c : cases) {
        std::vector<keel_gpu_view_span> planned;
        ASSERT_TRUE(keel_gpu_plan_model_views(page, c.cover, c.size, c.overlap, keel_gpu_max_model_views, planned)) << c.what;
        ASSERT_EQ(planned.size(), c.views.size()) << c.what;
        for (std::size_t i = 0; i < planned.size(); ++i) {
            EXPECT_EQ(planned[i].start, c.views[i].start) << c.what << " view " << i;
            EXPECT_EQ(planned[i].length, c.views[i].length) << c.what << " view " << i;
        }
    }
    std::vector<keel_gpu_view_span> planned;
    // With views of two pages and a step of one, n views cover n + 1 pages. 4097 pages therefore
    // need 4096 views, which is accepted, and one page more needs 4097, which is refused.
    EXPECT_TRUE(keel_gpu_plan_model_views(0, 4097 * page, 2 * page, page, keel_gpu_max_model_views, planned));
    EXPECT_EQ(planned.size(), 4096u);
    planned.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_gpu_plan_model_views(0, 4098 * page, 2 * page, page, keel_gpu_max_model_views, planned));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal model needs more mapped views than expected\n");
}

// A sparse file of 300 MiB with a marker byte at every MiB and a few
// markers near the views' edges, mapped read-only.
class MappedFile : public GpuTest {
protected:
    // More than twice the 128 MiB buffer limit asserted below, so one view or two can't cover the
    // file.
    static constexpr std::uint64_t size = 300 * mib;
    void SetUp() override {
        GpuTest::SetUp();
        const std::string path = (root_ / "model.bin").string();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd_, 0);
        // Sets the length without writing data, so bytes that are not put below read as zero.
        ASSERT_EQ(::ftruncate(fd_, size), 0);
        // The value is cut to one byte: at 7 MiB, 7 * 37 + 1 = 260 is stored as 4. Neighbouring
        // strides get different values, so a read that is off by one stride shows up.
        for (std::uint64_t at = 0; at < size; at += mib) put(at, static_cast<unsigned char>(at / mib * 37 + 1));
        // Written after the strides because 245 MiB is itself a stride position and must end up as
        // 0xa5.
        for (std::uint64_t at : markers) put(at, 0xa5);
        base_ = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(base_, MAP_FAILED);
    }
    void TearDown() override {
        // The GPU state has to go before munmap, since its views refer to the mapped pages.
        keel_gpu_cleanup();
        ::munmap(base_, size);
        ::close(fd_);
        GpuTest::TearDown();
    }
    void put(std::uint64_t at, unsigned char byte) { ASSERT_EQ(::pwrite(fd_, &byte, 1, static_cast<off_t>(at)), 1); }
    // Reads through the descriptor and not the mapping, which gives an expected value independent
    // of the views under test.
    unsigned char at(std::uint64_t offset) {
        unsigned char byte = 0;
        EXPECT_EQ(::pread(fd_, &byte, 1, static_cast<off_t>(offset)), 1);
        return byte;
    }
    // 127 MiB + 77 lies where the first two views overlap, 128 MiB + 3 is just past the end of the
    // first, and size - 1 is the last byte of the file.
    const std::vector<std::uint64_t> markers = {5, 127 * mib + 77, 128 * mib + 3, 245 * mib, size - 1};
    int fd_ = -1;
    void* base_ = nullptr;
};

TEST_F(MappedFile, MapsAsThreeViewsFindsEveryMarkerAndWarmsEachStride) {
    start();
    // Fatal because the view count and the warm-up positions below are worked out from this limit.
    ASSERT_EQ(keel_gpu_max_buffer_length(), 128 * mib);  // lavapipe's storage-buffer range
    ::testing::internal::CaptureStderr();
    // The last argument is the largest tensor size, and the overlap is that plus one page. Steps
    // of 120 MiB less 4 KiB put the third view at 240 MiB less 8 KiB, from where it reaches the
    // end of the file.
    ASSERT_TRUE(keel_gpu_set_model_map_range(base_, size, 0, size, 8 * mib));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("keel: Metal mapped mmaped model as 3 overlapping shared buffers\n"), std::string::npos) << log;
    EXPECT_EQ(keel_gpu_model_view_stats_read().resident_views, 3u);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(keel_gpu_set_model_map_range(base_, size, 0, size, 8 * mib));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the same mapping again does nothing

    // Each marker read on the GPU through the view that covers it (an 8 MiB tensor around it).
    keel_gpu_tensor out = keel_gpu_tensor_alloc(markers.size());
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        // Rounds down to a page, then pulls back so that 8 MiB still fit in the file: marker 5
        // gives 0, and size - 1 gives 292 MiB. The range from 127 MiB runs to 135 MiB, so the
        // first view, which ends at 128 MiB, can't serve it.
        const std::uint64_t first = std::min(markers[i] - markers[i] % page, size - 8 * mib);
        std::uint64_t inner = 0;
        const std::shared_ptr<gpu::Buffer> view = keel_gpu_wrap_model_range(base_, size, first, 8 * mib, &inner);
        ASSERT_NE(view, nullptr) << markers[i];
        // The inner offset locates first within the view, so the marker's distance from first is
        // added. Each marker lands in its own byte of out.
        cb->copy(view, inner + (markers[i] - first), out->buffer, out->offset + i, 1);
    }
    // The copies are only recorded until this point; reading out has to wait for it.
    ASSERT_TRUE(keel_gpu_end_commands());
    for (std::size_t i = 0; i < markers.size(); ++i) {
        unsigned char got = 0;
        keel_gpu_tensor_read(out, i, &got, 1);
        EXPECT_EQ(got, at(markers[i])) << markers[i];
    }
    keel_gpu_tensor_free(out);

    // The warm-up read the file's byte at each 1 MiB stride of every view.
    const std::vector<std::uint8_t> warmed = keel_gpu_model_warmup_bytes();
    const std::uint64_t step = 128 * mib - (8 * mib + page);
    std::vector<std::uint8_t> expected;
    for (std::uint64_t start : {std::uint64_t{0}, step, 2 * step}) {
        // The third view is shorter, 60 MiB + 8 KiB, and so adds 61 strides to the 128 of each
        // full view.
        const std::uint64_t length = std::min(128 * mib, size - start);
        for (std::uint64_t off = 0; off < length; off += mib) expected.push_back(at(start + off));
    }
    EXPECT_EQ(warmed, expected);
}

TEST_F(MappedFile, RangesOutsideTheViewsAndExactViews) {
    start();
    // Maps 64 to 96 MiB alone, leaving the rest of the file outside the shared views.
    ASSERT_TRUE(keel_gpu_set_model_map_range(base_, size, 64 * mib, 32 * mib, 0));
    std::uint64_t inner = 0;
    ::testing::internal::CaptureStderr();
    // Inside the file but outside the views, while the next range starts at the end of the file;
    // each has its own message.
    EXPECT_EQ(keel_gpu_wrap_model_range(base_, size, 0, 16, &inner), nullptr);
    EXPECT_EQ(keel_gpu_wrap_model_range(base_, size, size, 1, &inner), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal model range 0.00..0.00 GiB is not covered by mapped model views\n"
              "keel: Metal model range is outside the mapped model\n");
    // Two tensors on the same pages share one cached exact view.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // An exact view doesn't need the shared views: 10 MiB lies outside the mapped range. It starts
    // on a page boundary, so the inner offsets are 100 and 400 from the same page.
    const auto first = keel_gpu_wrap_model_exact_range_impl(base_, size, 10 * mib + 100, 200, &a, 0);
    const auto second = keel_gpu_wrap_model_exact_range_impl(base_, size, 10 * mib + 400, 100, &b, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 400u);
    EXPECT_EQ(keel_gpu_model_view_stats_read().exact_entries, 1u);
    // Mode 2 returns a new buffer and leaves the cache count alone, even though mode 0 has already
    // cached these pages.
    const auto owned = keel_gpu_wrap_model_exact_range_impl(base_, size, 10 * mib + 100, 200, &a, 2);
    EXPECT_NE(owned, first);
    EXPECT_EQ(keel_gpu_model_view_stats_read().exact_entries, 1u);
    // A transient view lives until the next completed wait, outside the cache.
    std::weak_ptr<gpu::Buffer> transient = keel_gpu_wrap_model_exact_range_impl(base_, size, 10 * mib + 100, 200, &a, 1);
    EXPECT_FALSE(transient.expired());
    EXPECT_NE(transient.lock(), first);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(keel_gpu_model_view_stats_read().exact_entries, 1u);
    ASSERT_TRUE(keel_gpu_synchronize());
    EXPECT_TRUE(transient.expired());
    ::testing::internal::CaptureStderr();
    // 200 MiB is over the 128 MiB buffer limit, and an exact view isn't split. In GiB these print
    // as 0.20 and 0.12.
    EXPECT_EQ(keel_gpu_wrap_model_exact_range_impl(base_, size, 0, 200 * mib, &a, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal exact model range 0.20 GiB exceeds maxBufferLength 0.12 GiB\n");
}

TEST_F(MappedFile, SpanLimits) {
    start();
    ::testing::internal::CaptureStderr();
    // The overlap would be this size plus a page, exactly 128 MiB. That equals a full view and
    // leaves a step of zero, so no plan can advance.
    EXPECT_FALSE(keel_gpu_set_model_map_range(base_, size, 0, size, 128 * mib - page));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal maxBufferLength is too small for KEEL model views (max tensor 0.12 GiB, max buffer 0.12 GiB)\n");
    const std::uint64_t offsets[] = {0, 200 * mib};
    // The zero length makes the second span invalid, and the message counts spans from 0. The
    // first span is valid, yet the count of 0 views shows that the refusal leaves nothing mapped.
    const std::uint64_t lengths[] = {mib, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_gpu_set_model_map_spans(base_, size, offsets, lengths, 2, 0));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: Metal model span 1 is outside the GGUF mapping\n"), std::string::npos);
    EXPECT_EQ(keel_gpu_model_view_stats_read().views, 0u);
    const std::uint64_t good[] = {mib, 2 * mib};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(keel_gpu_set_model_map_spans(base_, size, offsets, good, 2, 0));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: Metal mapped mmaped model as 2 disjoint shared buffers across 2 tensor spans\n"),
              std::string::npos);
}

// Each case asks for the same offset and tells the two outcomes apart by buffer identity: the
// shared view, or a separate exact one.
TEST_F(MappedFile, DecodeRangesUseExactViewsOnlyWhenSwitchedOn) {
    start();
    ASSERT_TRUE(keel_gpu_set_model_map_range(base_, size, 64 * mib, 32 * mib, 0));
    using Wrap = std::shared_ptr<gpu::Buffer> (*)(const void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t*);
    struct Case {
        const char* name;
        Wrap wrap;
        std::vector<std::pair<const char*, const char*>> env;
        std::uint32_t tokens;
        std::uint64_t bytes;
        bool exact;
    };
    const char* q8_on = "KEEL_METAL_ENABLE_Q8_DECODE_EXACT_VIEWS";
    const char* f32_on = "KEEL_METAL_ENABLE_F32_DECODE_EXACT_VIEWS";
    // Switches count by being set: an empty value turns exact views on, and a disable variable
    // wins even as "0" or empty. A request for two tokens keeps the shared view. The size limit is
    // inclusive, so 1 MiB passes a limit of 1 and one byte more falls back.
    const Case cases[] = {
        {"q8 switched off", keel_gpu_wrap_q8_decode_model_range, {}, 1, 4096, false},
        {"q8 on (empty value)", keel_gpu_wrap_q8_decode_model_range, {{q8_on, ""}}, 1, 4096, true},
        {"q8 on, two tokens", keel_gpu_wrap_q8_decode_model_range, {{q8_on, "1"}}, 2, 4096, false},
        {"q8 disable wins", keel_gpu_wrap_q8_decode_model_range, {{q8_on, "1"}, {"KEEL_METAL_DISABLE_Q8_DECODE_EXACT_VIEWS", "0"}}, 1, 4096, false},
        {"q8 at its 1 MiB limit", keel_gpu_wrap_q8_decode_model_range, {{q8_on, "1"}, {"KEEL_METAL_Q8_DECODE_EXACT_VIEW_MAX_MIB", "1"}}, 1, mib, true},
        {"q8 a byte past it", keel_gpu_wrap_q8_decode_model_range, {{q8_on, "1"}, {"KEEL_METAL_Q8_DECODE_EXACT_VIEW_MAX_MIB", "1"}}, 1, mib + 1, false},
        {"f32 on ignores the q8 switch", keel_gpu_wrap_f32_decode_model_range, {{q8_on, "1"}}, 1, 4096, false},
        {"f32 on", keel_gpu_wrap_f32_decode_model_range, {{f32_on, "1"}}, 1, 4096, true},
        {"f32 a byte past 2 MiB", keel_gpu_wrap_f32_decode_model_range, {{f32_on, "1"}, {"KEEL_METAL_F32_DECODE_EXACT_VIEW_MAX_MIB", "2"}}, 1, 2 * mib + 1, false},
        {"f32 disable wins", keel_gpu_wrap_f32_decode_model_range, {{f32_on, "1"}, {"KEEL_METAL_DISABLE_F32_DECODE_EXACT_VIEWS", ""}}, 1, 4096, false},
    };
    // Lies in the mapped 64 to 96 MiB, so the shared view can serve the cases that fall back. It
    // is 100 bytes past a page start, which is the inner offset an exact view must report.
    const std::uint64_t offset = 70 * mib + 100;
    std::uint64_t view_inner = 0;
    const std::shared_ptr<gpu::Buffer> view = keel_gpu_wrap_model_range(base_, size, offset, 4096, &view_inner);
    ASSERT_NE(view, nullptr);
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        reread_switches();
        std::uint64_t inner = 0;
        const std::shared_ptr<gpu::Buffer> got = c.wrap(base_, size, offset, c.bytes, c.tokens, &inner);
        // Cleared before the assertions, so that a fatal failure can't leave a switch set for
        // later tests.
        for (const auto& [name, value] : c.env) ::unsetenv(name);
        reread_switches();
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(got != view, c.exact) << c.name;
        EXPECT_EQ(inner, c.exact ? 100u : view_inner) << c.name;
    }
}

TEST_F(MappedFile, ModelFdIsRecordedUntilCleanup) {
    EXPECT_EQ(keel_gpu_model_fd(), -1);
    EXPECT_TRUE(keel_gpu_set_model_fd(fd_));
    // Returns true yet doesn't replace the descriptor already recorded, as the next check shows.
    EXPECT_TRUE(keel_gpu_set_model_fd_for_map(fd_ + 1, base_));
    EXPECT_EQ(keel_gpu_model_fd(), fd_);
    start();
    keel_gpu_cleanup();
    EXPECT_EQ(keel_gpu_model_fd(), -1);
}

// What `run` writes to standard error while it is a terminal: fd 2 goes to
// a raw pseudo-terminal whose other side is read back.
std::string stderrOnTerminal(const std::function<void()>& run) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    // Raw mode turns off output processing, which would otherwise change "\n" to "\r\n" and break
    // the exact comparisons.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    // Sends text buffered earlier to the old target; the flush after run does the same for the
    // terminal before the descriptor is restored.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(slave, 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(slave);
    std::string text;
    char buf[4096];
    pollfd ready{master, POLLIN, 0};
    // The zero timeout takes what has already arrived without blocking. Once the other side is
    // closed and drained, POLLIN is no longer reported and the loop ends.
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    return text;
}

TEST_F(MappedFile, ProgressTextsOnlyOnATerminal) {
    start();
    // The three mappings in this test use different ranges, at 0, 16 and 32 MiB, because mapping
    // the same range again does nothing and would print nothing.
    const std::string shown = stderrOnTerminal([&] { EXPECT_TRUE(keel_gpu_set_model_map_range(base_, size, 0, 8 * mib, 0)); });
    EXPECT_NE(shown.find("keel: requesting Metal residency (may take tens of seconds)... done\n"
                         "keel: warming Metal model views... done\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(stderrOnTerminal(keel_gpu_progress_failed), " failed\n");
    ::testing::internal::CaptureStderr();
    // Standard error is captured here and isn't a terminal, so this call and the mapping after it
    // must leave out the progress text.
    keel_gpu_progress_failed();
    EXPECT_TRUE(keel_gpu_set_model_map_range(base_, size, 16 * mib, 8 * mib, 0));
    const std::string piped = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(piped.find("..."), std::string::npos) << piped;
    EXPECT_EQ(piped.find("failed"), std::string::npos) << piped;
    ::setenv("KEEL_METAL_NO_MODEL_WARMUP", "", 1);
    reread_switches();
    const std::string unwarmed = stderrOnTerminal([&] { EXPECT_TRUE(keel_gpu_set_model_map_range(base_, size, 32 * mib, 8 * mib, 0)); });
    ::unsetenv("KEEL_METAL_NO_MODEL_WARMUP");
    reread_switches();
    // Skipping the warm-up drops its own line and nothing else: the residency line is still
    // printed. An empty value is enough to turn the switch on.
    EXPECT_NE(unwarmed.find("residency (may take tens of seconds)... done\n"), std::string::npos) << unwarmed;
    EXPECT_EQ(unwarmed.find("warming"), std::string::npos) << unwarmed;
}

}  // namespace model_views_test
