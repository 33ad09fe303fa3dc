// Loading a Qwen3-TTS folder: the configuration and its defaults, quantized
// layouts, missing tensors, the width projection, the speaker encoder and
// its front-end tables, and the codec decoder's folder and codebooks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/tts_codec.h"
#include "audio/tts_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace tts_load_test {

// Text that does not parse, or whose root is not an object, is no error here: the result holds the
// defaults. A member of an unsuitable type loses its own value while its neighbours are still
// read.
TEST(TtsLoad, ConfigDefaultsAndTheMemberTypesTaken) {
    const tts::TtsConfig d = tts::parseConfig("not json");
    EXPECT_EQ(d.num_hidden_layers, 28u);
    EXPECT_EQ(d.cp_num_hidden_layers, 5u);
    EXPECT_EQ(d.num_code_groups, 16u);
    EXPECT_EQ(d.hidden_size, 2048u);
    EXPECT_EQ(d.codec_eos_token_id, 2150u);
    EXPECT_EQ(d.tts_pad_token_id, 151671u);
    EXPECT_FLOAT_EQ(d.rope_theta, 1e6f);
    EXPECT_FLOAT_EQ(d.cp_rope_theta, 1e4f);
    EXPECT_EQ(d.top_k, 50u);
    EXPECT_EQ(tts::parseConfig("[1, 2]").hidden_size, 2048u);

    const tts::TtsConfig c = tts::parseConfig(
        R"({"tts_pad_token_id": 7, "talker_config": {"hidden_size": 2048.0, "num_hidden_layers": 3,
            "rms_norm_eps": 1, "rope_theta": 5.5, "vocab_size": 4294967297, "head_dim": "64",
            "code_predictor_config": {"hidden_size": 96, "rms_norm_eps": 0.25, "num_code_groups": 16}}})");
    EXPECT_EQ(c.tts_pad_token_id, 7u);
    EXPECT_EQ(c.hidden_size, 2048u);  // a float is not an integer
    EXPECT_EQ(c.num_hidden_layers, 3u);
    // An integer is accepted for a floating-point member, though the reverse is not.
    EXPECT_FLOAT_EQ(c.rms_norm_eps, 1.0f);
    EXPECT_FLOAT_EQ(c.rope_theta, 5.5f);
    // 4294967297 is 2^32 + 1, so 1 is left after the cut to 32 bits.
    EXPECT_EQ(c.vocab_size, 1u);  // the low 32 bits
    // The value in the text is a string, so the default of 128 stays.
    EXPECT_EQ(c.head_dim, 128u);
    // The nested block fills the cp_ members. Its hidden_size and rms_norm_eps leave the talker's
    // members of the same names at 2048 and 1.
    EXPECT_EQ(c.cp_hidden_size, 96u);
    EXPECT_FLOAT_EQ(c.cp_rms_norm_eps, 0.25f);
    // A predictor block outside "talker_config" is not read.
    EXPECT_EQ(tts::parseConfig(R"({"code_predictor_config": {"hidden_size": 96}})").cp_hidden_size, 1024u);
}

TEST(TtsLoad, QuantizedLayoutFromThePackedAndScaleWidths) {
    struct Case {
        // The packed width counts 32-bit words per row and the scale width counts groups per row.
        // P = 32 × packed / scales is therefore bits × group size: 48 words and 8 scales give 192,
        // which is 3 × 64.
        int packed, scales;
        std::uint32_t bits, group;
    };
    const Case cases[] = {
        {256, 32, 4, 64},  // P = 256: 4 bits of 64 before 8 bits of 32
        {256, 8, 8, 128},  // P = 1024
        {256, 5, 8, 64},   // P not whole
        {256, 0, 8, 64},
        {48, 8, 3, 64},    // P = 192
        {40, 8, 5, 32},    // P = 160: not 64 × a width
        {32, 4, 4, 64},
        {14, 2, 8, 64},    // P = 224: no width fits
    };
    // Where P settles nothing the answer is 8 bits of 64. That covers 256/5 with P = 1638.4, a
    // scale width of 0 that cannot be divided by, and 14/2 with P = 224, which is 3.5 × 64 or 7 ×
    // 32.
    for (const Case& c : cases) {
        const auto [bits, group] = tts::quantizedLayout(c.packed, c.scales);
        EXPECT_EQ(bits, c.bits) << c.packed << "/" << c.scales;
        EXPECT_EQ(group, c.group) << c.packed << "/" << c.scales;
    }
}

