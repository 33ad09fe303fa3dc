// config.json parsing: generic keys, value rules, family blocks and errors.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/temp_dir.h"
#include "models/model.h"

namespace model_config_test {

// Feeds small JSON texts to the config parser and compares the resulting fields, error names and
// stderr lines with fixed expectations. Tests hand a literal to one of two helpers: one expects
// success and returns the config, the other expects failure and returns the error's name. Both use
// non-fatal checks, so after a wrong outcome the test still runs on, with a default config or an
// empty name. The tests share no state; the ones that read messages start capturing stderr before
// they parse. The last test writes real config.json files and goes through the path-based entry
// point instead.
model::ModelConfig parseOk(const std::string& json) {
    auto cfg = model::parseConfigFromJson(json);
    EXPECT_TRUE(cfg.has_value()) << json << " -> " << (cfg ? "" : cfg.error().name + " " + cfg.error().detail);
    return cfg.value_or(model::ModelConfig{});
}

std::string parseError(const std::string& json) {
    auto cfg = model::parseConfigFromJson(json);
    EXPECT_FALSE(cfg.has_value()) << json;
    return cfg ? "" : cfg.error().name;
}

// Copies just the first eos_count entries of the fixed array, so the unused slots never reach a
// comparison and a test can state the exact ids in their exact order. The count must not exceed
// the array's size, or the range would run past its end.
std::vector<std::uint32_t> eos(const model::ModelConfig& cfg) {
    return {cfg.eos_token_ids.begin(), cfg.eos_token_ids.begin() + cfg.eos_count};
}

// An object without a model_type is expected to parse as gemma3. Several tests below lean on this
// by leaving the type out, so changing the fallback family changes what they check.
TEST(ModelConfig, EmptyObjectGivesGemma3Defaults) {
    model::ModelConfig cfg = parseOk("{}");
    EXPECT_EQ(cfg.model_type, "gemma3");
    EXPECT_EQ(cfg.num_attention_heads, 8u);
    EXPECT_EQ(cfg.num_key_value_heads, 4u);
    EXPECT_EQ(cfg.head_dim, 256u);
    EXPECT_FLOAT_EQ(cfg.rope_scaling_factor, 8.0f);
    EXPECT_EQ(cfg.weight_prefix, "model");
    EXPECT_TRUE(cfg.tie_word_embeddings);
    // Neither id is in the input: the family adds both terminators to an empty list, 1 before 106.
    EXPECT_EQ(eos(cfg), (std::vector<std::uint32_t>{1, 106}));
    // Untouched defaults.
    EXPECT_EQ(cfg.vocab_size, 262208u);
    EXPECT_EQ(cfg.hidden_size, 3840u);
    EXPECT_EQ(cfg.sliding_window, 1024u);
    EXPECT_TRUE(cfg.sliding_window_enabled);
    EXPECT_EQ(cfg.quant_bits, 0u);
    EXPECT_FALSE(cfg.bos_token_id.has_value());
    EXPECT_FALSE(cfg.pooling.has_value());
    // With no limit in the file the upper time step is infinite, hence isinf rather than a
    // comparison with a number.
    EXPECT_TRUE(std::isinf(cfg.time_step_max));
}

TEST(ModelConfig, ValueRules) {
    // A null here reads as 0, which is a value of its own.
    EXPECT_FLOAT_EQ(parseOk(R"({"model_type":"llama","rope_theta":null})").rope_theta, 0.0f);
    EXPECT_FLOAT_EQ(parseOk(R"({"model_type":"llama","rope_theta":500000})").rope_theta, 500000.0f);
    // Null turns the window off through its flag but leaves the default size of 1024 in place.
    // Code that looks at the size alone would take the window for active.
    model::ModelConfig window = parseOk(R"({"sliding_window":null})");
    EXPECT_FALSE(window.sliding_window_enabled);
    EXPECT_EQ(window.sliding_window, 1024u);
    EXPECT_EQ(parseOk(R"({"sliding_window":4096})").sliding_window, 4096u);
    // int keys ignore other JSON types.
    EXPECT_EQ(parseOk(R"({"num_experts":"8"})").num_experts, 0u);
    // When both spellings are present, top_k_experts decides, so 4 replaces 2.
    EXPECT_EQ(parseOk(R"({"num_experts_per_tok":2,"top_k_experts":4})").num_experts_per_tok, 4u);
    // A negative id means no id at all, so the optional stays empty instead of wrapping round to a
    // huge unsigned number.
    EXPECT_FALSE(parseOk(R"({"bos_token_id":-1})").bos_token_id.has_value());
    EXPECT_EQ(parseOk(R"({"bos_token_id":2})").bos_token_id, 2u);
    // Precedence between the two spellings differs by token. For the image token the "_id" key
    // beats "_index" (5 over 9), while for eoa_token below the "_index" key beats "_id" (7 over
    // 3).
    EXPECT_EQ(parseOk(R"({"image_token_id":5,"image_token_index":9})").image_token_id, 5u);
    EXPECT_EQ(parseOk(R"({"image_token_index":9})").image_token_id, 9u);
    EXPECT_EQ(parseOk(R"({"eoa_token_index":7,"eoa_token_id":3})").eoa_token_id, 7u);
    // A pooling mode that is not a string is ignored, whereas an unknown string such as "max" is
    // refused in the bad input test.
    EXPECT_EQ(parseOk(R"({"pooling_mode":3})").pooling, std::nullopt);
    EXPECT_EQ(parseOk(R"({"pooling_mode":"cls"})").pooling, model::Pooling::cls);
}

TEST(ModelConfig, EosListKeepsFirstEightAndFamilyIdsOnlyWhenRoom) {
    // Ten ids go in and eight come out, the first eight in file order. The surplus is dropped
    // without an error.
    model::ModelConfig cfg = parseOk(R"({"model_type":"llama","eos_token_id":[1,2,3,4,5,6,7,8,9,10]})");
    EXPECT_EQ(eos(cfg), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A full list gets neither Gemma terminator; a list with 106 gets only 1.
    cfg = parseOk(R"({"eos_token_id":[10,11,12,13,14,15,16,17]})");
    EXPECT_EQ(eos(cfg), (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17}));
    // The string takes no slot, so 7 moves up to second place. 106 is already listed and is not
    // repeated, and 1 is appended after the file's own ids, giving 106, 7, 1.
    cfg = parseOk(R"({"eos_token_id":[106,"x",7]})");
    EXPECT_EQ(eos(cfg), (std::vector<std::uint32_t>{106, 7, 1}));
    // The hy_v3 terminator follows the same room rule. With eight ids the count stays 8, and with
    // the single id 5 below, 120025 lands in the second slot.
    cfg = parseOk(R"({"model_type":"hy_v3","eos_token_id":[1,2,3,4,5,6,7,8]})");
    EXPECT_EQ(cfg.eos_count, 8u);
    EXPECT_EQ(eos(parseOk(R"({"model_type":"hy_v3","eos_token_id":5})")), (std::vector<std::uint32_t>{5, 120025}));
}

// Even positions are sliding and odd ones full, so index 0 must read false and index 127 true. The
// list runs on to 200 entries, and the surplus must neither fail the parse nor disturb the entries
// in range.
TEST(ModelConfig, LayerTypesCoverOnly128Layers) {
    std::string types;
    // The separator is wrapped in std::string because adding two plain character pointers would
    // not compile. The first entry gets no comma, which keeps the array valid JSON.
    for (int i = 0; i < 200; ++i) types += std::string(i ? "," : "") + (i % 2 ? "\"full_attention\"" : "\"sliding_attention\"");
    model::ModelConfig cfg = parseOk(R"({"layer_types":[)" + types + "]}");
    EXPECT_TRUE(cfg.has_layer_types);
    EXPECT_FALSE(cfg.layer_is_full_attention[0]);
    EXPECT_TRUE(cfg.layer_is_full_attention[127]);
}

TEST(ModelConfig, TextConfigKeysComeFromTheTextObject) {
    // hidden_size stands in both objects with different values, 1 at the root and 640 inside, so
    // the result shows which one was read. The length limit stands only at the root and must still
    // be found.
    model::ModelConfig cfg = parseOk(
        R"({"model_type":"gemma3","hidden_size":1,"tie_word_embeddings":false,"max_position_embeddings":4096,
            "text_config":{"hidden_size":640,"num_attention_heads":4}})");
    EXPECT_EQ(cfg.hidden_size, 640u);
    EXPECT_EQ(cfg.num_attention_heads, 4u);
    EXPECT_EQ(cfg.max_position_embeddings, 4096u);  // root fallback
    // The same family without a text object has the prefix "model", so the nested object alone
    // changes where weights are looked up.
    EXPECT_EQ(cfg.weight_prefix, "language_model.model");
    // The text object's tie_word_embeddings wins over the root's.
    cfg = parseOk(R"({"model_type":"llama","tie_word_embeddings":true,"text_config":{"tie_word_embeddings":false}})");
    EXPECT_FALSE(cfg.tie_word_embeddings);
}

