/*
 * Checks how streamed experts get from the model file into cache slots: synchronous loads, early
 * loads finished later, read-ahead advice, thread settings, short reads and the raw read tasks
 * underneath. Most tests map a model file, turn streaming on, load chosen experts through one
 * shared helper, and compare the slots with the file. The cache, its counters and the read pool
 * are global, so tests that load repeatedly compare differences between snapshots or clear entries
 * first. The last two tests go below the cache, to the huge-page range of shared buffers and to
 * single reads at awkward alignments.
 */
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "stream_support.h"

namespace stream_load_test {

using keel_gpu_test::kExpertBytes;
using keel_gpu_test::MappedFile;
using keel_gpu_test::stream_files;
using keel_gpu_test::StreamTest;

// Fixture whose helper turns expert ids into file offsets and loads them without peeking at the
// cache first, so a test decides itself what counts as missing.
class LoadTest : public StreamTest {
protected:
    // The synchronous load of `ids` (all missing) of block `blk` as cache layer `blk`.
    int load(const MappedFile& file, std::uint32_t blk, const std::vector<std::uint32_t>& ids, keel_gpu_stream_expert_entry** entries) {
        const keel_gpu_stream_expert_layer l = file.layer(blk, 16, blk);
        std::vector<std::uint64_t> gate, up, down;
        for (std::uint32_t id : ids) {
            gate.push_back(l.gate_offset + id * l.gate_bytes);
            up.push_back(l.up_offset + id * l.gate_bytes);
            down.push_back(l.down_offset + id * l.down_bytes);
        }
        // The mask sets one bit per position, repeats included: three ids give (1 << 3) - 1 =
        // 0b111. The shift needs fewer than 32 ids, and the caller's entries array must have room
        // for one pointer per id.
        return keel_gpu_stream_expert_cache_load_selected_missing(l.map_base, l.map_size, blk, ids.data(), 16,
                                                                  static_cast<std::uint32_t>(ids.size()), gate.data(), up.data(), down.data(),
                                                                  l.gate_bytes, l.down_bytes, (1u << ids.size()) - 1, entries);
    }
};

// Ids {3, 7, 3} name two experts, so two are read and counted as misses, and positions 0 and 2 get
// the same entry pointer.
TEST_F(LoadTest, RepeatedSelectionsReadOnceAndShareTheEntry) {
    MappedFile file(stream_files().model);
    stream(file, 16);
    const base::ScopedSwitches profile(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_PREAD_PROFILE", ""));
    keel_gpu_stream_expert_entry* entries[3] = {};
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(load(file, 2, {3, 7, 3}, entries), 1);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // regex_match has to cover all of the captured text, so any further line on stderr fails the
    // test too. Two experts with gate, up and down each make the 6 tensors.
    EXPECT_TRUE(std::regex_match(line, std::regex("keel: Metal streaming expert parallel pread layer=2 experts=2 tensors=6 threads=6 "
                                                  "bytes=0\\.00 GiB wall=[0-9.]+ ms\n")))
        << line;
    EXPECT_EQ(entries[2], entries[0]);
    EXPECT_NE(entries[1], entries[0]);
    const keel_gpu_stream_expert_layer l = file.layer(2, 16, 2);
    expect_holds(file, l, 3);
    expect_holds(file, l, 7);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, 2 * kExpertBytes);
    EXPECT_EQ(keel_gpu_stream_cache().stats.layer_read_bytes[2], 2 * kExpertBytes);
    EXPECT_EQ(keel_gpu_stream_cache().stats.misses, 2u);
}

// An early load stays pending until some later load settles it. A load of the same layer takes
// over its reads; a load of another layer installs it before its own experts.
TEST_F(LoadTest, AnEarlyLoadIsFinishedByTheLoadOfItsLayerOrInstalledFirstByAnother) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    const keel_gpu_stream_expert_layer l4 = file.layer(4, 16, 4);
    const std::uint32_t ids[2] = {9, 1};
    {
        const base::ScopedSwitches profile(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_EARLY_LOAD_PROFILE", ""));
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l4, ids, 2), 1);
        // The repeat reports success but starts nothing, which the exact match on a single begin
        // line proves.
        ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l4, ids, 2), 1);  // the same request again: nothing
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "keel: Metal streaming expert early-load begin layer=4 experts=2 tensors=6 threads=6\n");
    }
    EXPECT_TRUE(keel_gpu_stream_expert_pending_load_active());
    EXPECT_TRUE(keel_gpu_stream_expert_pread_pool_running());
    keel_gpu_stream_expert_entry* entries[2] = {};
    ASSERT_EQ(load(file, 4, {9, 1}, entries), 1);
    EXPECT_FALSE(keel_gpu_stream_expert_pending_load_active());
    ASSERT_NE(entries[0], nullptr);
    // Cache entries are indexed by layer and expert id, so position 1 of the selection {9, 1}
    // lands in entries[4][1].
    EXPECT_EQ(entries[1], &keel_gpu_stream_cache().entries[4][1]);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, 2 * kExpertBytes);  // read once
    expect_holds(file, l4, 9);

    const std::uint32_t next[1] = {2};
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l4, next, 1), 1);
    keel_gpu_stream_expert_entry* other[1] = {};
    // Layer 5 is loaded while expert 2 of layer 4 is still pending. The smaller use sequence of
    // [4][2] checked below shows that the pending expert was installed before expert 6.
    ASSERT_EQ(load(file, 5, {6}, other), 1);
    expect_holds(file, l4, 2);
    expect_holds(file, file.layer(5, 16, 5), 6);
    EXPECT_LT(keel_gpu_stream_cache().use_sequences[4][2], keel_gpu_stream_cache().use_sequences[5][6]);
}

