// The reader against ggml's own GGUF reader and type traits, on every keel
// fixture and on the real vocabulary files of tests/data.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_gguf.h"
#include "keel_test_support.h"

namespace gguf_reference_test {

using fixtures::KeelData;
using keel_test::OpenedModel;

// Opens the same file with both readers and compares metadata, alignment and tensor table entry by
// entry. Entries are matched by index, so the order in the file has to agree too.
void expectAgreement(const std::filesystem::path& path) {
    SCOPED_TRACE(path.filename().string());
    // The flags ask ggml for no tensor data and no context, so it parses just the descriptions.
    // That keeps the full-size fixtures affordable here.
    gguf_context* reference = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(reference, nullptr);
    OpenedModel model(path);

    // Asserted and not merely expected, because the loop uses the reader's count to index ggml's
    // entries.
    ASSERT_EQ(model->n_kv, static_cast<std::uint64_t>(gguf_get_n_kv(reference)));
    for (std::uint64_t i = 0; i < model->n_kv; ++i) {
        const keel_kv& kv = model->kv[i];
        // The key is built from pointer and length, which needs no terminating zero after it in
        // the file.
        EXPECT_EQ(std::string(kv.key, kv.key_len), gguf_get_key(reference, static_cast<std::int64_t>(i)));
        EXPECT_EQ(kv.type, static_cast<std::uint32_t>(gguf_get_kv_type(reference, static_cast<std::int64_t>(i))));
    }
    EXPECT_EQ(model->alignment, gguf_get_alignment(reference));
    // ggml pads the end of the tensor infos only when tensors follow.
    const std::uint64_t unpadded = gguf_get_data_offset(reference);
    // Rounds up to the next multiple of the alignment: 24 with alignment 32 gives (24 + 31) / 32 *
    // 32 = 32, and an aligned offset stays as it is.
    const std::uint64_t padded = (unpadded + model->alignment - 1) / model->alignment * model->alignment;
    EXPECT_EQ(model->data_offset, model->n_tensors > 0 ? unpadded : padded);

    ASSERT_EQ(model->n_tensors, static_cast<std::uint64_t>(gguf_get_n_tensors(reference)));
    for (std::uint64_t i = 0; i < model->n_tensors; ++i) {
        const keel_tensor& t = model->tensors[i];
        const auto id = static_cast<std::int64_t>(i);
        ASSERT_EQ(std::string(t.name, t.name_len), gguf_get_tensor_name(reference, id));
        EXPECT_EQ(t.type, static_cast<std::uint32_t>(gguf_get_tensor_type(reference, id)));
        const std::int64_t* ne = gguf_get_tensor_ne(reference, id);
        // ggml fills the dimensions a tensor doesn't have with 1, so those past n_dims are
        // compared with 1 and the reader's dims aren't read there.
        for (std::uint32_t d = 0; d < GGML_MAX_DIMS; ++d)
            EXPECT_EQ(d < t.n_dims ? t.dims[d] : 1, static_cast<std::uint64_t>(ne[d])) << t.name_len << " dim " << d;
        EXPECT_EQ(t.rel_offset, gguf_get_tensor_offset(reference, id));
        // rel_offset is the value stored in the file, counted from the start of the data section;
        // offset is counted from the start of the file.
        EXPECT_EQ(t.offset, model->data_offset + t.rel_offset);
        EXPECT_EQ(t.n_bytes, gguf_get_tensor_size(reference, id));
    }
    gguf_free(reference);
}

// Tiny and full-size models, support files and files written from metadata alone go through the
// same comparison. The metadata files get no tensors here, so they reach the branch where the
// padding has to be computed.
TEST(GgufReference, TheReaderAgreesWithGgmlOnEveryKeelFixture) {
    fixtures::TempDir dir;
    const auto tiny = fixtures::keelTinyDsv4Geometry();
    fixtures::writeKeelDsv4(dir / "dsv4.gguf", tiny, KeelData::seeded, true);
    fixtures::writeKeelGlm(dir / "glm.gguf", fixtures::keelTinyGlmGeometry(), KeelData::seeded, true);
    fixtures::writeKeelSupportMtp(dir / "mtp.gguf", tiny, KeelData::holes);
    fixtures::writeKeelSupportDspark(dir / "dspark.gguf", tiny, {}, KeelData::holes);
    fixtures::writeKeelDsv4(dir / "flash.gguf", fixtures::keelFlashGeometry(), KeelData::holes, false);
    fixtures::writeKeelGlm(dir / "glm-full.gguf", fixtures::keelGlmGeometry(), KeelData::holes, false);
    for (const auto& g : {fixtures::keelFlashGeometry(), fixtures::keelProGeometry()}) {
        fixtures::GgufWriter w;
        fixtures::setKeelDsv4Metadata(w, g);
        w.write(dir / (g.pro ? "pro-meta.gguf" : "flash-meta.gguf"));
    }
    fixtures::GgufWriter glm_meta;
    fixtures::setKeelGlmMetadata(glm_meta, fixtures::keelGlmGeometry());
    glm_meta.write(dir / "glm-meta.gguf");

    // Every file written above must be named here as well, since the loop compares only what this
    // list contains.
    for (const char* name : {"dsv4.gguf", "glm.gguf", "mtp.gguf", "dspark.gguf", "flash.gguf", "glm-full.gguf",
                             "flash-meta.gguf", "pro-meta.gguf", "glm-meta.gguf"})
        expectAgreement(dir / name);
}

TEST(GgufReference, TheReaderAgreesWithGgmlOnTheVocabularyFiles) {
    // Counting the files keeps the test from passing on an empty directory, where the loop would
    // compare nothing.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VANTOR_TEST_DATA_DIR "/tokenizer-vectors/vocab-gguf")) {
        expectAgreement(entry.path());
        ++files;
    }
    EXPECT_GE(files, 6);
}

TEST(GgufReference, BlockSizesAndBytesAreGgmls) {
    for (std::uint32_t code = 0; code <= 30; ++code) {
        const keel_type_info* info = tensor_type_info(code);
        // ggml's type numbering has gaps at 4 and 5. The reader must report no info for them, and
        // asking ggml for their block size would have no meaning.
        if (code == 4 || code == 5) {
            EXPECT_EQ(info, nullptr);
            EXPECT_STREQ(tensor_type_name(code), "unknown");
            continue;
        }
        // Stops the test on a null entry, because the next lines dereference it.
        ASSERT_NE(info, nullptr) << code;
        EXPECT_EQ(info->block_elements, ggml_blck_size(static_cast<ggml_type>(code))) << code;
        EXPECT_EQ(info->block_bytes, ggml_type_size(static_cast<ggml_type>(code))) << code;
    }
    // The first code past the range checked above must give null and not read beyond the known
    // types.
    EXPECT_EQ(tensor_type_info(31), nullptr);
}

}  // namespace gguf_reference_test