TEST(ModelConfig, NestedRopeParameters) {
    // The two nested objects feed different fields: the full-attention theta becomes rope_theta,
    // and the sliding-attention theta becomes rope_local_base_freq. The factor of 2 lands in the
    // proportional field because the rope type is "proportional".
    model::ModelConfig cfg = parseOk(
        R"({"model_type":"gemma4","rope_parameters":{
              "full_attention":{"rope_theta":1000000,"partial_rotary_factor":0.25,"rope_type":"proportional","factor":2},
              "sliding_attention":{"rope_theta":10000}}})");
    EXPECT_FLOAT_EQ(cfg.rope_theta, 1000000.0f);
    EXPECT_FLOAT_EQ(cfg.full_attention_partial_rotary_factor, 0.25f);
    EXPECT_TRUE(cfg.rope_proportional);
    EXPECT_FLOAT_EQ(cfg.rope_proportional_factor, 2.0f);
    EXPECT_FLOAT_EQ(cfg.rope_local_base_freq, 10000.0f);
    // The object's own theta wins over the nested one.
    cfg = parseOk(R"({"model_type":"gemma4","rope_parameters":{"full_attention":{"rope_theta":5},"rope_theta":7}})");
    EXPECT_FLOAT_EQ(cfg.rope_theta, 7.0f);
}

