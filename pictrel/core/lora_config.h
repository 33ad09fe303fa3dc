#pragma once
// The value types that describe a LoRA adapter: the request and its JSON
// configuration file (LoRAConfig with optional SchedulerOverrides), the
// loader's summary of a loaded file (LoRAInfo), and one layer's pair of
// low-rank matrices (LoRAWeightPair).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mx/array.h"

namespace lora_config {

// Sampling settings an adapter was made for.
struct SchedulerOverrides {
    std::optional<std::vector<float>> customSigmas;
    std::optional<std::int64_t> numSteps;
    std::optional<float> guidance;

    // True when at least one field is present (an empty sigma list counts).
    bool hasOverrides() const { return customSigmas || numSteps || guidance; }
    bool operator==(const SchedulerOverrides&) const = default;
};

// The JSON keys are the field names; "filePath" is required, the others
// may be absent or null. Written with sorted keys, pretty-printed, absent
// fields left out.
struct LoRAConfig {
    std::string filePath;
    std::optional<float> scale;
    std::optional<std::string> activationKeyword;
    std::optional<SchedulerOverrides> schedulerOverrides;

    // The file name without its last extension.
    std::string name() const;
    // scale, or 1.0 when absent.
    float effectiveScale() const { return scale.value_or(1.0f); }

    // Errors: "fileReadError" when the file cannot be read, "decodingError"
    // for text that is not JSON, a missing "filePath" or a value of the
    // wrong type.
    static base::Result<LoRAConfig> load(const std::filesystem::path& path);
    static base::Result<LoRAConfig> fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
    // Replaces the file. Error: "fileWriteError".
    base::Result<void> save(const std::filesystem::path& path) const;

    bool operator==(const LoRAConfig&) const = default;
};

// The loader's summary of a loaded adapter file.
struct LoRAInfo {
    // The model family an adapter was made for, by its raw text.
    class TargetModel {
    public:
        enum Case : std::uint8_t { klein4B, klein9B, dev, unknown };

        constexpr TargetModel(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }

        static std::optional<TargetModel> fromRawValue(std::string_view raw);
        std::string_view rawValue() const;

    private:
        Case value_;
    };

    std::int64_t numLayers = 0;      // layer paths that received a pair
    std::int64_t rank = 0;           // 0 when the file held no complete pair
    std::int64_t numParameters = 0;  // element count of every stored A and B
    TargetModel targetModel = TargetModel::unknown;

    // numParameters · 4 / 2^20, as a 32-bit float.
    float memorySizeMB() const { return static_cast<float>(numParameters) * 4.0f / 1048576.0f; }
};

// One MLX array.
struct MLXArrayWrapper {
    mx::array array;
    const mx::Shape& shape() const { return array.shape(); }
};

// A layer's down matrix A [rank, in] and up matrix B [out, rank]; the pair
// adds B · A to the layer's weight.
struct LoRAWeightPair {
    MLXArrayWrapper loraA;
    MLXArrayWrapper loraB;
    int rank() const { return loraA.shape().at(0); }
};

}  // namespace lora_config