TEST(TtsLoad, TheTinyPackWithItsProjectionSpeakerEncoderAndTables) {
    fixtures::TempDir dir;
    fixtures::writeTtsPack(dir / "voice");
    // Descriptor 2 is standard error, where the loader writes its log; finish() hands back the
    // text.
    fixtures::OutputCapture err(2);
    auto model = tts::loadModel((dir / "voice").string());
    const std::string log = err.finish();
    ASSERT_TRUE(model) << model.error().text();
    const tts::TtsModel& m = **model;
    EXPECT_EQ(m.talkerLayers.size(), 2u);
    EXPECT_EQ(m.predictorLayers.size(), 2u);
    // One fewer than the 16 code groups, for the heads and for the embeddings alike.
    EXPECT_EQ(m.predictorHeads.size(), 15u);
    EXPECT_EQ(m.predictorEmbeddings.size(), 15u);
    ASSERT_TRUE(m.widthProjection.has_value());
    // The projection takes the talker's width of 64 to the predictor's 32, so a dense weight is
    // held as [in, out].
    EXPECT_EQ(m.widthProjection->weight.shape(), (mx::Shape{64, 32}));  // stored transposed
    EXPECT_EQ(m.textFc1.bias.has_value(), true);
    EXPECT_FALSE(m.talkerLayers[0].q.bias.has_value());
    EXPECT_EQ(m.textEmbedding.dtype(), mx::bfloat16);
    EXPECT_EQ(m.config.codec_eos_token_id, fixtures::ttsIds().codecEos);
    ASSERT_TRUE(m.speaker.has_value());
    EXPECT_EQ(m.speaker->encDim, 64u);
    // 128 bands by 513 bins, and 513 is 1024 / 2 + 1, the bins of a real transform of 1024
    // samples.
    EXPECT_EQ(m.speaker->melFilters.shape(), (mx::Shape{128, 513}));
    // The tensor count comes from the loaded map, so the check holds if the fixture's encoder
    // gains or loses tensors.
    EXPECT_NE(log.find("[tts] speaker encoder (ECAPA-TDNN) loaded (" + std::to_string(m.speaker->weights.size()) +
                       " tensors, enc_dim=64) \u2014 voice cloning ready"),
              std::string::npos)
        << log;
    // Loading alone neither builds the chain nor marks it as failed.
    EXPECT_FALSE(m.cpChain.has_value());
    EXPECT_FALSE(m.cpChainFailed);
}

TEST(TtsLoad, PacksWithoutASpeakerEncoderOrWithEqualWidthsOrQuantizedLinears) {
    fixtures::TempDir dir;
    fixtures::TtsPackSpec plain;
    plain.speakerEncoder = false;
    // With equal widths there is nothing to project, and the model must say so with an empty
    // optional, not an identity matrix.
    plain.geometry.cpHidden = plain.geometry.hidden;
    fixtures::writeTtsPack(dir / "plain", plain);
    fixtures::OutputCapture err(2);
    auto model = tts::loadModel((dir / "plain").string());
    const std::string log = err.finish();
    ASSERT_TRUE(model) << model.error().text();
    EXPECT_FALSE((*model)->speaker.has_value());
    EXPECT_FALSE((*model)->widthProjection.has_value());
    // A pack without the encoder loads without a word about it in the log.
    EXPECT_EQ(log.find("speaker encoder"), std::string::npos) << log;

    fixtures::TtsPackSpec quantized;
    quantized.quantBits = 4;
    fixtures::writeTtsPack(dir / "q4", quantized);
    auto q4 = tts::loadModel((dir / "q4").string());
    ASSERT_TRUE(q4) << q4.error().text();
    const tts::TtsLinear& q = (*q4)->talkerLayers[1].q;
    EXPECT_TRUE(q.quantized());
    EXPECT_EQ(q.bits, 4u);
    EXPECT_EQ(q.groupSize, 64u);  // P = 256
    // 64 inputs of 4 bits are 256 bits, or 8 words, for each of the 128 outputs.
    EXPECT_EQ(q.weight.shape(), (mx::Shape{128, 8}));  // packed, not transposed
    // Whether a layer is quantized is decided layer by layer, so one pack can hold both kinds.
    EXPECT_FALSE((*q4)->predictorLayers[0].q.quantized());  // 32 inputs: dense
}