TEST(ModelConfig, Quantization) {
    // Seven bits is refused although 5 is accepted at the end of this test, so the rule is a list
    // of widths and not a range.
    EXPECT_EQ(parseError(R"({"quantization":{"bits":7}})"), "UnsupportedQuantBits");
    model::ModelConfig cfg = parseOk(R"({"quantization":{"bits":4,"mode":"mxfp8"}})");
    EXPECT_EQ(cfg.quant_bits, 4u);
    EXPECT_EQ(cfg.quant_mode, model::QuantMode::mxfp8);
    // Mode names are case-sensitive, so the capitals alone cause the refusal.
    EXPECT_EQ(parseError(R"({"quantization":{"mode":"AFFINE"}})"), "UnsupportedQuantMode");
    // A block with just a group size is accepted. The bit count stays 0, the same value as with no
    // quantization block, so the block's presence cannot be told from quant_bits.
    cfg = parseOk(R"({"quantization":{"group_size":32}})");
    EXPECT_EQ(cfg.quant_bits, 0u);
    EXPECT_EQ(cfg.quant_group_size, 32u);
    // A mode that is a number is ignored rather than refused, and the bit count beside it still
    // counts.
    EXPECT_EQ(parseOk(R"({"quantization":{"bits":5,"mode":7}})").quant_bits, 5u);
}

TEST(ModelConfig, QuantBitsMessageNamesTheBitCount) {
    // Capturing has to start before the parse, since text written earlier would go to the real
    // stderr and miss the string read back below. The parse result is thrown away because only the
    // message matters here.
    testing::internal::CaptureStderr();
    (void)model::parseConfigFromJson(R"({"quantization":{"bits":7}})");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("unsupported affine quantization: 7-bit (this MLX runtime supports 2, 3, 4, 5, 6, 8)"),
              std::string::npos)
        << log;
}

// Wrong types in these keys fail the load, unlike num_experts, where the string "8" was simply
// ignored. A key's strictness therefore has to be looked up per key before its reading is changed.
TEST(ModelConfig, BadInputIsAnErrorNotACrash) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Text that is not JSON gives SyntaxError, while valid JSON of the wrong shape gives
    // InvalidConfig. The vocab_size row is 2^32, one more than the largest 32-bit unsigned value
    // 4294967295, so it must be refused instead of wrapping to 0. The head_dim row checks that a
    // fraction is not cut down to 64.
    const Case cases[] = {
        {"{", "SyntaxError"},
        {"[1,2]", "InvalidConfig"},
        {R"({"model_type":5})", "InvalidConfig"},
        {R"({"text_config":[]})", "InvalidConfig"},
        {R"({"quantization":"4bit"})", "InvalidConfig"},
        {R"({"hidden_size":"4096"})", "InvalidConfig"},
        {R"({"num_hidden_layers":-3})", "InvalidConfig"},
        {R"({"head_dim":64.5})", "InvalidConfig"},
        {R"({"vocab_size":4294967296})", "InvalidConfig"},
        {R"({"sliding_window":"4096"})", "InvalidConfig"},
        {R"({"quantization":{"bits":"4"}})", "InvalidConfig"},
        {R"({"pooling_mode":"max"})", "UnsupportedPoolingMode"},
    };
    // A case that parses by mistake yields an empty name and so fails this comparison as well. The
    // JSON is printed to show which row it was.
    for (const Case& c : cases) EXPECT_EQ(parseError(c.json), c.error) << c.json;
    // null stands for an absent key.
    EXPECT_EQ(parseOk(R"({"model_type":null,"head_dim":null,"text_config":null,"quantization":null})").head_dim, 256u);
}

