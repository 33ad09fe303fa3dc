// Q4 expert tables over a Pro layer skeleton: three Q4_K expert tensors of
// 384 experts at the Pro model's widths (4.43 GiB each) in a sparse file
// whose only written pages are markers at experts 0, 1 and 383, mapped as
// model views for a 96 MiB largest span.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_q4_preload.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "keel/keel_variant_testing.h"

namespace q4_tables_test {

using keel_gpu_test::GpuTest;

// 22,020,096 values at 4.5 bits take 12,386,304 bytes. That is 3024 pages of 4096 bytes, so every
// expert starts on a page boundary, which the test of one view per expert relies on.
constexpr std::uint64_t expert_bytes = 12386304;  // 7168 x 3072 Q4_K values
constexpr std::uint32_t experts = 384;
// The product, 4,756,340,736, does not fit in 32 bits, so the 64-bit type of expert_bytes is
// needed.
constexpr std::uint64_t tensor_bytes = expert_bytes * experts;
// One page before the first tensor keeps the tensors page-aligned and their offsets nonzero.
constexpr std::uint64_t data_offset = 4096;
// The test kernel repeats these three indices in its own array, and the 48-byte reads assume three
// markers; change them together.
constexpr std::array<std::uint32_t, 3> marked = {0, 1, 383};

// The marker of tensor t, expert e: 16 bytes no other marker shares.
std::array<std::uint8_t, 16> marker(std::uint32_t t, std::uint32_t e) {
    std::array<std::uint8_t, 16> m{};
    // The sum is cut to a byte, so it wraps: tensor 1, expert 383 starts with 1 + 97 + 4979 =
    // 5077, which is 213 modulo 256. Later bytes step by 5.
    for (std::uint32_t i = 0; i < 16; ++i) m[i] = static_cast<std::uint8_t>(1 + t * 97 + e * 13 + i * 5);
    return m;
}

// A kernel that copies 16 bytes of experts 0, 1 and 383, reached through a
// table of addresses at binding 0, to out[k * 16 + byte].
constexpr const char* kernels = R"glsl(
#ifdef KEEL_KERNEL_kernel_test_q4_markers
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430, buffer_reference_align = 1) readonly buffer KeelBytes { uint8_t b[]; };
layout(local_size_x = 16) in;
layout(std430, binding = 0) readonly buffer Table { uint64_t slots[]; };
layout(std430, binding = 1) buffer Out { uint8_t out_bytes[]; };
void main() {
    const uint experts[3] = uint[3](0u, 1u, 383u);
    const uint k = gl_WorkGroupID.x;
    const uint b = gl_LocalInvocationID.x;
    out_bytes[keel_pc.offset[1] + k * 16 + b] = KeelBytes(slots[keel_pc.offset[0] / 8 + experts[k]]).b[b];
}
#endif
)glsl";