// The load is begun on one thread and finished on another. The repeated id 11 is again read once,
// so the byte count stays at two experts.
TEST_F(LoadTest, AnEarlyLoadOfTheServiceThreadIsFinishedOnTheInferenceThread) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    const keel_gpu_stream_expert_layer l = file.layer(0, 16, 0);
    const std::uint32_t ids[3] = {11, 12, 11};
    auto started = std::async(std::launch::async, [&] {
        keel_gpu_stream_expert_cache_note_service_thread();
        return keel_gpu_stream_expert_cache_begin_selected_load(&l, ids, 3);
    });
    // get() waits for the other thread, so the begin call has returned before the pending state is
    // checked, and the locals the lambda captured by reference outlive its use of them.
    ASSERT_EQ(started.get(), 1);
    ASSERT_TRUE(keel_gpu_stream_expert_pending_load_active());
    keel_gpu_stream_expert_entry* entries[3] = {};
    ASSERT_EQ(load(file, 0, {11, 12, 11}, entries), 1);
    EXPECT_EQ(entries[2], entries[0]);
    expect_holds(file, l, 12);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, 2 * kExpertBytes);
}

TEST_F(LoadTest, TheGlmFormReadsItsIdsFromATensorAndKeepsThemForTheirLayer) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    const keel_gpu_stream_expert_layer l = file.layer(1, 16, 1);
    const std::uint32_t ids[2] = {8, 3};
    // Two 32-bit ids fill the 8 bytes exactly, which is why asking for three ids further down must
    // be refused.
    keel_gpu_tensor id_tensor = keel_gpu_tensor_alloc(8);
    keel_gpu_tensor_write(id_tensor, 0, ids, 8);
    // The call is made with a batch open on purpose: callers go on encoding afterwards, so a batch
    // has to be active again on return, and also after the refused request.
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(&l, id_tensor, 2), 1);
    EXPECT_TRUE(keel_gpu_commands_active());  // ended for the ids, then begun again
    EXPECT_TRUE(keel_gpu_stream_expert_pending_load_active());
    std::uint32_t taken[2] = {};
    // Differs from the loaded layer in its number alone. The failed take must leave the kept ids
    // in place, as the next take still gets them.
    keel_gpu_stream_expert_layer other = l;
    other.layer = 2;
    EXPECT_EQ(keel_gpu_glm_stream_selected_prefetch_take(&other, 2, taken), 0);
    ASSERT_EQ(keel_gpu_glm_stream_selected_prefetch_take(&l, 2, taken), 1);
    EXPECT_EQ(std::vector<std::uint32_t>(taken, taken + 2), (std::vector<std::uint32_t>{8, 3}));
    EXPECT_EQ(keel_gpu_glm_stream_selected_prefetch_take(&l, 2, taken), 0);  // taken once
    EXPECT_EQ(keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(&l, id_tensor, 3), 0);  // the tensor holds 2 ids
    EXPECT_TRUE(keel_gpu_commands_active());
    EXPECT_TRUE(keel_gpu_end_commands());
    keel_gpu_tensor_free(id_tensor);
}

