#pragma once
// Expert-streaming tests: the fixture files (the tiny streaming model and a
// 384-expert layer, written once per process), mapped with their
// descriptors open; layer descriptors located by ggml's own GGUF reader;
// the runtime started on the carried kernels plus a test kernel that reads
// the first 64 bytes of each selected expert's gate, up and down matrices
// through address tables; and the streaming modes reset around each test.
#include <fcntl.h>
#include <gguf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_kernel_sources.h"

namespace keel_gpu_test {

inline constexpr std::uint64_t kGateBytes = 16896, kDownBytes = 21504, kExpertBytes = 2 * kGateBytes + kDownBytes;

// The two fixture files, written on first use.
struct StreamFiles {
    fixtures::TempDir dir;
    std::filesystem::path model = dir / "stream.gguf";
    std::filesystem::path layer = dir / "layer384.gguf";
    StreamFiles() {
        fixtures::writeKeelDsv4(model, fixtures::keelTinyStreamDsv4Geometry(), fixtures::KeelData::seeded, false);
        fixtures::writeKeelExpertLayer(layer, fixtures::keelTinyStreamDsv4Geometry(), 384);
    }
};

inline const StreamFiles& stream_files() {
    static const StreamFiles* files = new StreamFiles;
    return *files;
}

// The 128-expert streaming file, written once per process.
inline const std::filesystem::path& stream128_file() {
    static const auto* dir = new fixtures::TempDir();
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = dir->path() / "stream128.gguf";
        fixtures::writeKeelDsv4(p, fixtures::keelTinyStream128Dsv4Geometry(), fixtures::KeelData::seeded, false);
        return p;
    }();
    return path;
}

// A file mapped read-only with its descriptor open.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY);
        size_ = std::filesystem::file_size(path);
        base_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        context_ = gguf_init_from_file(path.c_str(), {true, nullptr});
    }
    ~MappedFile() {
        if (context_ != nullptr) gguf_free(context_);
        ::munmap(base_, size_);
        ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    int fd() const { return fd_; }
    const void* base() const { return base_; }
    std::uint64_t size() const { return size_; }
    // Where ggml's reader puts a tensor's data in the file.
    std::uint64_t tensor_offset(const std::string& name) const {
        const std::int64_t id = gguf_find_tensor(context_, name.c_str());
        EXPECT_GE(id, 0) << name;
        return gguf_get_data_offset(context_) + gguf_get_tensor_offset(context_, id);
    }
    // Block `blk`'s routed experts as the cache's layer `layer`.
    keel_gpu_stream_expert_layer layer(std::uint32_t blk, std::uint32_t n_expert, std::uint32_t layer) const {
        const std::string p = "blk." + std::to_string(blk) + ".ffn_";
        return {base_, size_, layer, n_expert, tensor_offset(p + "gate_exps.weight"), tensor_offset(p + "up_exps.weight"),
                tensor_offset(p + "down_exps.weight"), kGateBytes, kDownBytes};
    }
    // The file's bytes of a range.
    std::string bytes(std::uint64_t offset, std::uint64_t length) const {
        return std::string(static_cast<const char*>(base_) + offset, length);
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* base_ = nullptr;
    gguf_context* context_ = nullptr;
};

// A kernel that copies the first 64 bytes of each selected expert's gate,
// up and down matrices, reached through three address tables, to
// out[(k * 3 + matrix) * 64 + byte].
constexpr const char* read_kernel = R"glsl(
#ifdef KEEL_KERNEL_kernel_test_read_experts
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430, buffer_reference_align = 1) readonly buffer KeelBytes { uint8_t b[]; };
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args { uint count; } args;
layout(std430, binding = 1) readonly buffer Ids { uint ids[]; };
layout(std430, binding = 2) readonly buffer Gate { uint64_t gate[]; };
layout(std430, binding = 3) readonly buffer Up { uint64_t up[]; };
layout(std430, binding = 4) readonly buffer Down { uint64_t down[]; };
layout(std430, binding = 5) buffer Out { uint8_t out_bytes[]; };
void main() {
    const uint b = gl_LocalInvocationID.x;
    const uint k = gl_WorkGroupID.x;
    if (k >= args.count) return;
    const uint id = ids[keel_pc.offset[1] / 4 + k];
    out_bytes[(k * 3 + 0) * 64 + b] = KeelBytes(gate[keel_pc.offset[2] / 8 + id]).b[b];
    out_bytes[(k * 3 + 1) * 64 + b] = KeelBytes(up[keel_pc.offset[3] / 8 + id]).b[b];
    out_bytes[(k * 3 + 2) * 64 + b] = KeelBytes(down[keel_pc.offset[4] / 8 + id]).b[b];
}
#endif
)glsl";

class StreamTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start_with_test_kernels(read_kernel);
        reset_modes();
    }
    void TearDown() override {
        keel_gpu_set_model_fd(-1);
        reset_modes();
        GpuTest::TearDown();
    }
    static void reset_modes() {
        keel_gpu_modes() = {};
        keel_gpu_stream_expert_cache_clear_all();
        keel_gpu_stream_cache().service_registered = false;
        keel_gpu_stream_fail_allocations_for_testing("", 0);
        keel_gpu_stream_direct_reads_for_testing(true);
    }
    // Streaming on with a budget, quietly; the model file's descriptor set.
    void stream(const MappedFile& file, std::uint32_t budget) {
        ::testing::internal::CaptureStderr();
        keel_gpu_set_ssd_streaming(1);
        keel_gpu_set_streaming_expert_cache_budget(budget);
        ::testing::internal::GetCapturedStderr();
        keel_gpu_set_model_fd(file.fd());
    }
    // An entry's bytes of one matrix (0 gate, 1 up, 2 down), from its buffer.
    static std::string slot_bytes(const keel_gpu_stream_expert_entry& e, int matrix) {
        const keel_gpu_buffer_ref& b = matrix == 0 ? e.gate : matrix == 1 ? e.up : e.down;
        const std::uint64_t in = matrix == 0 ? e.gate_in : matrix == 1 ? e.up_in : e.down_in;
        return std::string(static_cast<const char*>(b->mapped) + in, matrix == 2 ? e.down_bytes : e.gate_bytes);
    }
    // Whether the entry holds the file's bytes of expert `id` of `l`.
    static void expect_holds(const MappedFile& file, const keel_gpu_stream_expert_layer& l, std::uint32_t id) {
        const keel_gpu_stream_expert_entry& e = keel_gpu_stream_cache().entries[l.layer][id];
        ASSERT_EQ(e.valid, 1) << "expert " << id;
        EXPECT_EQ(slot_bytes(e, 0), file.bytes(l.gate_offset + id * l.gate_bytes, l.gate_bytes)) << id;
        EXPECT_EQ(slot_bytes(e, 1), file.bytes(l.up_offset + id * l.gate_bytes, l.gate_bytes)) << id;
        EXPECT_EQ(slot_bytes(e, 2), file.bytes(l.down_offset + id * l.down_bytes, l.down_bytes)) << id;
    }
    // The first 64 bytes of each matrix of each expert, as the file holds them.
    static std::string file_heads(const MappedFile& file, const keel_gpu_stream_expert_layer& l, const std::vector<std::uint32_t>& ids) {
        std::string out;
        for (std::uint32_t id : ids) {
            out += file.bytes(l.gate_offset + id * l.gate_bytes, 64);
            out += file.bytes(l.up_offset + id * l.gate_bytes, 64);
            out += file.bytes(l.down_offset + id * l.down_bytes, 64);
        }
        return out;
    }
    // Appends the read kernel over `ids` and three tables to the open batch
    // (or a buffer of its own); returns the output tensor.
    static keel_gpu_tensor encode_read(const std::vector<std::uint32_t>& ids, const keel_gpu_buffer_ref& gate,
                                       const keel_gpu_buffer_ref& up, const keel_gpu_buffer_ref& down, keel_gpu_tensor* id_tensor) {
        *id_tensor = keel_gpu_tensor_alloc(4 * ids.size());
        keel_gpu_tensor_write(*id_tensor, 0, ids.data(), 4 * ids.size());
        keel_gpu_tensor out = keel_gpu_tensor_alloc(ids.size() * 192);
        int must_commit = 0;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_test_read_experts");
        EXPECT_NE(pipeline, nullptr);
        const std::uint32_t count = static_cast<std::uint32_t>(ids.size());
        cb->set_bytes(0, &count, 4);
        cb->bind_buffer(1, (*id_tensor)->buffer, (*id_tensor)->offset);
        cb->bind_buffer(2, gate, 0);
        cb->bind_buffer(3, up, 0);
        cb->bind_buffer(4, down, 0);
        cb->bind_buffer(5, out->buffer, out->offset);
        cb->dispatch(*pipeline, {count, 1, 1}, "test read experts");
        EXPECT_TRUE(keel_gpu_finish_command_buffer(cb, must_commit, "test read"));
        return out;
    }
    static std::string tensor_bytes(keel_gpu_tensor t) {
        std::string out(keel_gpu_tensor_bytes(t), '\0');
        keel_gpu_tensor_read(t, 0, out.data(), out.size());
        return out;
    }
};

}  // namespace keel_gpu_test
