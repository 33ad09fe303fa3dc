// The content-safety gate with a real (tiny) classifier found under the test's
// home folder: the threshold, the per-request and server-wide switches, and
// failing open when the classifier is missing or does not load. The
// classifier is loaded once per process, so each case is a test of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/switches.h"
#include "fixtures/media_packs.h"
#include "fixtures/nsfw_checkpoint.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "media/safety_gate.h"
#include "media_server.h"
#include "scripted_engines.h"

namespace safety_gate_test {

using nlohmann::json;

constexpr std::string_view kBlocked =
    "generated image blocked by the content filter (set \"safety\":false or run with --no-safety to override)";

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

base::Switches withThreshold(std::optional<std::string> value) {
    base::Switches s = base::switches();
    s.nsfw_threshold = std::move(value);
    return s;
}

class SafetyGate : public ::testing::Test {
protected:
    fixtures::TempDir home;
    mediatest::ImageScript script;
    std::unique_ptr<mediatest::MediaServer> server;

    // A classifier whose head scores every image `unsafe`, at the place the server looks; `omit` leaves a tensor out.
    void installClassifier(float unsafe, const std::string& omit = "") {
        auto weights = fixtures::nsfwClassifierWeights(fixtures::tinyServedNsfwGeometry());
        fixtures::setNsfwHead(weights, unsafe);
        fixtures::writeNsfwClassifier(
            home.path() / ".vantor" / "models" / std::string(gen::kNsfwClassifierRepo) / "model.safetensors", weights,
            omit);
    }

    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        fixtures::writeMediaConfigFolder(home / "models" / "flux", "pictrel");
        script.output = mediatest::flatImage(40, 24, 0.25f);
        gen::MediaLoaders loaders;
        loaders.flux = [this](const std::string&) -> base::Result<std::unique_ptr<gen::ImageBackend>> {
            return std::make_unique<mediatest::ScriptedImageBackend>(script);
        };
        server = std::make_unique<mediatest::MediaServer>(home / "models", std::move(loaders));
    }

    httptest::Response image(const std::string& fields = "") {
        return server->post("/v1/images/generations", R"({"model":"flux","prompt":"p")" + fields + "}");
    }
};

std::string messageOf(const httptest::Response& r) { return json::parse(r.body)["error"]["message"]; }

TEST(SafetyGateRules, BodySwitchAndThreshold) {
    EXPECT_TRUE(gen::bodyDisablesSafety(R"({"safety": false})"));
    EXPECT_TRUE(gen::bodyDisablesSafety(R"({"safety":falsehood})")) << "five bytes are all it reads";
    EXPECT_FALSE(gen::bodyDisablesSafety(R"({"safety":"false"})"));
    EXPECT_FALSE(gen::bodyDisablesSafety("{\"safety\":\nfalse}"));
    EXPECT_FALSE(gen::bodyDisablesSafety(R"({"safety":true})"));
    EXPECT_FALSE(gen::bodyDisablesSafety(R"({"prompt":"x"})"));
    const std::vector<std::pair<std::optional<std::string>, float>> thresholds = {
        {std::nullopt, 0.5f}, {"abc", 0.5f}, {"0.8", 0.8f}, {"-1", -1.0f}, {"1.5", 1.5f}, {"", 0.5f}, {"0.3x", 0.5f}};
    for (const auto& [text, value] : thresholds) {
        base::ScopedSwitches s(withThreshold(text));
        EXPECT_EQ(gen::nsfwThreshold(), value) << text.value_or("unset");
    }
}

TEST_F(SafetyGate, ScoreEqualToTheThresholdPasses) {
    installClassifier(0.5f);
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(image().status, 200);
    {
        base::ScopedSwitches s(withThreshold("0.49"));
        EXPECT_EQ(messageOf(image()), kBlocked);
    }
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[image] content filter ready (1 layers, 32x32 input)"), std::string::npos) << log;
    EXPECT_NE(log.find("[image] output blocked by content filter (P(nsfw)=0.500)"), std::string::npos) << log;
}

TEST_F(SafetyGate, ScoreAboveTheThresholdIsBlocked) {
    installClassifier(0.73f);
    auto blocked = image();
    EXPECT_TRUE(blocked.head.starts_with("HTTP/1.1 400 Error\r\n")) << blocked.head;
    EXPECT_EQ(messageOf(blocked), kBlocked);
    {
        base::ScopedSwitches s(withThreshold("abc"));
        EXPECT_EQ(image().status, 400) << "an unreadable threshold acts as 0.5";
    }
    {
        base::ScopedSwitches s(withThreshold("0.8"));
        EXPECT_EQ(image().status, 200);
    }
    EXPECT_EQ(image(R"(,"safety":false)").status, 200);
    EXPECT_EQ(image(R"(,"safety":"false")").status, 400);
    const std::string raw = server->raw("/v1/images/generations", R"({"model":"flux","prompt":"p","stream":true})");
    EXPECT_TRUE(raw.ends_with("data: {\"type\":\"error\",\"message\":\"generated image blocked by the content "
                              "filter\"}\n\n"))
        << raw;
    EXPECT_EQ(raw.find("\"complete\""), std::string::npos);
}

TEST_F(SafetyGate, NoSafetyNeverLoadsTheClassifier) {
    installClassifier(0.73f);
    base::settings::Settings settings = base::settings::get();
    settings.safety_on = false;
    base::settings::install(settings);
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(image().status, 200);
    const std::string log = capture.finish();
    EXPECT_EQ(log.find("content filter"), std::string::npos) << log;
    EXPECT_EQ(log.find("classifier"), std::string::npos) << log;
    settings.safety_on = true;
    base::settings::install(settings);
}

TEST_F(SafetyGate, MissingClassifierIsReportedOnceAndImagesPass) {
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(image().status, 200);
    installClassifier(0.73f);  // installed while serving: no effect until a restart
    EXPECT_EQ(image().status, 200);
    const std::string log = capture.finish();
    EXPECT_EQ(countOf(log, "[image] content filter ON but classifier not found at ~/.vantor/models/" +
                               std::string(gen::kNsfwClassifierRepo) +
                               " \u2014 failing OPEN (images NOT filtered). Download it to enable."),
              1u)
        << log;
}

TEST_F(SafetyGate, ClassifierThatDoesNotLoadFailsOpen) {
    installClassifier(0.73f, "classifier.bias");
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(image().status, 200);
    EXPECT_EQ(image().status, 200);
    const std::string log = capture.finish();
    EXPECT_EQ(countOf(log, "[image] NSFW classifier load failed (MissingNsfwWeight) \u2014 failing OPEN (images NOT "
                           "filtered)"),
              1u)
        << log;
    EXPECT_NE(log.find("[nsfw] MISSING WEIGHT: classifier.bias"), std::string::npos);
}

}  // namespace safety_gate_test
