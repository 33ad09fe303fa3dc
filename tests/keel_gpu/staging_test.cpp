/*
 * Checks that staging writes each built-in kernel source to a folder under HOME named by a digest
 * of all sources, and points each source's environment variable at its file. The first test takes
 * one process through a stale file, a repeated call, a deleted folder and a new HOME; the second
 * covers the two failures. HOME is changed between calls, so staging has to look at it again each
 * time.
 */
#include <sys/stat.h>

#include <sstream>

#include <openssl/evp.h>

#include "gpu_test_support.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/gpu/keel_kernel_staging.h"

namespace staging_test {

using keel_gpu_test::GpuTest;

// Each byte becomes two lower-case digits, with the leading zero kept (10 gives 0a), so an MD5
// gives 32 characters. The 3-byte buffer is the two digits and the terminator.
std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TEST_F(GpuTest, StagingWritesEverySourceUnderItsDigest) {
    std::string named;
    // The digest runs over each variable name followed directly by its text, in table order.
    // Renaming, reordering or editing a source therefore moves the staging folder.
    for (const keel_kernel_source& s : keel_kernel_sources) named += std::string(s.variable) + s.text;
    EXPECT_EQ(keel_kernel_staging_digest(), md5_hex(named));
    EXPECT_EQ(keel_kernel_sources[0].variable, std::string("KEEL_METAL_FLASH_ATTN_SOURCE"));
    // Index 18 is the last of the 19 sources that the message below reports.
    EXPECT_EQ(keel_kernel_sources[18].variable, std::string("KEEL_METAL_SET_ROWS_SOURCE"));

    const std::filesystem::path folder = root_ / ".vantor/keel-metal" / keel_kernel_staging_digest();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "cpy.metal") << "stale text left by an older process";
    ::setenv("KEEL_METAL_CPY_SOURCE", "/elsewhere/cpy.metal", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_stage_kernel_sources());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[keel] staged 19 Metal kernel sources at " + folder.string() + "\n");
    for (const keel_kernel_source& s : keel_kernel_sources) {
        const std::filesystem::path file = folder / s.file_name;
        // This also covers the cpy variable, which pointed elsewhere before the call: staging
        // overrides a value already set.
        EXPECT_EQ(std::getenv(s.variable), file.string());
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // The stale cpy.metal has to be replaced whole; a file skipped because it exists would
        // fail here.
        EXPECT_EQ(text.str(), s.text) << file;
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    ::testing::internal::CaptureStderr();
    // With the folder in place a repeat succeeds without announcing anything.
    EXPECT_TRUE(keel_stage_kernel_sources());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A removed folder, or another HOME, is staged again.
    std::filesystem::remove_all(folder);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_stage_kernel_sources());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[keel] staged 19 Metal kernel sources at " + folder.string() + "\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "cpy.metal"));
    const std::filesystem::path other = root_ / "other";
    std::filesystem::create_directories(other);
    ::setenv("HOME", other.c_str(), 1);
    ASSERT_TRUE(keel_stage_kernel_sources());
    // The variable must follow the new HOME, or kernels would still be read from the old folder.
    EXPECT_EQ(std::getenv("KEEL_METAL_CPY_SOURCE"), (other / ".vantor/keel-metal" / keel_kernel_staging_digest() / "cpy.metal").string());
}

TEST_F(GpuTest, StagingFailsWithoutHomeOrWritableFolder) {
    ::unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_stage_kernel_sources());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[keel] HOME not set; cannot stage Metal kernels\n");
    // A file where the staging folder's parent should be: creat() fails.
    ::setenv("HOME", root_.c_str(), 1);
    std::filesystem::remove_all(root_ / ".vantor");  // the shared cache's link, made by the fixture
    std::ofstream(root_ / ".vantor") << "not a folder";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_stage_kernel_sources());
    const std::string path = (root_ / ".vantor/keel-metal" / keel_kernel_staging_digest() / "flash_attn.metal").string();
    // The first source in the table is the one named, and no second line follows: staging stops at
    // the first file it can't create.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[keel] creat() failed: " + path + "\n");
}

}  // namespace staging_test
