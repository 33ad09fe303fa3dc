// The project's GGUF reader against ggml's own: the tensor types it knows,
// and for the tiny model, real vocabularies and mutated files, every file it
// accepts ggml reads too, with the same tensor table and data offset.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ggml.h>
#include <gguf.h>

#include <string>

#include "fixtures/damaged_gguf.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "models/gguf_file.h"

namespace gguf_file_against_ggml_test {

TEST(GgufFileAgainstGgml, TensorTypesAreGgmls) {
    int known = 0;
    for (int id = 0; id < GGML_TYPE_COUNT; ++id) {
        const auto type = static_cast<ggml_type>(id);
        const gguf_file::TensorType* ours = gguf_file::tensorType(static_cast<std::uint32_t>(id));
        if (ggml_blck_size(type) == 0) {
            EXPECT_EQ(ours, nullptr) << id;
            continue;
        }
        ASSERT_NE(ours, nullptr) << ggml_type_name(type);
        EXPECT_EQ(ours->blockValues, ggml_blck_size(type)) << ggml_type_name(type);
        EXPECT_EQ(ours->blockBytes, ggml_type_size(type)) << ggml_type_name(type);
        EXPECT_STRCASEEQ(std::string(ours->name).c_str(), ggml_type_name(type));
        ++known;
    }
    EXPECT_GT(known, 30);
    EXPECT_EQ(gguf_file::tensorType(GGML_TYPE_COUNT), nullptr);
}

// Reads the bytes with both readers; when ours accepts them, ggml's must too
// and agree on the layout. Whether ours accepted.
bool readBothAgree(const std::string& bytes, const std::string& what) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "m.gguf", bytes);
    const int fd = ::open((dir / "m.gguf").c_str(), O_RDONLY | O_CLOEXEC);
    auto ours = gguf_file::read(fd);
    ::close(fd);
    if (!ours) return false;
    gguf_context* ggml = gguf_init_from_buffer(bytes.data(), bytes.size(), {true, nullptr});
    EXPECT_NE(ggml, nullptr) << what << ": ggml refuses a file the reader accepts";
    if (ggml == nullptr) return true;
    EXPECT_EQ(gguf_get_version(ggml), ours->version) << what;
    EXPECT_EQ(gguf_get_n_kv(ggml), static_cast<std::int64_t>(ours->metadata.size())) << what;
    EXPECT_EQ(gguf_get_alignment(ggml), ours->alignment) << what;
    EXPECT_EQ(gguf_get_n_tensors(ggml), static_cast<std::int64_t>(ours->tensors.size())) << what;
    if (!ours->tensors.empty()) EXPECT_EQ(gguf_get_data_offset(ggml), ours->dataStart) << what;
    for (std::size_t i = 0; i < ours->tensors.size() && static_cast<std::int64_t>(i) < gguf_get_n_tensors(ggml); ++i) {
        const gguf_file::Tensor& t = ours->tensors[i];
        const auto id = static_cast<std::int64_t>(i);
        EXPECT_EQ(gguf_get_tensor_name(ggml, id), t.name) << what;
        EXPECT_EQ(static_cast<std::uint32_t>(gguf_get_tensor_type(ggml, id)), t.type) << what << " " << t.name;
        EXPECT_EQ(gguf_get_tensor_offset(ggml, id), t.offset) << what << " " << t.name;
        EXPECT_EQ(gguf_get_tensor_size(ggml, id), t.bytes) << what << " " << t.name;
    }
    gguf_free(ggml);
    return true;
}

TEST(GgufFileAgainstGgml, FilesTheReaderAcceptsGgmlReadsAlike) {
    EXPECT_TRUE(readBothAgree(fixtures::tinyLlamaGgufWriter().bytes(), "tiny"));
    for (const char* name : {"llama-spm", "gpt-2", "bert-bge"}) {
        const std::string path = std::string(VANTOR_TEST_DATA_DIR) + "/tokenizer-vectors/vocab-gguf/ggml-vocab-" + name + ".gguf";
        EXPECT_TRUE(readBothAgree(fixtures::readFile(path), name));
    }
    int accepted = 0;
    for (std::uint64_t i = 0; i < 300; ++i) {
        const fixtures::GgufMutation m = fixtures::mutateTinyGguf(3, i);
        accepted += readBothAgree(m.bytes, m.description) ? 1 : 0;
    }
    // Most mutations leave the header readable; those are compared.
    EXPECT_GT(accepted, 100);
}

}  // namespace gguf_file_against_ggml_test
