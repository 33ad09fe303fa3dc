// The open options of a keel model file: the MTP support file beside it, taken
// only while drafting is on and experts are not streamed from the SSD.
#include <gtest/gtest.h>

#include "engines/keel/keel_open_options.h"
#include "fixtures/temp_dir.h"

namespace {

using fixtures::writeFile;

TEST(KeelOpenOptions, SupportFileBesideTheModel) {
    fixtures::TempDir tmp;
    writeFile(tmp / "split" / "m-00002-of-00002.gguf", "b");
    writeFile(tmp / "split" / "m-00001-of-00002.gguf", "a");
    writeFile(tmp / "split" / "mmproj-m.gguf", "c");
    writeFile(tmp / "split" / "a-mtp-q8.gguf", "d");
    writeFile(tmp / "proj" / "mmproj-m.gguf", "c");
    const std::string split = (tmp / "split").string();
    const std::string model = split + "/m-00001-of-00002.gguf";

    EXPECT_EQ(engines::keel::findKeelMtpSidecar(model), split + "/a-mtp-q8.gguf");
    EXPECT_EQ(engines::keel::findKeelMtpSidecar((tmp / "proj" / "m.gguf").string()), std::nullopt);
    EXPECT_EQ(engines::keel::findKeelMtpSidecar("m.gguf"), std::nullopt);

    struct Case {
        engines::keel::KeelSettings settings;
        bool support;
    };
    const Case cases[] = {
        {{.mtp = true, .ssdStreaming = false, .dspark = false}, true},
        {{.mtp = false, .ssdStreaming = false, .dspark = true}, false},
        {{.mtp = true, .ssdStreaming = true, .dspark = false}, false},
    };
    for (const Case& c : cases) {
        const arch::keel::KeelOpenOptions options = engines::keel::openOptions(model, c.settings);
        EXPECT_EQ(options.supportPath.has_value(), c.support);
        EXPECT_EQ(options.mtpDraftTokens, c.support ? 4u : 0u);
        EXPECT_EQ(options.dspark, c.settings.dspark);
        EXPECT_EQ(options.ssdStreaming, c.settings.ssdStreaming);
    }
}

}  // namespace
