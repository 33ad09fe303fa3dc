// The open options of a keel model file: the MTP support file beside it, taken
// only while drafting is on and experts are not streamed from the SSD.
#include <gtest/gtest.h>

#include "engines/keel/keel_open_options.h"
#include "fixtures/temp_dir.h"

namespace keel_open_options_test {

using fixtures::writeFile;

TEST(KeelOpenOptions, SupportFileBesideTheModel) {
    fixtures::TempDir tmp;
    // The projector beside the model is no MTP file; the one named so is.
    for (const char* name : {"with/model-q4.gguf", "with/mmproj-model.gguf", "with/model-mtp.gguf",
                             "without/model-q4.gguf", "without/mmproj-model.gguf"})
        writeFile(tmp / name, "x");
    const std::string model = (tmp / "with" / "model-q4.gguf").string();

    EXPECT_EQ(engines::keel::findKeelMtpSidecar(model), (tmp / "with" / "model-mtp.gguf").string());
    EXPECT_EQ(engines::keel::findKeelMtpSidecar((tmp / "without" / "model-q4.gguf").string()), std::nullopt);
    EXPECT_EQ(engines::keel::findKeelMtpSidecar("model-q4.gguf"), std::nullopt);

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

}  // namespace keel_open_options_test