// Owns the sparse file and its mapping for one test. Tests call map_tensors when they need model
// views, set switches and reread them, build tables, then compare slots or let the test kernel
// read the markers through them.
class Q4Tables : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // Switches inherited from the shell would change group sizes and forms, so they are
        // cleared and reread before the device starts.
        for (const char* name : switches) ::unsetenv(name);
        ::setenv("KEEL_METAL_NO_MODEL_WARMUP", "1", 1);
        reread_switches();
        // The modes are global state, so they are reset here and again in TearDown; some tests set
        // the streaming or GLM mode.
        keel_gpu_modes() = {};
        const std::string path = (root_ / "pro.bin").string();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd_, 0);
        size_ = data_offset + 3 * tensor_bytes;
        // Growing the file leaves a hole of about 13.3 GiB that reads as zeros. Disk space goes to
        // the nine marker pages written below. The file must reach its full size before it is
        // mapped, since touching a page past its end raises SIGBUS.
        ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0);
        for (std::uint32_t t = 0; t < 3; ++t) {
            for (const std::uint32_t e : marked) {
                std::vector<std::uint8_t> page(4096, 0);
                const auto m = marker(t, e);
                std::copy(m.begin(), m.end(), page.begin());
                // The offset runs past 4 GiB from tensor 1 on, so off_t has to be 64 bits wide.
                ASSERT_EQ(::pwrite(fd_, page.data(), page.size(), static_cast<off_t>(tensor_offset(t) + e * expert_bytes)), 4096);
            }
        }
        base_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(base_, MAP_FAILED);
        start_with_test_kernels(kernels);
    }
    void TearDown() override {
        keel_gpu_modes() = {};
        // The base fixture is torn down while the mapping still exists, because the model views
        // refer to its memory. Unmapping comes after that.
        GpuTest::TearDown();
        for (const char* name : switches) ::unsetenv(name);
        ::unsetenv("KEEL_METAL_NO_MODEL_WARMUP");
        // TearDown also runs when an assertion in SetUp failed, so the mapping may be null or
        // MAP_FAILED and the descriptor may still be -1.
        if (base_ != nullptr && base_ != MAP_FAILED) ::munmap(base_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    static std::uint64_t tensor_offset(std::uint32_t t) { return data_offset + t * tensor_bytes; }
    // Views over the tensors [first, first + count).
    void map_tensors(std::uint32_t first, std::uint32_t count) {
        ::testing::internal::CaptureStderr();
        // The last argument is the 96 MiB largest span. A run of 8 experts takes 94.5 MiB and so
        // stays within it, which is why the tests that use these views choose groups of 8 or
        // fewer, or shrink the expert.
        const int mapped = keel_gpu_set_model_map_range(base_, size_, tensor_offset(first), count * tensor_bytes, 96ull << 20);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // In a helper, ASSERT_EQ returns from the helper alone; the calling test goes on.
        ASSERT_EQ(mapped, 1) << err;
    }
    // The 48 marker bytes the test kernel reads through `table_buffer`.
    std::vector<std::uint8_t> read_markers(const std::shared_ptr<gpu::Buffer>& table_buffer, const KeelMetalQ4ExpertTable* table) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_test_q4_markers");
        // EXPECT is used throughout because this helper returns a value, and the ASSERT macros
        // need a void function.
        EXPECT_NE(pipeline, nullptr);
        keel_gpu_tensor out = keel_gpu_tensor_alloc(48);
        EXPECT_TRUE(keel_gpu_begin_commands());
        int must_commit = 1;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        keel_gpu_use_q4_expert_table_resources(cb, table, 0);
        // Just the table and the output are bound. The kernel reaches the expert bytes through the
        // addresses in the table's slots, so a wrong slot shows up as wrong marker bytes.
        cb->bind_buffer(0, table_buffer, 0);
        cb->bind_buffer(1, out->buffer, out->offset);
        // Three workgroups, one per marked expert, with 16 invocations copying one byte apiece,
        // fill the 48 bytes.
        cb->dispatch(*pipeline, {3, 1, 1}, "q4 markers");
        EXPECT_TRUE(keel_gpu_end_commands());
        std::vector<std::uint8_t> got(48);
        // The read comes after keel_gpu_end_commands(), since the dispatch has not been handed
        // over for completion before that.
        EXPECT_TRUE(keel_gpu_tensor_read(out, 0, got.data(), got.size()));
        keel_gpu_tensor_free(out);
        return got;
    }
    static std::vector<std::uint8_t> expected_markers(std::uint32_t t) {
        std::vector<std::uint8_t> want;
        for (const std::uint32_t e : marked) {
            const auto m = marker(t, e);
            want.insert(want.end(), m.begin(), m.end());
        }
        return want;
    }
    // SetUp and TearDown clear exactly these names. A test that sets another switch must add it
    // here or unset it itself, or it carries over into later tests.
    static constexpr const char* switches[] = {
        "KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE",       "KEEL_METAL_Q4_TABLE_BIND_ANCHORS",      "KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO",
        "KEEL_METAL_ENABLE_PRO_Q4_EXPERT_TABLE_AUTO",  "KEEL_METAL_Q4_TABLE_RESIDENCY_SET",     "KEEL_METAL_Q4_TABLE_PER_TENSOR_RESIDENCY_SET",
        "KEEL_METAL_Q4_TABLE_USE_RESOURCES",           "KEEL_METAL_DISABLE_PRO_Q4_EXPERT_TABLE_AUTO", "KEEL_METAL_Q4_EXPERT_TABLE_PROFILE",
    };
    // These starting values tell TearDown which resources were really acquired.
    int fd_ = -1;
    void* base_ = nullptr;
    std::uint64_t size_ = 0;
};