TEST_F(LoadTest, EvictionAdvisesTheSystemToDropTheExpertsPages) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    keel_gpu_stream_expert_entry* entries[1] = {};
    ASSERT_EQ(load(file, 3, {6}, entries), 1);
    // Copied by value so that the offsets and sizes can still be used after the entry has been
    // cleared. The second load reads the same expert, so they hold for it as well.
    const keel_gpu_stream_expert_entry e = *entries[0];
    keel_gpu_stream_expert_cache_clear_entry_internal(3, 6, true, nullptr);
    EXPECT_EQ(keel_gpu_stream_cache().stats.evict_dontneed, 0u);  // not asked for
    entries[0] = nullptr;
    ASSERT_EQ(load(file, 3, {6}, entries), 1);
    {
        const base::ScopedSwitches dontneed(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_EXPERT_EVICT_DONTNEED", ""));
        keel_gpu_stream_expert_cache_clear_entry_internal(3, 6, true, nullptr);
    }
    // Bytes of all pages a range touches: offset 5000 and length 4000 give (904 + 4000 + 4095) /
    // 4096 = 2 pages, 8192 bytes. Each tensor is rounded on its own before the sum.
    auto pages = [](std::uint64_t offset, std::uint64_t length) { return ((offset % 4096) + length + 4095) / 4096 * 4096; };
    EXPECT_EQ(keel_gpu_stream_cache().stats.evict_dontneed,
              pages(e.gate_offset, e.gate_bytes) + pages(e.up_offset, e.gate_bytes) + pages(e.down_offset, e.down_bytes));
}

TEST_F(LoadTest, ReadAheadIsAdvisedOffTheCallingThread) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    // Advice concerns the page cache, so direct reads are switched off first; with them on, the
    // load may need none.
    keel_gpu_stream_direct_reads_for_testing(false);
    // The totals keep growing and the advice is given on another thread, so each check waits for
    // them to settle and compares with the previous snapshot.
    const keel_gpu_stream_readahead_totals before = keel_gpu_stream_readahead_settled_for_testing(5000);
    keel_gpu_stream_expert_entry* entries[2] = {};
    // Experts 2 and 11 are not adjacent in any tensor, so their 2 x 3 ranges take six separate
    // calls.
    ASSERT_EQ(load(file, 3, {2, 11}, entries), 1);
    const keel_gpu_stream_readahead_totals loaded = keel_gpu_stream_readahead_settled_for_testing(5000);
    EXPECT_EQ(loaded.ranges - before.ranges, 6u);  // gate, up and down of each expert
    EXPECT_EQ(loaded.calls - before.calls, 6u);
    EXPECT_EQ(loaded.bytes - before.bytes, 2 * kExpertBytes);
    EXPECT_NE(loaded.thread, std::this_thread::get_id());
    // Neighbours in each tensor are advised by one call a tensor.
    entries[0] = entries[1] = nullptr;
    // Experts 8 and 7 touch in the file although they are asked for in reverse. The six ranges
    // therefore join into three calls, with the byte count unchanged.
    ASSERT_EQ(load(file, 3, {8, 7}, entries), 1);
    const keel_gpu_stream_readahead_totals neighbours = keel_gpu_stream_readahead_settled_for_testing(5000);
    EXPECT_EQ(neighbours.ranges - loaded.ranges, 6u);
    EXPECT_EQ(neighbours.calls - loaded.calls, 3u);
    EXPECT_EQ(neighbours.bytes - loaded.bytes, 2 * kExpertBytes);
    // The cleanup's stop ends the adviser; the next load makes it again.
    keel_gpu_stream_expert_pread_pool_stop();
    const std::uint32_t ids[1] = {4};
    const keel_gpu_stream_expert_layer l = file.layer(3, 16, 3);
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids, 1), 1);
    const keel_gpu_stream_readahead_totals again = keel_gpu_stream_readahead_settled_for_testing(5000);
    // The totals carry on across the stop, so the new adviser's work shows as exactly one more
    // expert.
    EXPECT_EQ(again.bytes - neighbours.bytes, kExpertBytes);
    EXPECT_NE(again.thread, std::this_thread::get_id());
    entries[0] = nullptr;
    {
        const base::ScopedSwitches no_advice(fixtures::switchesWith("KEEL_METAL_DISABLE_STREAMING_EXPERT_READAHEAD", ""));
        ASSERT_EQ(load(file, 3, {5}, entries), 1);
    }
    EXPECT_EQ(keel_gpu_stream_readahead_settled_for_testing(5000).ranges, again.ranges);
    expect_holds(file, l, 5);
    // Reads past the page cache need no advice where the file system allows them.
    keel_gpu_stream_direct_reads_for_testing(true);
    // A trial open tells whether the file system accepts O_DIRECT. If it does, the load adds no
    // advice; if not, the read goes through the page cache and its three tensors are advised as
    // before.
    const int direct = ::open(stream_files().model.c_str(), O_RDONLY | O_DIRECT);
    if (direct >= 0) ::close(direct);
    entries[0] = nullptr;
    ASSERT_EQ(load(file, 3, {6}, entries), 1);
    EXPECT_EQ(keel_gpu_stream_readahead_settled_for_testing(5000).ranges, again.ranges + (direct >= 0 ? 0 : 3));
    expect_holds(file, l, 6);
}

