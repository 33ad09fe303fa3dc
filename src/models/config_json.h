#pragma once
// Reading config.json into a ModelConfig: the typed key readers the generic
// keys and every family's config block use, and the rules several blocks
// share. A reader that meets a value it cannot use throws ConfigFailure,
// which parseConfigFromJson turns into its result; nothing leaves the parser
// by exception.
//
//   void lagunaConfig(const ConfigInput& in, ModelConfig& cfg) {
//       readReal(in.text, "partial_rotary_factor", cfg.partial_rotary_factor);
//   }
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/model.h"

namespace model {

using Json = nlohmann::json;

// What a family's config block reads: the model_type word the file names,
// the file's root object and its text object (root's "text_config" when
// present, otherwise root itself).
struct ConfigInput {
    std::string_view word;
    const Json& root;
    const Json& text;
};

namespace config_json {

// A configuration that cannot be used; caught at the parser's boundary.
struct ConfigFailure {
    base::Error error;
};

[[noreturn]] void failWith(std::string name, std::string detail = {});

const Json* find(const Json& object, std::string_view key);
bool has(const Json& object, std::string_view key);
// The key's value when it is an object.
const Json* findObject(const Json& object, std::string_view key);
// Treats null as absent and refuses other non-object values (InvalidConfig).
const Json* objectKey(const Json& object, std::string_view key);
const std::string* findString(const Json& object, std::string_view key);

// The low 32 bits of an integer value.
std::uint32_t low32(const Json& value);
// int: only a JSON integer is taken; the low 32 bits are stored.
bool readInt(const Json& object, std::string_view key, std::uint32_t& field);
// int*: the key must hold an unsigned 32-bit integer; null counts as absent,
// any other value is InvalidConfig.
bool readIntStrict(const Json& object, std::string_view key, std::uint32_t& field);
// real: a float is narrowed, an integer converted, anything else gives 0.0.
float realOf(const Json& value);
bool readReal(const Json& object, std::string_view key, float& field);
bool readBool(const Json& object, std::string_view key, bool& field);
// Appends an integer or each integer element of an array to the eos list.
void readEos(const Json& value, ModelConfig& cfg);

// ---- rules shared by several family blocks ----

void setFlags(ModelConfig& cfg, bool qk_norm, bool post_attention_norms, bool scale_embeddings, bool silu);
std::uint32_t divideOrZero(std::uint32_t a, std::uint32_t b);
// The rotary and score-scale rules of the Qwen-like blocks.
void qwenLikeRotary(const Json& text, ModelConfig& cfg);
// The text object's integer eos_token_id when the root named none.
void appendTextEosWhenEmpty(const Json& text, ModelConfig& cfg);

}  // namespace config_json
}  // namespace model