TEST_F(Q4Tables, GroupOfEightPointsEachExpertIntoItsRunsView) {
    map_tensors(0, 3);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    reread_switches();
    const keel_gpu_argument_encoder* encoder = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE);
    ASSERT_NE(encoder, nullptr);
    // 384 slots of 8 bytes are 3072 bytes.
    EXPECT_EQ(encoder->encoded_length, 3072u);
    KeelMetalQ4ExpertTable* table = keel_gpu_q4_expert_table(base_, size_, tensor_offset(1), expert_bytes, experts, encoder);
    ASSERT_NE(table, nullptr);
    // Groups of 8 turn 384 experts into 48 runs with one buffer per run.
    ASSERT_EQ(table->expert_buffers.size(), 48u);
    EXPECT_EQ(table->argument_buffer->label, "keel_q4_expert_table");
    EXPECT_EQ(table->argument_buffer->size, 3072u);
    const auto* slots = static_cast<const std::uint64_t*>(table->argument_buffer->mapped);
    for (std::uint32_t c = 0; c < experts; c += 8) {
        const std::uint64_t run = tensor_offset(1) + c * expert_bytes;
        std::uint64_t inner = 0;
        // Wrapping the same run again must return the very buffer the table holds; `inner` is
        // where the run begins inside that view.
        const auto view = keel_gpu_wrap_model_range(base_, size_, run, 8 * expert_bytes, &inner);
        ASSERT_EQ(view, table->expert_buffers[c / 8]) << c;
        // A slot is the view's address, plus the run's offset in it, plus the expert's place in
        // the run. Expert 10 has c = 8 and k = 2, so it lies two expert sizes past the start of
        // run 1.
        for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(slots[c + k], gpu::device_address(*view) + inner + k * expert_bytes) << c + k;
    }
    // The slot arithmetic above is a CPU check; this one has the GPU follow the addresses and read
    // tensor 1's markers.
    EXPECT_EQ(read_markers(table->argument_buffer, table), expected_markers(1));
}

TEST_F(Q4Tables, GroupAboveTheCountWrapsEveryExpertAsItsOwnView) {
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "500", 1);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_PROFILE", "", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    // No model views are mapped in this test, so the table cannot borrow one and has to wrap the
    // experts itself. A group size of 500 exceeds the 384 experts and falls back to 1, as the
    // profile line reports.
    KeelMetalQ4ExpertTable* table = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(2), expert_bytes, experts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(table, nullptr) << err;
    EXPECT_EQ(err, "keel: Metal Q4 expert address table: experts=384 group=1 buffers=384 expert_bytes=11.81 MiB\n");
    ASSERT_EQ(table->expert_buffers.size(), 384u);
    EXPECT_EQ(table->address_buffer->label, "keel_q4_expert_address_table");
    EXPECT_EQ(table->address_buffer->size, 384u * 8);
    // The address form fills address_buffer and leaves argument_buffer null; the encoder form in
    // the test above uses argument_buffer.
    EXPECT_EQ(table->argument_buffer, nullptr);
    const auto* slots = static_cast<const std::uint64_t*>(table->address_buffer->mapped);
    for (std::uint32_t e = 0; e < experts; ++e) {
        const gpu::Buffer& view = *table->expert_buffers[e];
        // No rounding is needed to reach page boundaries, since an expert starts on one and is a
        // whole number of pages long.
        EXPECT_EQ(view.size, expert_bytes) << "the expert's pages exactly";
        // With a view per expert there is no inner offset, so the slot is the bare device address.
        EXPECT_EQ(slots[e], gpu::device_address(view)) << e;
        if (e > 0) EXPECT_NE(table->expert_buffers[e], table->expert_buffers[e - 1]);
    }
    EXPECT_EQ(read_markers(table->address_buffer, table), expected_markers(2));
}