TEST(TtsLoad, MissingTensorsWrongSizesAndUnsupportedGroupsFailTheLoad) {
    fixtures::TempDir dir;
    struct Case {
        fixtures::TtsPackSpec spec;
        std::string error, detail;
    };
    fixtures::TtsPackSpec noBiases;
    noBiases.quantBits = 4;
    // The layer's scales are still in the pack, so it counts as quantized and must be refused for
    // want of its biases.
    noBiases.omitted = {"talker.model.layers.0.mlp.up_proj.biases"};
    fixtures::TtsPackSpec noHead;
    // Heads are numbered 0 to 14, so this is the last of them: a loader that stopped one short
    // would let it pass.
    noHead.omitted = {"talker.code_predictor.lm_head.14.weight"};
    fixtures::TtsPackSpec noConfig;
    noConfig.writeConfig = false;  // the published sizes, which the tiny tensors are not
    const Case cases[] = {
        {noBiases, "MissingTtsWeight", "talker.model.layers.0.mlp.up_proj.biases"},
        {noHead, "MissingTtsWeight", "talker.code_predictor.lm_head.14.weight"},
        {noConfig, "WeightShapeMismatch",
         "tensor talker.model.codec_embedding.weight has shape [1088, 64]; the layer takes [3072, 2048]"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A folder for each case keeps the files of one spec out of the next load.
        const auto folder = dir / std::to_string(i++);
        fixtures::writeTtsPack(folder, c.spec);
        fixtures::OutputCapture err(2);
        auto model = tts::loadModel(folder.string());
        const std::string log = err.finish();
        ASSERT_FALSE(model) << c.detail;
        EXPECT_EQ(model.error().name, c.error);
        EXPECT_EQ(model.error().detail, c.detail);
        // A missing tensor is also logged by name; for a shape mismatch the error itself is what
        // gets checked.
        if (c.error == "MissingTtsWeight") {
            EXPECT_NE(log.find("[tts] MISSING WEIGHT: " + c.detail + "\n"), std::string::npos) << log;
        }
        // First and last match are the same place when the line occurs once, and both are npos
        // when it does not occur at all.
        EXPECT_EQ(log.find("MISSING WEIGHT"), log.rfind("MISSING WEIGHT")) << "one line at most: " << log;
    }
    const auto groups = dir / "groups";
    fixtures::writeTtsPack(groups);
    // The new config also drops the tiny sizes, so the defaults would fail on tensor shapes as in
    // the case above. Getting UnsupportedCodeGroups instead shows that the group count is checked
    // before those shapes.
    fixtures::writeFile(groups / "config.json",
                        R"({"talker_config": {"code_predictor_config": {"num_code_groups": 8}}})");
    auto model = tts::loadModel(groups.string());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().name, "UnsupportedCodeGroups");
}

TEST(TtsLoad, MelFilterBankAndWindowFollowTheirFormulas) {
    const std::vector<float> bank = tts::melFilterBank();
    const std::vector<float> window = tts::hannWindow();
    ASSERT_EQ(bank.size(), 128u * 513u);
    ASSERT_EQ(window.size(), 1024u);
    EXPECT_FLOAT_EQ(window[0], 0.0f);
    EXPECT_FLOAT_EQ(window[1023], 0.0f);  // symmetric: divisor 1023
    // The formula gives about 0.9999976 here. A periodic window, with divisor 1024, would give
    // about 0.9999906 and miss the 1e-6 bound.
    EXPECT_NEAR(window[511], 0.5f * (1.0f - std::cos(2.0f * 3.14159265f * 511.0f / 1023.0f)), 1e-6f);
    // Every filter is non-negative and has a peak; the first bin (0 Hz) is outside band 1 and up.
    for (int j = 0; j < 128; ++j) {
        // A filter so narrow that it falls between two bins would be all zeros and its band would
        // carry no signal, so every row needs a value above 0. Row j starts at j * 513.
        float peak = 0.0f;
        for (int k = 0; k < 513; ++k) {
            EXPECT_GE(bank[j * 513 + k], 0.0f);
            peak = std::max(peak, bank[j * 513 + k]);
        }
        EXPECT_GT(peak, 0.0f) << j;
    }
    EXPECT_EQ(bank[1 * 513 + 0], 0.0f);
}

