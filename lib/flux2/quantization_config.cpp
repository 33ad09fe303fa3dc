/*
 * Maps the precision cases of the two models to their texts, sizes and bit widths through two
 * constant tables, and combines one case of each into a configuration. The lookups all go through
 * row(), which indexes a table by the enum value. The phase and total estimates are computed from
 * the table sizes, and the JSON form carries the raw texts, which fromRawValue() turns back into
 * cases.
 */
#include "flux2/quantization_config.h"

#include <algorithm>

#include "base/raw_value.h"

namespace quantization_config {
namespace {

struct MistralRow {
    std::string_view raw;
    std::string_view displayName;
    int memoryGB;
};

// Rows must stand in the order of MistralQuantization::Case, because row() uses the enum value as
// index: mlx6bit is 2 and so reads "6bit" and 19.
constexpr std::array<MistralRow, 4> kMistral{{
    {"bf16", "Full Precision (bf16)", 48},
    {"8bit", "8-bit", 25},
    {"6bit", "6-bit", 19},
    {"4bit", "4-bit", 14},
}};

struct TransformerRow {
    std::string_view raw;
    std::string_view displayName;
    int memoryGB;
    int bits;
};

// The same rule holds here for TransformerQuantization::Case. The views point at string literals,
// so what rawValue() and displayName() return stays valid for the whole run.
constexpr std::array<TransformerRow, 3> kTransformer{{
    {"bf16", "Full Precision (bf16)", 64, 16},
    {"qint8", "8-bit (qint8)", 32, 8},
    {"int4", "4-bit (int4)", 16, 4},
}};

const MistralRow& row(MistralQuantization q) { return kMistral[static_cast<MistralQuantization::Case>(q)]; }
const TransformerRow& row(TransformerQuantization q) {
    return kTransformer[static_cast<TransformerQuantization::Case>(q)];
}

}  // namespace

std::optional<MistralQuantization> MistralQuantization::fromRawValue(std::string_view raw) {
    return raw_value::parse<MistralQuantization>(kMistral, raw);
}
const std::array<MistralQuantization, 4>& MistralQuantization::allCases() {
    static constexpr auto cases = raw_value::allCases<MistralQuantization, 4>();
    return cases;
}
std::string_view MistralQuantization::rawValue() const { return row(*this).raw; }
std::string_view MistralQuantization::displayName() const { return row(*this).displayName; }
int MistralQuantization::estimatedMemoryGB() const { return row(*this).memoryGB; }

std::optional<TransformerQuantization> TransformerQuantization::fromRawValue(std::string_view raw) {
    return raw_value::parse<TransformerQuantization>(kTransformer, raw);
}
const std::array<TransformerQuantization, 3>& TransformerQuantization::allCases() {
    static constexpr auto cases = raw_value::allCases<TransformerQuantization, 3>();
    return cases;
}
std::string_view TransformerQuantization::rawValue() const { return row(*this).raw; }
std::string_view TransformerQuantization::displayName() const { return row(*this).displayName; }
int TransformerQuantization::estimatedMemoryGB() const { return row(*this).memoryGB; }
int TransformerQuantization::bits() const { return row(*this).bits; }

const Zedu2QuantizationConfig Zedu2QuantizationConfig::highQuality{MistralQuantization::bf16, TransformerQuantization::bf16};
// defaultConfig() returns this object, so changing it changes the default too.
const Zedu2QuantizationConfig Zedu2QuantizationConfig::balanced{MistralQuantization::mlx8bit, TransformerQuantization::qint8};
const Zedu2QuantizationConfig Zedu2QuantizationConfig::memoryEfficient{MistralQuantization::mlx4bit, TransformerQuantization::qint8};
const Zedu2QuantizationConfig Zedu2QuantizationConfig::minimal{MistralQuantization::mlx4bit, TransformerQuantization::qint8};
const Zedu2QuantizationConfig Zedu2QuantizationConfig::ultraMinimal{MistralQuantization::mlx4bit, TransformerQuantization::int4};

int Zedu2QuantizationConfig::textEncodingPhaseMemoryGB() const { return textEncoder.estimatedMemoryGB() + 1; }

int Zedu2QuantizationConfig::imageGenerationPhaseMemoryGB() const { return transformer.estimatedMemoryGB() + 8; }

// The larger model counts, not the sum, so the two are not assumed to be in memory together. For
// balanced this is max(25, 32) + 8 = 40. With a bf16 text encoder and an int4 transformer it is 48
// + 8 = 56, above both phase estimates (49 and 24).
int Zedu2QuantizationConfig::estimatedTotalMemoryGB() const {
    return std::max(textEncoder.estimatedMemoryGB(), transformer.estimatedMemoryGB()) + 8;
}

base::Result<Zedu2QuantizationConfig> Zedu2QuantizationConfig::fromJson(const nlohmann::json& json) {
    // Both keys are checked before either is read, since operator[] on a const json must not be
    // given an absent key. Input that is not an object is reported as a missing "textEncoder", and
    // a null value as not a string.
    for (const char* key : {"textEncoder", "transformer"}) {
        if (!json.is_object() || !json.contains(key)) {
            return base::fail("decodingError", std::string("Missing key \"") + key + "\"");
        }
        if (!json[key].is_string()) return base::fail("decodingError", std::string("Key \"") + key + "\" is not a string");
    }
    const std::string text_raw = json["textEncoder"].get<std::string>();
    const std::string transformer_raw = json["transformer"].get<std::string>();
    const auto text = MistralQuantization::fromRawValue(text_raw);
    if (!text) return base::fail("decodingError", "Unknown text encoder quantization \"" + text_raw + "\"");
    const auto transformer = TransformerQuantization::fromRawValue(transformer_raw);
    if (!transformer) return base::fail("decodingError", "Unknown transformer quantization \"" + transformer_raw + "\"");
    return Zedu2QuantizationConfig{*text, *transformer};
}

// The ordered type keeps textEncoder first in the output, and fromJson() accepts the result and
// yields an equal configuration.
nlohmann::ordered_json Zedu2QuantizationConfig::toJson() const {
    return {{"textEncoder", textEncoder.rawValue()}, {"transformer", transformer.rawValue()}};
}

std::string Zedu2QuantizationConfig::description() const {
    return "Zedu2QuantizationConfig(text: " + std::string(textEncoder.rawValue()) + ", transformer: " +
           std::string(transformer.rawValue()) + ", ~" + std::to_string(estimatedTotalMemoryGB()) + "GB)";
}

}  // namespace quantization_config
