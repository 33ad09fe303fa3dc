#include "encoders/qwen_text_fields.h"

#include "base/config_json.h"

namespace qwen_text_fields {

base::Result<void> readTextFields(const nlohmann::json& json, QwenTextFields& c) {
    using config_json::readField;
    using config_json::readRequired;
    if (auto ok = config_json::expectObject(json); !ok) return ok;
    for (auto result : {readRequired(json, "vocab_size", c.vocabSize), readRequired(json, "hidden_size", c.hiddenSize),
                        readRequired(json, "intermediate_size", c.intermediateSize),
                        readRequired(json, "num_hidden_layers", c.numHiddenLayers),
                        readRequired(json, "num_attention_heads", c.numAttentionHeads),
                        readRequired(json, "num_key_value_heads", c.numKeyValueHeads),
                        readRequired(json, "max_position_embeddings", c.maxPositionEmbeddings),
                        readField(json, "rms_norm_eps", c.rmsNormEps), readField(json, "rope_theta", c.ropeTheta),
                        readField(json, "tie_word_embeddings", c.tieWordEmbeddings),
                        readField(json, "hidden_act", c.hiddenAct), readField(json, "attention_bias", c.attentionBias),
                        readField(json, "attention_dropout", c.attentionDropout)})
        if (!result) return result;
    return {};
}

nlohmann::ordered_json textFieldsJson(const QwenTextFields& c) {
    return {{"vocab_size", c.vocabSize},
            {"hidden_size", c.hiddenSize},
            {"intermediate_size", c.intermediateSize},
            {"num_hidden_layers", c.numHiddenLayers},
            {"num_attention_heads", c.numAttentionHeads},
            {"num_key_value_heads", c.numKeyValueHeads},
            {"max_position_embeddings", c.maxPositionEmbeddings},
            {"rms_norm_eps", c.rmsNormEps},
            {"rope_theta", c.ropeTheta},
            {"tie_word_embeddings", c.tieWordEmbeddings},
            {"hidden_act", c.hiddenAct},
            {"attention_bias", c.attentionBias},
            {"attention_dropout", c.attentionDropout}};
}

QwenTextFields releasedFields(std::int64_t hidden, std::int64_t intermediate, std::int64_t maxPositions) {
    QwenTextFields c;
    c.vocabSize = 151936;
    c.hiddenSize = hidden;
    c.intermediateSize = intermediate;
    c.numHiddenLayers = 36;
    c.numAttentionHeads = 32;
    c.numKeyValueHeads = 8;
    c.maxPositionEmbeddings = maxPositions;
    c.tieWordEmbeddings = true;
    return c;
}

qwen_layers::LayerShape layerShape(const QwenTextFields& c, std::int64_t headDim) {
    return {.hidden = static_cast<int>(c.hiddenSize),
            .intermediate = static_cast<int>(c.intermediateSize),
            .heads = static_cast<int>(c.numAttentionHeads),
            .kvHeads = static_cast<int>(c.numKeyValueHeads),
            .headDim = static_cast<int>(headDim),
            .rmsNormEps = c.rmsNormEps,
            .attentionBias = c.attentionBias};
}

}  // namespace qwen_text_fields
