// An LTX pack served through the server's own loaders: the video row loads
// it into its engine (a broken pack is an error the next request tries
// again), a video job's handler encodes a prompt on the loaded engine, and
// the unload gives its memory back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry/serve_modes.h"
#include "fixtures/ltx_pack.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "fixtures/host_values.h"
#include "fixtures/safetensors_writer.h"
#include "media/result_writer.h"
#include "media_server.h"
#include "mx/memory.h"
#include "video/ltx_engine.h"
#include "video/ltx_text.h"

namespace served_ltx_test {

using nlohmann::json;

json entryOf(mediatest::MediaServer& server, const std::string& id) {
    const json models = json::parse(server.get("/v1/models").body);
    for (const auto& m : models["data"])
        if (m["id"] == id) return m;
    return json::object();
}

TEST(ServedLtx, ThePackLoadsThroughTheVideoRowAndItsEngineEncodesPrompts) {
    fixtures::TempDir root;
    const auto pack = root / "models" / "ltx";
    fixtures::writeLtxPack(pack, root / "gemma");
    {
        // Registers one column short of the width its projection gives.
        fixtures::SafetensorsWriter connector;
        connector.addBF16("connector.text_embedding_projection.video_aggregate_embed.weight", {64, 448},
                          std::vector<float>(64 * 448, 0.01f));
        connector.addBF16("connector.video_embeddings_connector.learnable_registers", {128, 63},
                          std::vector<float>(128 * 63, 0.5f));
        connector.write(pack / "connector.safetensors");
    }
    const base::ScopedSwitches gemma(fixtures::switchesWith("LTX_GEMMA_DIR", (root / "gemma").c_str()));

    std::optional<ltx_video::TextContexts> served;
    std::vector<std::uint32_t> ids;
    gen_job::MediaHandler encode = [&](http::Conn& conn, std::string_view, model_registry::LoadedModel& entry) {
        auto& engine = dynamic_cast<gen::LtxVideoEngine&>(*entry.media_engines.video->ltx);
        ids = gen::ltxTokenizePadded(engine.tokenizer, "a red fox");
        auto contexts = ltx_video::encodeTextLtx(engine.connector, engine.config.model_v25, engine.gemmaDir, ids);
        if (!contexts) return gen::sendError(conn, 500, contexts.error().text());
        served = std::move(*contexts);
        return gen::sendBytesJson(conn, R"({"encoded":true})");
    };
    const std::size_t start = mx::get_active_memory();
    {
        mediatest::MediaServer server(root / "models", entry::builtMediaLoaders(), {.kokoroSpeech = {}, .ltxVideo = encode});
        const std::string body = R"({"model":"ltx","prompt":"a red fox"})";
        const auto refused = server.post("/v1/video/generations", body);
        EXPECT_EQ(refused.status, 500);
        EXPECT_NE(refused.body.find("tensor connector.video_embeddings_connector.learnable_registers has shape "
                                    "[128, 63]; the layer takes [128, 64]"),
                  std::string::npos)
            << refused.body;
        EXPECT_EQ(entryOf(server, "ltx")["state"], "error");

        fixtures::writeLtxConnector(pack / "connector.safetensors");
        const auto answer = server.post("/v1/video/generations", body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, R"({"encoded":true})");
        const json entry = entryOf(server, "ltx");
        EXPECT_EQ(entry["loaded"], true) << entry.dump();
        EXPECT_EQ(entry["state"], "ready");

        // The engine's contexts are those of its connector and Gemma folder.
        ASSERT_TRUE(served);
        const auto connector = ltx_video::loadComponent((pack / "connector.safetensors").string());
        auto direct = ltx_video::encodeTextLtx(*connector, false, (root / "gemma").string(), ids);
        ASSERT_TRUE(direct);
        EXPECT_EQ(served->video.shape(), (mx::Shape{1, 1024, 64}));
        EXPECT_EQ(served->audio.shape(), (mx::Shape{1, 1024, 32}));
        EXPECT_EQ(fixtures::valuesOf(served->video), fixtures::valuesOf(direct->video));
        EXPECT_EQ(fixtures::valuesOf(served->audio), fixtures::valuesOf(direct->audio));
        ASSERT_TRUE(server.backend().unload("ltx").has_value());
    }
    served.reset();
    EXPECT_LE(mx::get_active_memory(), start);
}

}  // namespace served_ltx_test
