// Weights and LoRA adapters whose tensors do not fit their layers, against one
// server over the program's own loaders on the tiny image, music and speech packs: an adapter
// that comes with the request is a 400 naming the tensor, its shape and the
// one the layer takes, and leaves the engine serving; a pack tensor of
// another shape fails the engine's load with the same naming, instead of
// failing inside the first generation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry/serve_modes.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/flux2_klein_pack.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/krea_pack.h"
#include "fixtures/riro_zadu_pack.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "media_server.h"

namespace wrong_shapes_test {

using nlohmann::json;

// One image request and the reply it must get. The text in `fields` is spliced in raw after the
// last JSON member of the request, so it is either empty or starts with a comma.
struct Row {
    std::string model, fields;
    int status;
    std::string message;
    std::string next;  // the model a good request then goes to
};

// Good and bad packs sit side by side under one models directory, and a single server works
// through the rows in order. Whatever a refused request or a failed load leaves behind is
// therefore still there when the following good request arrives.
TEST(WrongShapes, AreRefusedNamingTheTensorAndBothShapesAndTheServerAnswersTheNext) {
    fixtures::TempDir root;
    ::setenv("HOME", root.path().c_str(), 1);  // no content classifier here
    const auto models = root / "models";
    for (const char* name : {"flux", "flux-bad"}) {
        fixtures::writeFlux2KleinPack(models / name);
        fixtures::writeFile(models / name / "config.json", R"({"model_type":"pictrel"})");
    }
    // The three tensors of this layer shrink to 96 rows together, so they still agree with each
    // other and only disagree with the layer. The width stays acceptable: 128·4/32 = 16 for 4
    // bits, which leaves the row count, 96 against 128, as the mismatch.
    fixtures::reshapeSafetensors(models / "flux-bad" / "transformer" / "diffusion_pytorch_model.safetensors",
                                 {{"transformer_blocks.0.attn.to_q.weight", {96, 16}},
                                  {"transformer_blocks.0.attn.to_q.scales", {96, 2}},
                                  {"transformer_blocks.0.attn.to_q.biases", {96, 2}}});
    fixtures::writeKreaPack(models / "krea");
    fixtures::writeKreaPack(models / "krea-bad");
    // Only the second dimension is off, 192 where the layer takes 256; the row count still fits.
    fixtures::reshapeSafetensors(models / "krea-bad" / "diffusion_pytorch_model.safetensors",
                                 {{"blocks.1.attn.wo.weight", {256, 192}}});
    fixtures::writeRiroZaduPack(models / "riro-bad");
    fixtures::reshapeSafetensors(models / "riro-bad" / "transformer" / "diffusion_pytorch_model.safetensors",
                                 {{"transformer_blocks.0.attn.to_k.weight", {128, 96}}});

    // Each adapter breaks a different rule: the first has the wrong input width, the second two
    // halves that disagree on rank, the third the wrong output width.
    const auto fluxIn = root / "flux-in.safetensors", fluxRank = root / "flux-rank.safetensors";
    const auto kreaOut = root / "krea-out.safetensors";
    fixtures::writeFlux2KleinLora(fluxIn);
    fixtures::reshapeSafetensors(fluxIn, {{"transformer.transformer_blocks.0.attn.to_q.lora_A.weight", {4, 96}}});
    fixtures::writeFlux2KleinLora(fluxRank);
    // The 128 rows fit the layer, so the fault lies only between the pair: the up tensor has 3
    // columns while its down tensor has 4 rows. That is why the expected message cites the down
    // tensor's shape and not the layer's.
    fixtures::reshapeSafetensors(fluxRank, {{"transformer.transformer_blocks.0.attn.to_k.lora_B.weight", {128, 3}}});
    fixtures::writeKreaLora(kreaOut);
    fixtures::reshapeSafetensors(kreaOut, {{"blocks.0.attn.wk.lora_up.weight", {256, 4}}});
    // Builds a JSON fragment with its own leading comma. The path is not escaped, so it must hold
    // no quotes or backslashes.
    auto lora = [](const std::filesystem::path& file) { return R"(,"lora_path":")" + file.string() + "\""; };