TEST_F(LoadTest, ReadThreadSwitches) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    const keel_gpu_stream_expert_layer l = file.layer(1, 16, 1);
    const std::uint32_t ids[3] = {0, 1, 2};
    // emplace destroys the held switches before it builds the next, so each setting is undone
    // before another is applied and none of them nest.
    std::optional<base::ScopedSwitches> switches;
    switches.emplace(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", "1"));
    // With one thread there is nobody to hand the read to: the call reads expert 0 itself and
    // returns with neither a pool nor a pending load.
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids, 1), 1);
    EXPECT_FALSE(keel_gpu_stream_expert_pread_pool_running());
    EXPECT_FALSE(keel_gpu_stream_expert_pending_load_active());
    expect_holds(file, l, 0);
    switches.emplace(fixtures::switchesWith({{"KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", "4"}, {"KEEL_METAL_STREAMING_EXPERT_PREAD_POOL", "0"}}));
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids + 1, 2), 1);
    EXPECT_FALSE(keel_gpu_stream_expert_pread_pool_running());
    EXPECT_FALSE(keel_gpu_stream_expert_pending_load_active());  // read before it returned
    expect_holds(file, l, 1);
    expect_holds(file, l, 2);
    struct Case {
        const char* value;
        std::uint32_t tasks, threads;
    };
    // The count never exceeds the tasks (3 threads for 1 task give 1) and lies between 1 and 18
    // here: 0 becomes 1 and 40 becomes 18. A value with trailing characters is not cut to its
    // digits, as 7x gives 9 and not 7.
    for (const Case& c : {Case{"4", 24, 4}, Case{"40", 24, 18}, Case{"0", 24, 1}, Case{"7x", 24, 9}, Case{"", 5, 5}, Case{"3", 1, 1}}) {
        switches.emplace(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", c.value));
        EXPECT_EQ(keel_gpu_stream_expert_pread_thread_count(c.tasks), c.threads) << c.value;
    }
}

// Experts next to each other in a tensor are read by one call into slots
// that need not follow the file's order; every way of reading fills them.
TEST_F(LoadTest, NeighbouringExpertsLandInTheirOwnSlots) {
    MappedFile file(stream_files().model);
    stream(file, 32);
    const keel_gpu_stream_expert_layer l = file.layer(0, 16, 0);
    const std::pair<const char*, const char*> settings[] = {{"KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", ""},
                                                            {"KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", "1"},
                                                            {"KEEL_METAL_STREAMING_EXPERT_PREAD_POOL", "0"}};
    for (const auto& [name, value] : settings) {
        const base::ScopedSwitches switches(fixtures::switchesWith(name, value));
        // Empties the layer's 16 entries so that each setting starts with nothing cached and has
        // to read all five experts again.
        for (std::uint32_t id = 0; id < 16; ++id) keel_gpu_stream_expert_cache_clear_entry_internal(0, id, false, nullptr);
        const std::uint64_t before = keel_gpu_stream_cache().stats.miss_pread;
        keel_gpu_stream_expert_entry* entries[5] = {};
        // 5, 6 and 7 adjoin in the file but are requested as 7, 5, 6, between experts that stand
        // alone. A joined read that filled slots in request order would put the wrong expert in
        // them.
        ASSERT_EQ(load(file, 0, {7, 5, 12, 6, 15}, entries), 1);
        for (std::uint32_t id : {5u, 6u, 7u, 12u, 15u}) expect_holds(file, l, id);
        EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread - before, 5 * kExpertBytes) << name << "=" << value;
    }
}