TEST(TtsLoad, TheCodecDecoderFolderAndItsNormalisedCodebooks) {
    fixtures::TempDir dir;
    fixtures::writeTtsPack(dir / "voice");
    // The argument is the model folder; the decoder's own files are looked for in speech_tokenizer
    // below it.
    auto decoder = tts::loadCodecDecoder((dir / "voice").string());
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->restCodebooks.size(), 15u);
    EXPECT_EQ((*decoder)->layers.size(), 8u);
    EXPECT_EQ((*decoder)->blocks[0].rate, 8);
    EXPECT_EQ((*decoder)->blocks[3].rate, 3);
    EXPECT_EQ((*decoder)->blocks[2].units[2].dilation, 9);
    // The kernel axis is in the middle once loaded, while in the file it comes last, as the shapes
    // of decoder.decoder.6 below show.
    EXPECT_EQ((*decoder)->decoderInWeight.shape(), (mx::Shape{32, 7, 16}));  // [out, kernel, in]
    // Block 0 has rate 8 and a kernel of 16, and takes 32 channels to 16.
    EXPECT_EQ((*decoder)->blocks[0].upWeight.shape(), (mx::Shape{16, 16, 32}));

    // A tensor of another shape: the geometry's attention width, or the one the tensor before it gives.
    const struct {
        std::string tensor;
        std::vector<std::int64_t> shape;
        // The end of the expected message. A * marks an axis that the layer leaves free:
        // embedding_sum may have any number of rows, but its 64 rows then fix cluster_usage at
        // [64].
        std::string shapes;
    } reshaped[] = {
        {"decoder.pre_transformer.layers.4.self_attn.k_proj.weight", {512, 16}, "[512, 16]; the layer takes [1024, 16]"},
        {"decoder.quantizer.rvq_rest.vq.layers.9._codebook.embedding_sum", {64, 4}, "[64, 4]; the layer takes [*, 8]"},
        {"decoder.quantizer.rvq_rest.vq.layers.2._codebook.cluster_usage", {32}, "[32]; the layer takes [64]"},
        {"decoder.upsample.1.1.pwconv2.weight", {16, 48}, "[16, 48]; the layer takes [16, 64]"},
        {"decoder.decoder.6.conv.weight", {2, 2, 7}, "[2, 2, 7]; the layer takes [1, 2, *]"},
    };
    int i = 0;
    for (const auto& c : reshaped) {
        const auto folder = dir / ("reshaped" + std::to_string(i++));
        fixtures::writeTtsPack(folder);
        // The pack is written whole first, so the named tensor is the one thing wrong with it.
        fixtures::reshapeSafetensors(folder / "speech_tokenizer" / "codec.safetensors", {{c.tensor, c.shape}});
        auto refused = tts::loadCodecDecoder(folder.string());
        ASSERT_FALSE(refused) << c.tensor;
        EXPECT_EQ(refused.error().name, "WeightShapeMismatch");
        EXPECT_EQ(refused.error().detail, "tensor " + c.tensor + " has shape " + c.shapes);
    }

    // The talker's files stay in place, so the error can come from the missing subfolder alone.
    std::filesystem::remove_all(dir / "voice" / "speech_tokenizer");
    auto missing = tts::loadCodecDecoder((dir / "voice").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "FileNotFound");

    // A usage count of 0 divides its row by 1e-5.
    const auto lone = dir / "lone";
    fixtures::writeTtsPack(lone);
    auto stored = mx::load_safetensors((lone / "speech_tokenizer" / "codec.safetensors").string());
    ASSERT_TRUE(stored);
    const std::string usageName = "decoder.quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage";
    // A copy of the list, so that stored still has the original arrays to compare with.
    std::vector<std::pair<std::string, mx::array>> tensors = stored->tensors;
    // Binding by reference makes the new array land in the list. The update writes one zero over
    // index 5 and keeps the other counts.
    for (auto& [name, array] : tensors)
        if (name == usageName) array = mx::slice_update(array, mx::zeros({1}, array.dtype()), {5}, {6});
    std::filesystem::remove(lone / "speech_tokenizer" / "codec.safetensors");  // the mapping stays readable
    // The file has a new name, so this load also shows that the decoder does not depend on the
    // name codec.safetensors.
    ASSERT_TRUE(mx::save_safetensors((lone / "speech_tokenizer" / "zeroed.safetensors").string(), tensors));
    auto zeroed = tts::loadCodecDecoder(lone.string());
    ASSERT_TRUE(zeroed) << zeroed.error().text();
    const mx::array* sums = stored->find("decoder.quantizer.rvq_rest.vq.layers.3._codebook.embedding_sum");
    ASSERT_NE(sums, nullptr);
    // Entry 3 of restCodebooks is layers.3 of the file, and row 5 is the one whose count was
    // cleared.
    mx::array row = mx::slice((*zeroed)->restCodebooks[3], {5, 0}, {6, 8});
    // A stored sum of 0.5 becomes 50000 here, where dividing by the count itself would give
    // infinity.
    mx::array expected = mx::divide(mx::slice(mx::astype(*sums, mx::float32), {5, 0}, {6, 8}), mx::array(1e-5f));
    // With values this large the relative bound of 1e-5 does most of the work; the absolute 1e-3
    // serves entries near 0.
    EXPECT_TRUE(mx::allclose(row, expected, 1e-5, 1e-3).item<bool>());
}

}  // namespace tts_load_test