TEST(ModelFamilies, DispatchAndPrefixes) {
    struct Case {
        const char* json;
        const char* type;
        const char* prefix;
    };
    // Reported types are normalised: the "_text" ending disappears, qwen3_5_text becomes
    // qwen3_5_moe, and lfm2_vl_extra matches on its beginning. Matching is case-sensitive, so LFM2
    // is unknown. An unknown type still parses here, with the prefix "model"; it is no error at
    // this level. For zazo_zireraz and lfm2, a text_config, even an empty one, selects a different
    // prefix. The deepseek_v4 row needs its key-value head count of 1, because that family refuses
    // 8.
    const Case cases[] = {
        {R"({"model_type":"gemma3_text"})", "gemma3", "model"},
        {R"({"model_type":"gemma4_text"})", "gemma4", "language_model.model"},
        {R"({"model_type":"diffusion_gemma"})", "diffusion_gemma", "model.decoder"},
        {R"({"model_type":"zazo_zireraz_text"})", "zazo_zireraz", "model"},
        {R"({"model_type":"zazo_zireraz","text_config":{}})", "zazo_zireraz", "model.language_model"},
        {R"({"model_type":"qwen3_5_text"})", "qwen3_5_moe", "language_model.model"},
        {R"({"model_type":"qwen3_moe_text"})", "qwen3_moe", "model"},
        {R"({"model_type":"hy_v3"})", "hy_v3", "model"},
        {R"({"model_type":"laguna"})", "laguna", "model"},
        {R"({"model_type":"inkling_mm_model"})", "inkling_mm_model", "model.llm"},
        {R"({"model_type":"deepseek_v4","num_key_value_heads":1})", "deepseek_v4", ""},
        {R"({"model_type":"qwen3_next"})", "qwen3_next", "model"},
        {R"({"model_type":"lfm2_vl_extra"})", "lfm2", "model"},
        {R"({"model_type":"lfm2","text_config":{}})", "lfm2", "language_model.model"},
        {R"({"model_type":"LFM2"})", "unknown", "model"},
        {R"({"model_type":"nemotron_h"})", "nemotron_h", "backbone"},
        {R"({"model_type":"bert"})", "bert", ""},
        {R"({"model_type":"mistral"})", "mistral", "model"},
        {R"({"model_type":"gpt_neox"})", "unknown", "model"},
    };
    for (const Case& c : cases) {
        model::ModelConfig cfg = parseOk(c.json);
        EXPECT_EQ(cfg.model_type, c.type) << c.json;
        EXPECT_EQ(cfg.weight_prefix, c.prefix) << c.json;
    }
}

TEST(ModelFamilies, GemmaRules) {
    // An explicit factor of 1.0 must survive, so the default of 8 may be applied just when the
    // factor is missing, as in the next check, where the scaling object is present without one.
    EXPECT_FLOAT_EQ(parseOk(R"({"model_type":"gemma3_text","rope_scaling":{"factor":1.0}})").rope_scaling_factor, 1.0f);
    EXPECT_FLOAT_EQ(parseOk(R"({"model_type":"gemma3_text","rope_scaling":{"rope_type":"linear"}})").rope_scaling_factor,
                    8.0f);
    EXPECT_TRUE(parseOk(R"({"model_type":"gemma4_unified_text"})").gemma4_unified);
    // Gemma 4 ignores the factor of 4 in the file and keeps 1, where Gemma 3 takes the file's
    // factor.
    model::ModelConfig g4 = parseOk(R"({"model_type":"gemma4","rope_scaling":{"factor":4}})");
    EXPECT_FALSE(g4.gemma4_unified);
    EXPECT_TRUE(g4.gemma4_family);
    EXPECT_FLOAT_EQ(g4.rope_scaling_factor, 1.0f);
    // The sampler settings sit one and two levels down inside generation_config, and the stop ids
    // are read from there too: 9 comes first, then the family's 1 and 106. The vision block is
    // present but must not set the vision flag for this type, and canvas_length falls back to 256.
    model::ModelConfig dg = parseOk(
        R"({"model_type":"diffusion_gemma","vision_config":{},"generation_config":
            {"max_denoising_steps":12,"t_min":0.1,"sampler_config":{"entropy_bound":0.3},"eos_token_id":[9]}})");
    EXPECT_EQ(dg.canvas_length, 256u);
    EXPECT_EQ(dg.max_denoising_steps, 12u);
    EXPECT_FLOAT_EQ(dg.t_min, 0.1f);
    EXPECT_FLOAT_EQ(dg.entropy_bound, 0.3f);
    EXPECT_FALSE(dg.has_vision_config);
    EXPECT_TRUE(dg.attention_k_eq_v);
    EXPECT_EQ(eos(dg), (std::vector<std::uint32_t>{9, 1, 106}));
}