TEST_F(Q4Tables, TablesAreCachedByTheirInputsAndGroupSize) {
    map_tensors(0, 3);
    const keel_gpu_argument_encoder* down = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_DOWN);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    reread_switches();
    KeelMetalQ4ExpertTable* first = keel_gpu_q4_expert_table(base_, size_, tensor_offset(0), expert_bytes, experts, down);
    ASSERT_NE(first, nullptr);
    // The same inputs and group size must return the same pointer, not an equal copy.
    EXPECT_EQ(keel_gpu_q4_expert_table(base_, size_, tensor_offset(0), expert_bytes, experts, down), first);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "6", 1);
    reread_switches();
    KeelMetalQ4ExpertTable* second = keel_gpu_q4_expert_table(base_, size_, tensor_offset(0), expert_bytes, experts, down);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // 384 / 6 = 64 runs. The earlier table with groups of 8 stays in the cache, so the count below
    // is 2.
    EXPECT_EQ(second->expert_buffers.size(), 64u);
    EXPECT_EQ(keel_gpu_q4_table_cache_size(), 2u);
    EXPECT_EQ(keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(0), expert_bytes, experts)->expert_buffers.size(), 64u)
        << "the address form is a table of its own";
    EXPECT_EQ(keel_gpu_q4_table_cache_size(), 3u);
}

TEST_F(Q4Tables, ARunNoViewCoversFailsAndCachesNothing) {
    // Tensor 0 alone gets views, which leaves the first case's run inside the file but outside the
    // views.
    map_tensors(0, 1);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    reread_switches();
    // The first case's run starts at 4.43 GiB and 94.5 MiB later ends at 4.52. The second starts
    // one expert late, so its 384 experts end one expert past the file. In the third, three times
    // UINT64_MAX / 2 wraps 64 bits. The last two counts, 0 and 385, are refused without a message.
    const struct {
        const char* name;
        std::uint64_t offset, bytes;
        std::uint32_t count;
        std::string line;
    } cases[] = {
        {"second tensor unmapped", tensor_offset(1), expert_bytes, experts,
         "keel: Metal model range 4.43..4.52 GiB is not covered by mapped model views\n"},
        {"past the mapping", tensor_offset(2) + expert_bytes, expert_bytes, experts, "keel: Metal Q4 expert table is outside the mapped model\n"},
        {"bytes that wrap", tensor_offset(0), UINT64_MAX / 2, 3, "keel: Metal Q4 expert table byte size overflow\n"},
        {"no experts", tensor_offset(0), expert_bytes, 0, ""},
        {"above 384", tensor_offset(0), expert_bytes, 385, ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(keel_gpu_q4_expert_table(base_, size_, c.offset, c.bytes, c.count, keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_UP)), nullptr) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    }
    // None of the failed calls may leave an entry behind, or a later lookup could return a broken
    // table.
    EXPECT_EQ(keel_gpu_q4_table_cache_size(), 0u);
}

