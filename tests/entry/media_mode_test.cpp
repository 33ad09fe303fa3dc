// Media serve mode: a media folder becomes the default entry of the server
// (the one discovery found, when it did), loaded by the media service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "entry/serve_modes.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "http/server.h"
#include "media/modality.h"
#include "process_support.h"

namespace media_mode_test {

using ::testing::HasSubstr;
using namespace entry_test;

// A Qwen3-TTS voice that says three samples.
class ThreeSampleVoice : public gen::TtsVoice {
public:
    std::uint32_t sampleRate() const override { return 24000; }
    gen::TtsMarkers markers() const override { return {}; }
    bool hasSpeakerEncoder() const override { return false; }
    // The three speaker methods fail with the same error, in step with hasSpeakerEncoder()
    // returning false.
    base::Result<bool> warmSpeaker(std::span<const float>) override { return base::fail("NoSpeakerEncoder"); }
    base::Result<mx::array> resolveSpeakerEmbedding(std::span<const float>) override {
        return base::fail("NoSpeakerEncoder");
    }
    base::Result<mx::array> embedSpeaker(std::span<const float>) override { return base::fail("NoSpeakerEncoder"); }
    base::Result<gen::TtsCodes> generateCodes(std::span<const std::uint32_t>, gen::ProgressHooks&,
                                              const mx::array*) override {
        return gen::TtsCodes{mx::array(std::vector<std::int32_t>{1, 2}, {1, 2}), 1};
    }
    base::Result<std::vector<float>> decodeCodes(const gen::TtsCodes&) override {
        // The codes are ignored, so whatever generateCodes returns yields these three samples,
        // 0.125 ms of sound at 24000 Hz.
        return std::vector<float>{0.0f, 0.5f, -0.5f};
    }
};

TEST(MediaMode, FolderFoundByDiscoveryIsTheDefaultEntry) {
    fixtures::TempDir root;
    fixtures::writeQwen3TtsFolder(root / "models" / "voice");
    entry::CliOptions options;
    options.serve = true;
    options.host = "127.0.0.1";
    options.port = freePortNumber();
    options.log_file = "off";
    // The trailing slash makes this text differ from a path joined without one, yet the model list
    // below must still hold a single entry. The log check expects the slash to be kept.
    options.model_path = (root / "models" / "voice").string() + "/";
    gen::MediaLoaders loaders;
    loaders.qwen3Tts = [](const std::string&) -> base::Result<std::unique_ptr<gen::TtsVoice>> {
        return std::make_unique<ThreeSampleVoice>();
    };
    auto discovery = model_discovery::discoverModelsMany({(root / "models").string()});
    // Capturing descriptor 2 has to begin before the server thread starts, or the first startup
    // lines checked below could be missed.
    fixtures::OutputCapture capture(2);
    // Starts at 1 so that the later check for 0 passes only if runGenServe really returned 0. The
    // thread writes it by reference, so it is read only after the join.
    base::Result<int> served = 1;
    std::thread server([&] { served = entry::runGenServe(options, discovery, gen::Modality::audio, loaders, nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!portAnswers(options.port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string models = httpGet(options.port, "/v1/models");
    const std::string speech = httpPostJson(options.port, "/v1/audio/speech", R"({"input":"hello"})");
    // The server runs until shutdown is triggered, so join() would wait without this. The
    // assertions come after the join because a fatal one returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    http::processShutdown().trigger();
    server.join();
    const std::string log = capture.finish();

    ASSERT_TRUE(served.has_value()) << served.error().name;
    EXPECT_EQ(*served, 0);
    const auto body = nlohmann::json::parse(models.substr(models.find("\r\n\r\n") + 4));
    ASSERT_EQ(body["data"].size(), 1u) << body.dump();
    EXPECT_EQ(body["data"][0]["id"], "voice");
    EXPECT_THAT(speech, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << speech;
    EXPECT_THAT(speech, HasSubstr("Content-Type: audio/wav")) << "a request naming no model goes to the default";
    const auto version = log.find("vantor 26.8.6 (native audio engine)\n");
    const auto model = log.find("[args] model: " + options.model_path + "\n");
    const auto serve = log.find("[args] serve: 127.0.0.1:" + std::to_string(options.port) + "\n");
    const auto registry = log.find("[registry] max_resident_models=");
    // Only the last position needs a check against npos. As npos is the largest value, a missing
    // earlier line fails one of the comparisons below: without the serve line, npos < registry is
    // false.
    ASSERT_NE(registry, std::string::npos) << log;
    EXPECT_LT(version, model);
    EXPECT_LT(model, serve);
    EXPECT_LT(serve, registry);
}

}  // namespace media_mode_test