TEST(ModelFamilies, VediBlock) {
    // A theta of 0 in the per-layer list marks a layer without rotary embedding, so layer 1 alone
    // is flagged. The tower's head size is derived as 96 / 4 = 24, and its output width is the
    // text model's hidden size, 512, not its own 96.
    model::ModelConfig cfg = parseOk(
        R"({"model_type":"zazo_zireraz","hidden_size":512,"rope_theta":20000,"layer_rope_theta":[10000,0,10000],
            "vision_config":{"hidden_size":96,"num_attention_heads":4,"layer_types":["full_attention","x"],
                             "rope_parameters":{"rope_theta":12345.5}},
            "projector_hidden_size":77})");
    EXPECT_FALSE(cfg.layer_no_rope[0]);
    EXPECT_TRUE(cfg.layer_no_rope[1]);
    EXPECT_FALSE(cfg.layer_no_rope[2]);
    EXPECT_FLOAT_EQ(cfg.rope_local_base_freq, 20000.0f);
    // This scale, the image start token and the two stop ids below are absent from the input, so
    // they check the family's own defaults.
    EXPECT_FLOAT_EQ(cfg.qk_scale_factor, 3.87f);
    EXPECT_TRUE(cfg.vedi_vision);
    EXPECT_EQ(cfg.tower_head_dim, 24u);
    EXPECT_EQ(cfg.tower_out_hidden_size, 512u);
    EXPECT_EQ(cfg.tower_projector_hidden_size, 77u);
    EXPECT_DOUBLE_EQ(cfg.tower_rope_theta, 12345.5);
    EXPECT_TRUE(cfg.tower_layer_is_full_attention[0]);
    EXPECT_EQ(cfg.boi_token_id, 200080u);
    EXPECT_EQ(eos(cfg), (std::vector<std::uint32_t>{200001, 200008}));
}

TEST(ModelFamilies, QwenAndGenericRules) {
    // Derived values here are the tower head size, 1024 / 16 = 64, and the attention scalar, which
    // follows head_dim at 128. The scaling factor of 4 is ignored and stays 1.
    model::ModelConfig q = parseOk(
        R"({"model_type":"qwen3_5","hidden_size":2048,"head_dim":128,"rope_theta":5000,"rope_scaling":{"factor":4},
            "vision_config":{"hidden_size":1024,"num_heads":16,"depth":2},
            "text_config":{"hidden_size":2048,"head_dim":128,"rope_theta":5000,
                           "rope_parameters":{"mrope_interleaved":true,"mrope_section":[11,"x",20,99]}},
            "video_token_id":151656})");
    EXPECT_TRUE(q.qwen_vision);
    EXPECT_EQ(q.tower_head_dim, 64u);
    EXPECT_EQ(q.tower_out_hidden_size, 2048u);
    EXPECT_EQ(q.query_pre_attn_scalar, 128u);
    EXPECT_FLOAT_EQ(q.rope_local_base_freq, q.rope_theta);
    EXPECT_FLOAT_EQ(q.rope_scaling_factor, 1.0f);
    EXPECT_FALSE(q.sliding_window_enabled);
    EXPECT_TRUE(q.mrope_interleaved);
    // A bad entry keeps its position as 0 and the fourth entry is dropped. This differs from the
    // stop id list, where a bad entry is skipped and later ones move up; here each position has
    // its own meaning.
    EXPECT_EQ(q.mrope_section, (std::array<std::uint32_t, 3>{11, 0, 20}));
    EXPECT_EQ(q.video_token_id, 151656u);

    // Without a head_dim the size comes from the division 256 / 8 = 32, and the attention scalar
    // follows it. An explicit scalar, as in the qwen3 check with 99, wins over the derived one.
    model::ModelConfig llama = parseOk(R"({"model_type":"llama","hidden_size":256,"num_attention_heads":8})");
    EXPECT_EQ(llama.head_dim, 32u);
    EXPECT_EQ(llama.query_pre_attn_scalar, 32u);
    EXPECT_FALSE(llama.silu_activation);
    EXPECT_FALSE(llama.qk_norm);
    // The silu flag depends on the file naming the activation, while the qk_norm flag in the next
    // check follows from the family alone.
    EXPECT_TRUE(parseOk(R"({"model_type":"llama","hidden_act":"silu"})").silu_activation);
    EXPECT_TRUE(parseOk(R"({"model_type":"qwen3"})").qk_norm);
    EXPECT_EQ(parseOk(R"({"model_type":"qwen3","query_pre_attn_scalar":99})").query_pre_attn_scalar, 99u);

    // Generic families get a sliding window only when the file asks for one.
    struct WindowCase {
        const char* json;
        bool enabled;
    };
    // Naming the type in each element lets the braced list be deduced and looped over directly. In
    // the qwen2 row a size is given but use_sliding_window is false, and the switch must win over
    // the size.
    for (const WindowCase& c : {
             WindowCase{R"({"model_type":"llama"})", false},
             WindowCase{R"({"model_type":"qwen3","sliding_window":null})", false},
             WindowCase{R"({"model_type":"qwen2","sliding_window":32768,"use_sliding_window":false})", false},
             WindowCase{R"({"model_type":"mistral","sliding_window":4096})", true},
         }) {
        model::ModelConfig cfg = parseOk(c.json);
        EXPECT_EQ(cfg.sliding_window_enabled, c.enabled) << c.json;
    }
    EXPECT_EQ(parseOk(R"({"model_type":"mistral","sliding_window":4096})").sliding_window, 4096u);
}