TEST_F(Q4Tables, AnchorsBindUpToSixBuffers) {
    map_tensors(0, 3);
    // Built before the group size is set, so it has 384 buffers, far more than can be bound as
    // anchors.
    KeelMetalQ4ExpertTable* exact = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(0), expert_bytes, experts);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "64", 1);
    reread_switches();
    // 64 experts at full size would take 756 MiB, beyond the 96 MiB views. At an eighth of the
    // size the run is 94.5 MiB again, and 384 / 64 gives the six buffers wanted.
    KeelMetalQ4ExpertTable* six = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(0), expert_bytes / 8, experts);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(six, nullptr);
    ASSERT_EQ(six->expert_buffers.size(), 6u);
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    EXPECT_EQ(keel_gpu_bind_q4_expert_table_anchors(cb, exact, 4), 1) << "without the switch nothing is bound";
    ::setenv("KEEL_METAL_Q4_TABLE_BIND_ANCHORS", "0", 1);
    // The value "0" still turns this switch on, as the refusal below shows: being set is what
    // counts.
    reread_switches();
    ::testing::internal::CaptureStderr();
    // From slot 4 there is room for six buffers, so a table with 384 is refused as a whole.
    EXPECT_EQ(keel_gpu_bind_q4_expert_table_anchors(cb, exact, 4), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal Q4 table anchor count 384 exceeds available slots 6\n");
    EXPECT_EQ(keel_gpu_bind_q4_expert_table_anchors(cb, six, 4), 1);
    // A null command buffer gives 0 even with a table that fits.
    EXPECT_EQ(keel_gpu_bind_q4_expert_table_anchors(nullptr, six, 4), 0);

    // The checks below count from here, because the command buffer may already hold other objects.
    const std::size_t before = cb->retained_count();
    keel_gpu_use_q4_expert_table_resources(cb, six, 0);
    EXPECT_EQ(cb->retained_count(), before + 1) << "the address buffer";
    ::setenv("KEEL_METAL_Q4_TABLE_USE_RESOURCES", "", 1);
    reread_switches();
    keel_gpu_use_q4_expert_table_resources(cb, six, 0);
    // The second call adds seven to the first call's one: the address buffer is counted again,
    // along with the six views.
    EXPECT_EQ(cb->retained_count(), before + 1 + 7) << "the address buffer and the six views";
    EXPECT_TRUE(keel_gpu_end_commands());
}

// One way of asking for a preload and the form expected from it. At most one of the two flags is
// set; with both false the preload still succeeds but builds nothing.
struct PreloadCase {
    const char* name;
    std::vector<const char*> switches;
    int streaming;
    bool address_form, argument_form;
};