TEST_F(LoadTest, AShortReadFailsItsWholeLoad) {
    const MappedFile whole(stream_files().model);
    const keel_gpu_stream_expert_layer full = whole.layer(5, 16, 5);
    // The copy ends 1000 bytes into the down tensor of expert 5. The down tensor of expert 4 lies
    // wholly before the cut, so only one of the two down reads comes up short.
    const std::uint64_t cut = full.down_offset + 5 * full.down_bytes + 1000;
    const std::filesystem::path copy = root_ / "cut.gguf";
    std::filesystem::copy_file(stream_files().model, copy);
    std::filesystem::resize_file(copy, cut);
    // The mapping stays whole; only the descriptor reads the cut copy.
    const MappedFile file(copy);
    stream(whole, 32);
    // Set after streaming is turned on and before the load, so that offsets and mapping come from
    // the whole file while the reads go to the cut one.
    keel_gpu_set_model_fd(file.fd());
    keel_gpu_stream_expert_entry* entries[2] = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(whole, 5, {4, 5}, entries), 0);
    char want[160];
    std::snprintf(want, sizeof want, "keel: Metal streaming expert explicit pread failed offset=%.2f GiB len=%.2f MiB read=%.2f MiB\n",
                  static_cast<double>(full.down_offset + 5 * full.down_bytes) / 1073741824.0, full.down_bytes / 1048576.0,
                  1000 / 1048576.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
    // The failure of expert 5 takes expert 4 with it: nothing is installed and the caller's
    // pointers stay null, so no half-filled selection can be used.
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    EXPECT_EQ(entries[0], nullptr);
}

// A shared buffer asks for huge pages over exactly the 2 MiB-aligned
// interior of its mapping (nothing when none fits, or when the system's
// setting is "never"); on_huge_pages answers for ranges inside it only.
TEST_F(LoadTest, SharedBuffersAskForHugePagesOverTheirAlignedInterior) {
    constexpr std::uint64_t huge = 2 << 20;
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(setting, text);
    // The kernel puts brackets round the active choice, as in "always [madvise] never". If the
    // file cannot be read, the text is empty and counts as never.
    const bool never = text.find("[always]") == std::string::npos && text.find("[madvise]") == std::string::npos;
    // 4096 bytes can never hold an aligned 2 MiB page, and exactly 2 MiB does so only when the
    // mapping itself is aligned. The larger sizes contain at least one wherever they start.
    for (const std::uint64_t size : {std::uint64_t{4096}, huge, 5 * huge + 123, 8 * huge}) {
        auto made = gpu::create_shared_buffer(*keel_gpu_device(), size);
        ASSERT_TRUE(made) << size;
        const gpu::Buffer& b = **made;
        const auto base = reinterpret_cast<std::uintptr_t>(b.mapped);
        // Start rounded up, end rounded down: a 10 MiB buffer at 3 MiB gives first = 4 MiB and
        // last = 12 MiB, so lo = 1 MiB and hi = 9 MiB from its start.
        const std::uintptr_t first = (base + huge - 1) / huge * huge, last = (base + size) / huge * huge;
        // For a small buffer last can lie below base, and hi then wraps round. Both values are
        // used only once the test for an empty interior has passed.
        const std::uint64_t lo = first - base, hi = last - base;
        if (never || first >= last) {
            EXPECT_EQ(b.huge_from, b.huge_to) << size;
            EXPECT_FALSE(gpu::on_huge_pages(b, 0, 1)) << size;
            continue;
        }
        EXPECT_EQ(b.huge_from, lo) << size;
        EXPECT_EQ(b.huge_to, hi) << size;
        // The range is half-open: all of it and its last byte qualify, while one byte more, or the
        // byte at hi, does not.
        EXPECT_TRUE(gpu::on_huge_pages(b, lo, hi - lo)) << size;
        EXPECT_TRUE(gpu::on_huge_pages(b, hi - 1, 1)) << size;
        EXPECT_FALSE(gpu::on_huge_pages(b, lo, hi - lo + 1)) << size;
        EXPECT_FALSE(gpu::on_huge_pages(b, hi, 1)) << size;
        // With lo at 0 there is no byte before the range, and lo - 1 would wrap.
        if (lo != 0) {
            EXPECT_FALSE(gpu::on_huge_pages(b, lo - 1, 2)) << size;
        }
    }
}