TEST(ModelFamilies, HybridAndEncoderBlocks) {
    // The head size is 1024 / 16 = 64 whatever the file says, and the attention scalar has to
    // follow the recomputed value. The string in conv_dim counts as 0 instead of failing the load.
    model::ModelConfig lfm = parseOk(
        R"({"model_type":"lfm2","hidden_size":1024,"num_attention_heads":16,"head_dim":256,"norm_eps":0.00001,
            "conv_dim":"x","layer_types":["conv","full_attention","conv"],"eos_token_id":7})");
    EXPECT_EQ(lfm.head_dim, 64u);  // an explicit 256 is recomputed
    EXPECT_EQ(lfm.query_pre_attn_scalar, 64u);
    EXPECT_TRUE(lfm.is_hybrid);
    EXPECT_TRUE(lfm.tie_word_embeddings);
    EXPECT_FLOAT_EQ(lfm.rms_norm_eps, 1e-5f);
    EXPECT_EQ(lfm.conv_dim, 0u);
    // Layer kinds are plain numbers: 1 for a convolution layer and 0 for attention. The hybrid
    // pattern below uses the same 0 for attention.
    EXPECT_EQ(lfm.layer_kind[0], 1);
    EXPECT_EQ(lfm.layer_kind[1], 0);
    EXPECT_EQ(eos(lfm), (std::vector<std::uint32_t>{7}));

    // The pattern string holds one character per layer, so "M-E*" gives kinds 2, 3, 4 and 0. The
    // upper time step is the second entry of time_step_limit, and the unreadable n_groups falls
    // back to 8.
    model::ModelConfig nem = parseOk(
        R"({"model_type":"nemotron_h","layer_norm_epsilon":0.001,"n_groups":"x","time_step_limit":[0.001,10],
            "hybrid_override_pattern":"M-E*"})");
    EXPECT_FLOAT_EQ(nem.rms_norm_eps, 0.001f);
    EXPECT_EQ(nem.ssm_n_groups, 8u);
    EXPECT_FLOAT_EQ(nem.time_step_max, 10.0f);
    EXPECT_EQ(nem.layer_kind[0], 2);
    EXPECT_EQ(nem.layer_kind[1], 3);
    EXPECT_EQ(nem.layer_kind[2], 4);
    EXPECT_EQ(nem.layer_kind[3], 0);
    // Nemotron-H attention takes no rotary embedding unless the file names it;
    // a stray "rope_theta" does not ask for it. lfm2 attention always rotates.
    EXPECT_FALSE(nem.hybrid_attention_rope);
    EXPECT_FALSE(parseOk(R"({"model_type":"nemotron_h","rope_theta":10000})").hybrid_attention_rope);
    EXPECT_FALSE(parseOk(R"({"model_type":"nemotron_h","position_embedding_type":"none"})").hybrid_attention_rope);
    EXPECT_TRUE(parseOk(R"({"model_type":"nemotron_h","position_embedding_type":"rope"})").hybrid_attention_rope);
    EXPECT_TRUE(lfm.hybrid_attention_rope);

    // The head size is 384 / 12 = 32. With no key-value head count in the file it equals the
    // attention head count, 12, instead of the 4 that gemma3 starts from.
    model::ModelConfig bert = parseOk(
        R"({"model_type":"bert","hidden_size":384,"num_attention_heads":12,"type_vocab_size":"two"})");
    EXPECT_EQ(bert.head_dim, 32u);
    EXPECT_EQ(bert.num_key_value_heads, 12u);
    EXPECT_EQ(bert.type_vocab_size, 2u);
    EXPECT_TRUE(bert.embedding_only);
}