TEST_F(Q4Tables, PreloadPicksItsFormFromTheSwitchesAndQueuesTheLayerSet) {
    map_tensors(0, 3);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    reread_switches();
    const std::vector<PreloadCase> cases = {
        {"address auto", {"KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO"}, 0, true, false},
        {"table auto", {"KEEL_METAL_ENABLE_PRO_Q4_EXPERT_TABLE_AUTO"}, 0, false, true},
        {"streaming", {}, 1, false, true},
        {"address auto turned off", {"KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO", "KEEL_METAL_DISABLE_PRO_Q4_EXPERT_TABLE_AUTO"}, 0, false, false},
        {"nothing asked", {}, 0, false, false},
    };
    for (const PreloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : c.switches) ::setenv(name, "", 1);
        reread_switches();
        // Streaming is a mode and not a switch, so it is set directly and put back to 0 at the end
        // of the loop body.
        keel_gpu_modes().ssd_streaming = c.streaming;
        ::testing::internal::CaptureStderr();
        // The call returns 1 in all five cases, so success does not tell whether tables were
        // built; the cache size does.
        EXPECT_EQ(keel_gpu_preload_q4_expert_tables(base_, size_, tensor_offset(0), tensor_offset(1), tensor_offset(2), expert_bytes, expert_bytes,
                                                    experts),
                  1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const bool built = c.address_form || c.argument_form;
        EXPECT_EQ(keel_gpu_q4_table_cache_size(), built ? 3u : 0u);
        const auto& queue = keel_gpu_queue_residency_sets();
        ASSERT_EQ(queue.size(), built ? 1u : 0u);
        if (built) {
            EXPECT_EQ(queue[0]->label, "keel_q4_expert_layer");
            // 3 table buffers and 3 x 48 views make 147 allocations.
            EXPECT_EQ(queue[0]->allocations.size(), 3u + 3 * 48) << "three table buffers and their views";
            EXPECT_TRUE(queue[0]->committed && queue[0]->residency_requested);
            const std::string want = c.address_form ? "keel_q4_expert_address_table" : "keel_q4_expert_table";
            // A table buffer comes first in the set, so its label shows which form was built.
            EXPECT_EQ(queue[0]->allocations[0]->label, want);
        }
        // Tables and sets are dropped after each case; otherwise a case that builds nothing would
        // still find the previous case's three tables.
        keel_gpu_q4_tables_teardown();
        EXPECT_TRUE(keel_gpu_queue_residency_sets().empty());
        for (const char* name : c.switches) ::unsetenv(name);
        reread_switches();
        keel_gpu_modes().ssd_streaming = 0;
    }
    // With 0 for the second expert size the preload fails, in contrast to the cases above that
    // simply had nothing to do.
    EXPECT_EQ(keel_gpu_preload_q4_expert_tables(base_, size_, 0, 0, 0, expert_bytes, 0, experts), 0);
    ::testing::internal::CaptureStderr();
    // UINT64_MAX / 2 times 384 experts does not fit in 64 bits, so the call fails before a table
    // is built.
    EXPECT_EQ(keel_gpu_preload_q4_expert_tables(base_, size_, 0, 0, 0, UINT64_MAX / 2, expert_bytes, experts), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal Q4 expert table preload byte size overflow\n");
}

TEST_F(Q4Tables, DroppingAQueuedHolderTakesItsSetOffTheQueueFirst) {
    // The test keeps its own reference, so the set outlives both holders and its flag can still be
    // read after the scope.
    auto set = std::make_shared<keel_gpu_residency_set>();
    set->residency_requested = true;
    {
        KeelMetalQ4LayerResidency holder;
        holder.residency_set = set;
        holder.added_to_queue = false;
        // Locals are destroyed in reverse order, so this queued holder goes first and the unqueued
        // one after it.
        KeelMetalQ4LayerResidency queued;
        queued.residency_set = set;
        queued.added_to_queue = true;
    }
    EXPECT_FALSE(set->residency_requested);
    map_tensors(0, 3);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    ::setenv("KEEL_METAL_Q4_TABLE_RESIDENCY_SET", "", 1);
    reread_switches();
    KeelMetalQ4ExpertTable* gate = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(0), expert_bytes, experts);
    KeelMetalQ4ExpertTable* up = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(1), expert_bytes, experts);
    KeelMetalQ4ExpertTable* down = keel_gpu_q4_expert_address_table(base_, size_, tensor_offset(2), expert_bytes, experts);
    keel_gpu_residency_set* layer = keel_gpu_q4_expert_layer_residency_set(gate, up, down, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(keel_gpu_queue_residency_sets().empty()) << "a layer set off the queue without the queue switch";
    // The last argument differs from the first call, yet the same set comes back: the tables
    // decide the lookup.
    EXPECT_EQ(keel_gpu_q4_expert_layer_residency_set(gate, up, down, 1), layer) << "cached by its tables";
    ::unsetenv("KEEL_METAL_Q4_TABLE_RESIDENCY_SET");
    reread_switches();
    // `up` and `down` are swapped so that this is not the trio already cached. The null result
    // then comes from the missing switch and the zero force argument.
    EXPECT_EQ(keel_gpu_q4_expert_layer_residency_set(gate, down, up, 0), nullptr) << "neither switch nor force";
}