    mediatest::MediaServer server(models, entry::builtMediaLoaders());
    // Shared by the rows whose pack is at fault. Adapter rows expect a message without it, because
    // there the base model loads and only the request is refused.
    const std::string loadFailed = "Model load failed: WeightShapeMismatch: tensor ";
    const std::vector<Row> rows = {
        {"flux", lora(fluxIn), 400,
         "LoRA tensor transformer.transformer_blocks.0.attn.to_q.lora_A.weight has shape [4, 96]; the layer "
         "transformer_blocks.0.attn.to_q takes [4, 128]",
         "flux"},
        {"flux", lora(fluxRank), 400,
         "LoRA tensor transformer.transformer_blocks.0.attn.to_k.lora_B.weight has shape [128, 3]; its down tensor "
         "transformer.transformer_blocks.0.attn.to_k.lora_A.weight has shape [4, 128], a rank of 4",
         "flux"},
        {"krea", lora(kreaOut), 400,
         "LoRA tensor blocks.0.attn.wk.lora_up.weight has shape [256, 4]; the layer blocks.0.attn.wk takes [128, 4]",
         "krea"},
        {"flux-bad", "", 500,
         loadFailed + "transformer_blocks.0.attn.to_q.weight has shape [96, 16]; the layer takes "
                      "[128, 128·bits/32 for bits 2, 3, 4, 5, 6 or 8]",
         "flux"},
        {"krea-bad", "", 500, loadFailed + "blocks.1.attn.wo.weight has shape [256, 192]; the layer takes [256, 256]",
         "krea"},
        {"riro-bad", "", 500,
         loadFailed + "transformer_blocks.0.attn.to_k.weight has shape [128, 96]; the layer takes [128, 128]", "flux"},
    };
    // With empty `fields` this is a plain request without an adapter, which is how the follow-up
    // request is made.
    auto generate = [&](const std::string& model, const std::string& fields) {
        return server.post("/v1/images/generations",
                           R"({"model":")" + model + R"(","prompt":"p","size":"64x64","steps":1)" + fields + "}");
    };
    for (const Row& row : rows) {
        const httptest::Response r = generate(row.model, row.fields);
        EXPECT_EQ(r.status, row.status) << row.model << row.fields << "\n" << r.body.substr(0, 300);
        // With exceptions turned off, a body that is not JSON gives a discarded value. It then
        // compares as an empty string and fails the row instead of throwing out of the loop.
        const json answer = json::parse(r.body, nullptr, false);
        EXPECT_EQ(answer.is_discarded() ? "" : answer["error"]["message"].get<std::string>(), row.message)
            << row.model << row.fields;
        // After an adapter row this goes to the same model, showing that it still generates
        // without the adapter. After a pack row it has to name another model, since the reshaped
        // pack would fail again; `riro-bad` has no good twin here, so `flux` stands in.
        const httptest::Response next = generate(row.next, "");
        EXPECT_EQ(next.status, 200) << "after " << row.model << row.fields << "\n" << next.body.substr(0, 300);
    }
}

// Every case needs its own pack, as one load reports a single tensor. No good request follows,
// because each pack in this directory is broken.
TEST(WrongShapes, AnAudioPackTensorOfAnotherShapeFailsTheLoadNamingIt) {
    fixtures::TempDir root;
    const auto models = root / "models";
    fixtures::writeAceStepModel(models / "music-bad");
    fixtures::reshapeSafetensors(models / "music-bad" / "model.safetensors",
                                 {{"decoder.layers.2.self_attn.k_proj.weight", {48, 64}}});
    fixtures::writeTtsPack(models / "tts-bad");
    // The dimensions are swapped, so the element count is unchanged: 64·128 = 128·64 = 8192.
    // Comparing sizes alone would miss it. The `kokoro-bad` tensor is swapped in the same way.
    fixtures::reshapeSafetensors(models / "tts-bad" / "model.safetensors",
                                 {{"talker.model.layers.1.mlp.gate_proj.weight", {64, 128}}});
    fixtures::writeTtsPack(models / "codec-bad");
    // Same kind of pack as `tts-bad`, but the fault is in the codec's separate weight file, so
    // that file's shapes must be checked at load too. The expected `*` leaves the last dimension
    // open: 7 is accepted, and 16 against 8 in the middle is what fails.
    fixtures::reshapeSafetensors(models / "codec-bad" / "speech_tokenizer" / "codec.safetensors",
                                 {{"decoder.decoder.2.block.2.conv1.conv.weight", {8, 16, 7}}});
    fixtures::writeKokoroPack(models / "kokoro-bad");
    fixtures::reshapeSafetensors(models / "kokoro-bad" / "model.safetensors",
                                 {{"bert.encoder.embedding_hidden_mapping_in.weight", {16, 32}}});
    mediatest::MediaServer server(models, entry::builtMediaLoaders());
    // `tensor` holds the whole rest of the message from the tensor name onwards, not just the
    // name.
    const struct {
        const char *route, *body, *tensor;
    } cases[] = {
        {"/v1/audio/music-generations", R"({"model":"music-bad","prompt":"p","duration_seconds":10})",
         "decoder.layers.2.self_attn.k_proj.weight has shape [48, 64]; the layer takes [32, 64]"},
        {"/v1/audio/speech", R"({"model":"tts-bad","input":"hi"})",
         "talker.model.layers.1.mlp.gate_proj.weight has shape [64, 128]; the layer takes [128, 64]"},
        {"/v1/audio/speech", R"({"model":"codec-bad","input":"hi"})",
         "decoder.decoder.2.block.2.conv1.conv.weight has shape [8, 16, 7]; the layer takes [8, 8, *]"},
        {"/v1/audio/speech", R"({"model":"kokoro-bad","input":"hello","voice":"af_heart"})",
         "bert.encoder.embedding_hidden_mapping_in.weight has shape [16, 32]; the layer takes [32, 16]"},
    };
    for (const auto& c : cases) {
        const httptest::Response r = server.post(c.route, c.body);
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
        const json answer = json::parse(r.body, nullptr, false);
        EXPECT_EQ(answer.is_discarded() ? "" : answer["error"]["message"].get<std::string>(),
                  std::string("Model load failed: WeightShapeMismatch: tensor ") + c.tensor);
    }
}

}  // namespace wrong_shapes_test