TEST(ModelFamilies, Validations) {
    EXPECT_EQ(parseError(R"({"model_type":"deepseek_v4","num_key_value_heads":8})"), "UnsupportedDsv4Config");
    // A next-token prediction layer is refused when no dspark key comes with it. The accepted
    // config further down has the same count of 1 plus dspark_block_size, and that key makes the
    // difference.
    EXPECT_EQ(parseError(R"({"model_type":"deepseek_v4","num_key_value_heads":1,"num_nextn_predict_layers":1})"),
              "UnsupportedDsv4Config");
    EXPECT_EQ(parseError(R"({"model_type":"deepseek_v4","num_key_value_heads":1,"n_shared_experts":2})"),
              "UnsupportedDsv4Config");
    EXPECT_EQ(parseError(R"({"model_type":"deepseek_v4","num_key_value_heads":1,"scoring_func":"softmax"})"),
              "UnsupportedDsv4Config");
    // The string in compress_ratios still takes a slot, so the count is 4 and 128 stays at index
    // 1. Of the nine target layer ids eight are kept. The scaling object names no rope type, yet
    // YaRN is expected to be on.
    model::ModelConfig ds = parseOk(
        R"({"model_type":"deepseek_v4","num_key_value_heads":1,"num_nextn_predict_layers":1,"dspark_block_size":4,
            "compress_ratios":[4,128,"x",0],"dspark_target_layer_ids":[1,2,3,4,5,6,7,8,9],
            "rope_scaling":{"factor":16,"original_max_position_embeddings":4096}})");
    EXPECT_EQ(ds.compress_ratio_count, 4u);
    EXPECT_EQ(ds.compress_ratios[1], 128);
    EXPECT_EQ(ds.dspark_target_layer_count, 8u);
    EXPECT_TRUE(ds.rope_yarn);
    EXPECT_FLOAT_EQ(ds.yarn_factor, 16.0f);
    EXPECT_FLOAT_EQ(ds.yarn_mscale, 1.0f);

    // The call is the whole check, since the helper itself expects success: a soft cap of 0 and
    // per-head gating are the accepted settings.
    parseOk(R"({"model_type":"laguna","moe_router_logit_softcapping":0,"gating":"per_head"})");
    EXPECT_EQ(parseError(R"({"model_type":"laguna","gating":"shared"})"), "UnsupportedLagunaConfig");
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseError(R"({"model_type":"laguna","moe_router_logit_softcapping":30.0})"), "UnsupportedLagunaConfig");
    // The value prints as 30, not 30.0, so the message must drop trailing zeros; a later case
    // expects 2.5 in full.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(got 30)"), std::string::npos);
    model::ModelConfig laguna = parseOk(
        R"({"model_type":"laguna","rope_parameters":{"full_attention":{"rope_type":"yarn","factor":4}}})");
    // For a factor of 4 this is 0.1 * 1.3863 + 1, about 1.1386. A small tolerance is used because
    // both sides come from single-precision arithmetic. The deepseek_v4 config above keeps 1 even
    // with a factor of 16.
    EXPECT_NEAR(laguna.yarn_mscale, 0.1f * std::log(4.0f) + 1.0f, 1e-6);

    EXPECT_EQ(parseError(R"({"model_type":"inkling_mm_model","swa_head_dim":64})"), "UnsupportedInklingConfig");
    EXPECT_EQ(parseError(R"({"model_type":"inkling_mm_model","gate_activation":"softmax"})"),
              "UnsupportedInklingConfig");
    // The two size keys swap roles: intermediate_size fills the expert size, 100, and
    // dense_intermediate_size fills the dense one, 300. Turning use_sconv off forces the kernel
    // size to 0 although the file says 4.
    model::ModelConfig ink = parseOk(
        R"({"model_type":"inkling_mm_model","num_hidden_layers":4,"head_dim":8,"intermediate_size":100,
            "dense_intermediate_size":300,"local_layer_ids":[1,3,500],"use_sconv":false,"sconv_kernel_size":4})");
    EXPECT_EQ(ink.moe_intermediate_size, 100u);
    EXPECT_EQ(ink.intermediate_size, 300u);
    EXPECT_EQ(ink.query_pre_attn_scalar, 64u);
    EXPECT_EQ(ink.sconv_kernel_size, 0u);
    EXPECT_TRUE(ink.embed_norm);
    EXPECT_TRUE(ink.layer_is_full_attention[0]);
    EXPECT_FALSE(ink.layer_is_full_attention[1]);
    EXPECT_FALSE(ink.layer_is_full_attention[3]);
    // Four layers have indexes 0 to 3, so index 4 must stay unset even though it is not in the
    // local list. The id 500 lies far outside the model and must do no harm.
    EXPECT_FALSE(ink.layer_is_full_attention[4]);
}