// The engine's preload over the skeleton bound by hand as layer 0 of a Pro row.
TEST_F(Q4Tables, EnginePreloadBuildsEveryEligibleLayerOfAProModel) {
    map_tensors(0, 3);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    reread_switches();
    // keel_active_variant is global; the saved copy is put back on the last line so that later
    // tests see the variant they expect.
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant = keel_variant_rows[KEEL_VARIANT_PRO];
    // Two layers are enough: layer 0 keeps null tensor pointers and layer 1 gets the skeleton.
    keel_active_variant.n_layer = 2;
    keel_active_variant.n_expert_used = 6;
    keel_tensor tensors[3]{};
    for (std::uint32_t t = 0; t < 3; ++t) {
        tensors[t].type = KEEL_TYPE_Q4_K;
        tensors[t].n_dims = 3;
        const bool down = t == 2;
        // The down tensor has its first two dimensions swapped. The product is unchanged, so
        // tensor_bytes holds for all three.
        tensors[t].dims[0] = down ? 3072 : 7168;
        tensors[t].dims[1] = down ? 7168 : 3072;
        tensors[t].dims[2] = experts;
        tensors[t].offset = tensor_offset(t);
        tensors[t].n_bytes = tensor_bytes;
    }
    auto engine = std::make_unique<keel_engine>();
    engine->backend = KEEL_BACKEND_METAL;
    engine->model.base = static_cast<const std::uint8_t*>(base_);
    engine->model.size = size_;
    // The expert tensors go to layer 1, so the three cached tables below come from that layer,
    // while layer 0 is passed over.
    engine->weights.layers[1].ffn_gate_exps = &tensors[0];
    engine->weights.layers[1].ffn_up_exps = &tensors[1];
    engine->weights.layers[1].ffn_down_exps = &tensors[2];
    ::setenv("KEEL_METAL_ENABLE_PRO_Q4_EXPERT_TABLE_AUTO", "", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(keel_engine_preload_pro_q4_expert_tables(engine.get(), false, 0, 0));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix; the rest of the line is the elapsed time, which
    // varies from run to run.
    EXPECT_EQ(err.rfind("keel: Metal preloaded PRO Q4 expert tables for layers 0:1 in ", 0), 0u) << err;
    EXPECT_EQ(keel_gpu_q4_table_cache_size(), 3u);
    // The cache is emptied here so that the zero count at the end proves that the following calls
    // built nothing.
    keel_gpu_q4_tables_teardown();

    ::testing::internal::CaptureStderr();
    // The slice 0 to 0 leaves out layer 1. Having no eligible layer counts as success, here and in
    // the two calls below.
    EXPECT_TRUE(keel_engine_preload_pro_q4_expert_tables(engine.get(), true, 0, 0)) << "a slice without the layer";
    engine->ssd_streaming = true;
    EXPECT_TRUE(keel_engine_preload_pro_q4_expert_tables(engine.get(), false, 0, 0)) << "streaming";
    // Streaming is switched off again so that the next call is turned away by the variant alone.
    engine->ssd_streaming = false;
    keel_active_variant.variant = KEEL_VARIANT_FLASH;
    EXPECT_TRUE(keel_engine_preload_pro_q4_expert_tables(engine.get(), false, 0, 0)) << "not Pro";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(keel_gpu_q4_table_cache_size(), 0u);
    keel_active_variant = saved;
}

}  // namespace q4_tables_test

