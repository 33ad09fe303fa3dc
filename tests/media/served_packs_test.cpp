// The server binary on the tiny FLUX.2-klein, Krea, Riro-Zadu, ACE-Step,
// Kokoro and Qwen3-TTS packs that vantor-fixture writes: each started with
// --model <pack> --serve on a port of its own, asked for one generation, its
// PNG read by PIL or its WAV by soxi. The loaders take every size from the pack itself, as they do for
// the full models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "../entry/process_support.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "image_support.h"
#include "soxi_check.h"

namespace served_packs_test {

using Json = nlohmann::json;

const std::string kFixtureBinary = VANTOR_BINARY_DIR "/tests/fixtures/vantor-fixture";

struct Served {
    const char* kind;    // the vantor-fixture kind
    const char* folder;  // the pack under its output folder ("" for the folder itself)
    const char* size;    // what a request of 300x260 is served at
};

// The body of an HTTP reply, parsed (null when it is not JSON).
Json replyBody(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? Json() : Json::parse(reply.substr(at + 4), nullptr, false);
}

// A HOME of its own: no content classifier there, the gate lets every image through.
class ServedPacks : public ::testing::Test {
protected:
    fixtures::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }
};

TEST_F(ServedPacks, TheProgramServesEachFixtureImagePack) {
    const Served cases[] = {
        {"flux2-klein-pack", "", "320x288"},
        {"krea-pack", "", "304x272"},
        {"krea-pack-prefixed", "", "304x272"},
        {"riro-zadu-pack", "", "304x272"},
        {"riro-zadu-pack-q4", "", "304x272"},
        {"riro-zadu-edit-pack", "Tiny-Riro-Zadu-Edit", "304x272"},
    };
    for (const Served& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::filesystem::path out = home / c.kind;
        const fixtures::ProcessOutcome written = fixtures::runProcess(kFixtureBinary, {c.kind, out.string()}, {});
        ASSERT_EQ(written.status, 0) << written.err;
        const std::filesystem::path pack = *c.folder ? out / c.folder : out;

        clientstest::VantorServer server(pack);
        ASSERT_TRUE(server.listening()) << server.log();
        const Json request = {{"model", pack.filename().string()}, {"prompt", "a red fox"}, {"size", "300x260"},
                              {"steps", 2}, {"seed", 7}, {"response_format", "b64_json"}};
        const std::string reply = entry_test::httpPostJson(server.port(), "/v1/images/generations", request.dump());
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 400) << "\n" << server.log();
        const Json body = replyBody(reply);
        ASSERT_TRUE(body.is_object()) << reply.substr(0, 400);
        EXPECT_EQ(mediatest::pilReads(mediatest::pngOf(body)), std::string(c.size) + " RGB");
    }
}

TEST_F(ServedPacks, TheProgramServesTheFixturePacksOfAceStep) {
    for (const char* kind : {"acestep", "acestep-q4"}) {
        SCOPED_TRACE(kind);
        const std::filesystem::path pack = home / kind;
        const fixtures::ProcessOutcome written = fixtures::runProcess(kFixtureBinary, {kind, pack.string()}, {});
        ASSERT_EQ(written.status, 0) << written.err;

        clientstest::VantorServer server(pack);
        ASSERT_TRUE(server.listening()) << server.log();
        const Json request = {{"prompt", "calm piano"}, {"duration_seconds", 10}, {"seed", 3}};
        const std::string reply =
            entry_test::httpPostJson(server.port(), "/v1/audio/music-generations", request.dump());
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 400) << "\n" << server.log();
        const auto at = reply.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        const std::filesystem::path wav = home / (std::string(kind) + ".wav");
        fixtures::writeFile(wav, reply.substr(at + 4));
        mediatest::expectPcm16(wav, 2, 48000, 480000);
    }
}

TEST_F(ServedPacks, TheProgramServesTheFixturePacksOfSpeech) {
    for (const char* kind : {"kokoro", "qwen3-tts"}) {
        SCOPED_TRACE(kind);
        const std::filesystem::path pack = home / kind;
        const fixtures::ProcessOutcome written = fixtures::runProcess(kFixtureBinary, {kind, pack.string()}, {});
        ASSERT_EQ(written.status, 0) << written.err;

        clientstest::VantorServer server(pack);
        ASSERT_TRUE(server.listening()) << server.log();
        const Json request = {{"model", kind}, {"input", "hello there"}, {"response_format", "wav"}};
        const std::string reply = entry_test::httpPostJson(server.port(), "/v1/audio/speech", request.dump());
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 400) << "\n" << server.log();
        const auto at = reply.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        const std::string wavBytes = reply.substr(at + 4);
        ASSERT_GT(wavBytes.size(), 44u + 2 * 2400) << "a tenth of a second at least";
        const std::filesystem::path wav = home / (std::string(kind) + ".wav");
        fixtures::writeFile(wav, wavBytes);
        // Every sample the body carries is one soxi counts, mono 16-bit at 24 kHz.
        mediatest::expectMono16(wav, 24000, (wavBytes.size() - 44) / 2);
    }
}

}  // namespace served_packs_test