// The configurations a family refuses: each refusal is one error line and its load error.
TEST(ModelFamilies, RefusalLinesAndLoadErrors) {
    // The members own their text because several configs are joined at run time; a plain pointer
    // into such a temporary would dangle once the table is built.
    struct Case {
        std::string config;
        std::string line;
        std::string error;
    };
    // Holds the keys without braces, so each row can wrap it and append the one setting that
    // triggers the refusal.
    const std::string dsv4 = R"("model_type":"deepseek_v4","num_key_value_heads":1)";
    // Each row breaks one rule, so a single line is expected per config. In the geometry row just
    // the sliding head count is given; the message still shows 4/2/64, so the other two numbers
    // are taken from the global settings.
    const std::vector<Case> cases = {
        {"{" + dsv4 + R"(,"n_shared_experts":2})", "deepseek_v4: n_shared_experts 2 not supported (exactly 1)",
         "UnsupportedDsv4Config"},
        {R"({"model_type":"deepseek_v4","num_key_value_heads":8})",
         "deepseek_v4: num_key_value_heads 8 not supported (single shared KV latent)", "UnsupportedDsv4Config"},
        {"{" + dsv4 + R"(,"scoring_func":"softmax"})", "deepseek_v4: scoring_func 'softmax' not supported (sqrtsoftplus only)",
         "UnsupportedDsv4Config"},
        {"{" + dsv4 + R"(,"topk_method":"greedy"})", "deepseek_v4: topk_method 'greedy' not supported (noaux_tc only)",
         "UnsupportedDsv4Config"},
        {"{" + dsv4 + R"(,"num_nextn_predict_layers":1})",
         "deepseek_v4: this is the superseded PREVIEW checkpoint (num_nextn_predict_layers=1, no dspark_* config). Use "
         "DeepSeek-V4-Flash-0731 or later.",
         "UnsupportedDsv4Config"},
        {R"({"model_type":"inkling_mm_model","gate_activation":"softmax"})",
         "inkling: gate_activation 'softmax' not supported (sigmoid only)", "UnsupportedInklingConfig"},
        {R"({"model_type":"inkling_mm_model","num_attention_heads":8,"num_key_value_heads":2,"head_dim":64,"swa_num_attention_heads":4})",
         "inkling: sliding-attention geometry 4/2/64 differs from global 8/2/64 \xE2\x80\x94 not supported",
         "UnsupportedInklingConfig"},
        {R"({"model_type":"laguna","moe_router_logit_softcapping":2.5})",
         "laguna: moe_router_logit_softcapping > 0 not supported in v1 (got 2.5)", "UnsupportedLagunaConfig"},
        {R"({"model_type":"laguna","gating":"shared"})", "laguna: only per-head attention gating supported (got 'shared')",
         "UnsupportedLagunaConfig"},
    };
    for (const Case& c : cases) {
        fixtures::TempDir folder;
        fixtures::writeFile(folder / "config.json", c.config);
        testing::internal::CaptureStderr();
        auto config = model::parseConfig(folder.path().string());
        // Compares the whole captured text rather than searching it, so an extra line, a prefix or
        // a missing newline fails the test.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n") << c.config;
        // This check is fatal because the error read on the next line exists only when the parse
        // failed.
        ASSERT_FALSE(config) << c.config;
        EXPECT_EQ(config.error().name, c.error) << c.config;
    }
}

}  // namespace model_config_test