namespace q4_tables_test {

TEST_F(Q4Tables, TheAddressFormNeedsTheProShape) {
    ::setenv("KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO", "", 1);
    reread_switches();
    // This is 2^31, the smallest gate and down size that passes: the cases with one byte less on
    // either side expect 0.
    const std::uint64_t big = 2147483648ull;
    const struct {
        std::uint32_t experts, used;
        std::uint64_t gate, down;
        int want;
    } cases[] = {
        {384, 6, big, big, 1}, {384, 6, big - 1, big, 0}, {384, 6, big, big - 1, 0}, {383, 6, big, big, 0}, {384, 8, big, big, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keel_gpu_pro_q4_expert_address_auto_enabled(c.experts, c.used, c.gate, c.down), c.want)
            << c.experts << " " << c.used << " " << c.gate << " " << c.down;
    }
    // The shape is one that has just passed, so a different answer can come from the mode alone.
    keel_gpu_modes().glm_model = 1;
    EXPECT_EQ(keel_gpu_pro_q4_expert_address_auto_enabled(384, 6, big, big), 0) << "GLM takes no selected-expert Q4 path";
    // The GLM mode stays set, so this shows that streaming overrides it.
    keel_gpu_modes().ssd_streaming = 1;
    EXPECT_EQ(keel_gpu_pro_q4_expert_address_auto_enabled(384, 6, big, big), 1) << "unless streaming";
}

using Q4WithoutAddressKernels = GpuTest;

TEST_F(Q4WithoutAddressKernels, TheAddressFormNeedsBothAddressPipelines) {
    start_without_kernels({"kernel_mul_mv_addr_q4_K_pair_swiglu_f32", "kernel_mul_mv_addr_q4_K_sum6_f32"});
    ::setenv("KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO", "", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    // 2^32 bytes clear the size bound and the counts fit, which leaves the missing pipelines as
    // the reason for the 0.
    EXPECT_EQ(keel_gpu_pro_q4_expert_address_auto_enabled(384, 6, 1ull << 32, 1ull << 32), 0);
    // Two kernels are left out but one message is expected: the check stops at the first one it
    // cannot find.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal kernel_mul_mv_addr_q4_K_pair_swiglu_f32 function not found\n");
    ::unsetenv("KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO");
    // This fixture is plain GpuTest, without the switch list of Q4Tables, so the test clears its
    // own switch.
    reread_switches();
}

}  // namespace q4_tables_test

namespace q4_tables_test {

TEST_F(Q4Tables, PerTableSetsNeedBothSwitchesAndCommandBuffersHoldThem) {
    map_tensors(0, 3);
    ::setenv("KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", "8", 1);
    ::setenv("KEEL_METAL_Q4_TABLE_RESIDENCY_SET", "", 1);
    reread_switches();
    const keel_gpu_argument_encoder* gate = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE);
    KeelMetalQ4ExpertTable* without = keel_gpu_q4_expert_table(base_, size_, tensor_offset(0), expert_bytes, experts, gate);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->residency_set, nullptr) << "one switch alone makes no per-table set";
    ::setenv("KEEL_METAL_Q4_TABLE_PER_TENSOR_RESIDENCY_SET", "", 1);
    reread_switches();
    // Tensor 1 has no table in the cache yet, so this one is built with both switches on.
    KeelMetalQ4ExpertTable* with = keel_gpu_q4_expert_table(base_, size_, tensor_offset(1), expert_bytes, experts, gate);
    ASSERT_NE(with, nullptr);
    ASSERT_NE(with->residency_set, nullptr);
    EXPECT_EQ(with->residency_set->label, "keel_q4_expert_table");
    // A per-table set lists the expert views alone, while the layer set in the preload test also
    // lists the table buffers.
    EXPECT_EQ(with->residency_set->allocations, with->expert_buffers);
    EXPECT_TRUE(with->residency_set->committed && with->residency_set->residency_requested);

    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    const std::size_t before = cb->retained_count();
    // The last argument asks to skip residency, so the set is left out even though the table has
    // one.
    keel_gpu_use_q4_expert_table_resources(cb, with, 1);
    EXPECT_EQ(cb->retained_count(), before + 1) << "skipping residency: the argument buffer only";
    keel_gpu_use_q4_expert_table_resources(cb, with, 0);
    // The count is cumulative: one from the call above, then the argument buffer again and the set
    // from this one.
    EXPECT_EQ(cb->retained_count(), before + 3) << "and then the table's set";
    EXPECT_TRUE(keel_gpu_end_commands());
}

}  // namespace q4_tables_test