// Read tasks straight from a file of random bytes whose length ends inside
// a block: each case is one job, its tasks' destinations placed at a chosen
// distance from a block boundary, with guard bytes around every one. Reads
// past the page cache (its pages dropped first; where the file system
// allows them, they leave the pages out), through the staging buffer or in
// place where the blocks line up, reads of pages the cache holds and reads
// through it must fill exactly the same bytes.
TEST_F(LoadTest, ReadTasksFillTheirBytesWhereverFileAndMemorySit) {
    // 20 MiB is a whole number of 4096-byte blocks, so the last block holds just 3000 bytes.
    constexpr std::uint64_t kib = 1024, mib = 1024 * kib, size = 20 * mib + 3000;
    std::string content(size, '\0');
    std::mt19937 rng(7);
    for (char& c : content) c = static_cast<char>(rng());
    const std::filesystem::path path = root_ / "tasks.bin";
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    keel_gpu_set_model_fd(fd);
    const int direct_fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    const bool direct_allowed = direct_fd >= 0;
    if (direct_allowed) ::close(direct_fd);
    // Serves only as the range mincore is asked about. Its bytes are never touched, since reading
    // them would bring in the very pages whose absence is checked.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto resident_pages = [&] {
        std::vector<unsigned char> pages((size + 4095) / 4096);
        EXPECT_EQ(::mincore(map, size, pages.data()), 0);
        return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
    };
    struct Task {
        std::uint64_t offset, length, misalign;  // misalign: destination's distance past a block boundary
    };
    struct Case {
        const char* name;
        std::vector<Task> tasks;
        std::uint64_t readable;  // bytes the file holds of the job (all when ok)
    };
    // File and memory line up when offset % 4096 equals misalign, as with offset 4196 and misalign
    // 100. In the case that runs past the end from a block boundary, 8192 + 3000 = 11192 of the
    // 16384 bytes exist.
    const Case cases[] = {
        {"whole blocks", {{0, 8192, 0}}, 8192},
        {"same place in a block", {{4096 + 100, 20000, 100}}, 20000},
        {"different places", {{333, 50000, 0}}, 50000},
        {"neighbours meeting on blocks", {{mib, 12288, 0}, {mib + 12288, 20480, 0}, {mib + 32768, 7000, 0}}, 39768},
        {"neighbours meeting inside a block", {{2 * mib, 5000, 0}, {2 * mib + 5000, 9000, 904}}, 14000},
        {"larger than the staging buffer, both inside a block", {{3 * mib + 64, 9 * mib + 512 * kib, 64}}, 9 * mib + 512 * kib},
        {"larger than the staging buffer, file inside a block", {{100, 8 * mib + 700 * kib, 0}}, 8 * mib + 700 * kib},
        {"lined-up neighbour, then one that is not", {{4 * mib, 12288, 0}, {4 * mib + 12288, 9000, 300}}, 21288},
        {"misplaced neighbour, then a lined-up one", {{5 * mib + 100, 9000, 0}, {5 * mib + 9100, 30000, 9100 % 4096}}, 39000},
        {"up to the end from a block boundary", {{size - 11192, 11192, 0}}, 11192},
        {"up to the end from inside a block", {{size - 5000, 5000, 0}}, 5000},
        {"past the end from a block boundary", {{size - 3000 - 8192, 16384, 0}}, 11192},
        {"past the end", {{size - 1000, 2000, 0}}, 1000},
    };
    constexpr std::uint64_t guard = 4096;
    // The order must match the modes array of labels below, which is indexed by the enum's value.
    enum class Mode { direct_dropped, in_place_dropped, direct_cached, page_cache };
    for (const Mode mode : {Mode::direct_dropped, Mode::in_place_dropped, Mode::direct_cached, Mode::page_cache}) {
        keel_gpu_stream_direct_reads_for_testing(mode != Mode::page_cache);
        const bool dropped = mode == Mode::direct_dropped || mode == Mode::in_place_dropped;
        for (const Case& c : cases) {
            // Reading the whole file makes all 5121 pages resident. The other branch syncs before
            // it drops them, because POSIX_FADV_DONTNEED leaves unwritten dirty pages in the
            // cache.
            if (mode == Mode::direct_cached) {
                std::string whole(size, '\0');
                ASSERT_EQ(::pread(fd, whole.data(), size, 0), static_cast<ssize_t>(size));
                ASSERT_EQ(resident_pages(), static_cast<std::ptrdiff_t>((size + 4095) / 4096));
            } else {
                ::fdatasync(fd);
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            std::uint64_t span = 0;
            // Each task gets its misalignment, its length and two guards, rounded up to whole
            // blocks: 5000 bytes at misalign 0 take 16384. The next task thus starts on a boundary
            // again, and the sum is a multiple of 4096, as aligned_alloc needs.
            for (const Task& t : c.tasks) span += (t.misalign + t.length + 2 * guard + 4095) / 4096 * 4096;
            std::unique_ptr<std::uint8_t, decltype(&std::free)> arena(static_cast<std::uint8_t*>(std::aligned_alloc(4096, span)), &std::free);
            std::memset(arena.get(), 0xEE, span);
            std::vector<keel_gpu_stream_expert_read_task> tasks;
            std::uint64_t at = 0, want = 0;
            for (const Task& t : c.tasks) {
                // Arena, at and guard are all multiples of 4096, so the destination sits exactly
                // misalign bytes past a boundary.
                tasks.push_back({t.offset, t.length, arena.get() + at + guard + t.misalign, mode == Mode::in_place_dropped, 0, 0, 0});
                at += (t.misalign + t.length + 2 * guard + 4095) / 4096 * 4096;
                want += t.length;
            }
            std::uint64_t bytes = 0;
            double ms = 0;
            ::testing::internal::CaptureStderr();
            const int ok = keel_gpu_stream_expert_pread_tasks(tasks.data(), static_cast<std::uint32_t>(tasks.size()), &bytes, &ms);
            const std::string errors = ::testing::internal::GetCapturedStderr();
            const char* modes[] = {" (past the cache)", " (past the cache, in place)", " (cached pages)", " (through the cache)"};
            const std::string where = c.name + std::string(modes[static_cast<int>(mode)]);
            // Checked only where O_DIRECT is allowed, since otherwise the reads fall back to the
            // page cache and leave pages behind.
            if (dropped && direct_allowed) EXPECT_EQ(resident_pages(), 0) << where;
            // Success, the byte total and silence on stderr go together: a job that reaches the
            // end of the file early fails and says so, yet still reports the bytes it got.
            EXPECT_EQ(ok, c.readable == want ? 1 : 0) << where;
            EXPECT_EQ(bytes, c.readable) << where;
            EXPECT_EQ(errors.empty(), c.readable == want) << where << errors;
            std::uint64_t slot = 0;
            for (std::size_t i = 0; i < tasks.size(); ++i) {
                const Task& t = c.tasks[i];
                // Bytes of this task that the file really has: 1000 for the 2000-byte task that
                // starts 1000 before the end.
                const std::uint64_t held = std::min(t.length, size - t.offset);
                EXPECT_EQ(tasks[i].bytes_read, held) << where << " task " << i;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(tasks[i].destination), held), content.substr(t.offset, held))
                    << where << " task " << i;
                const std::uint64_t room = (t.misalign + t.length + 2 * guard + 4095) / 4096 * 4096;
                const std::uint8_t* begin = arena.get() + slot;
                // Everything outside the held bytes must still be 0xEE, including the part of a
                // short task that lies past the end of the file. For that same task the room is
                // 12288, so 4096 bytes before and 7192 after must be untouched.
                const std::uint64_t before = guard + t.misalign, after = before + held;
                EXPECT_EQ(std::count(begin, begin + before, 0xEE), static_cast<std::ptrdiff_t>(before)) << where << " task " << i;
                EXPECT_EQ(std::count(begin + after, begin + room, 0xEE), static_cast<std::ptrdiff_t>(room - after)) << where << " task " << i;
                slot += room;
            }
        }
    }
    ::munmap(map, size);
    // Withdrawn before the close, so that the library is not left with a descriptor number the
    // system may give to another file.
    keel_gpu_set_model_fd(-1);
    ::close(fd);
}

}  // namespace stream_load_test
