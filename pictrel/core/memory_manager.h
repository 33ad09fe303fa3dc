#pragma once
// Checks that a chosen quantization fits the machine, and a memory report.
#include <cstdint>
#include <string>
#include <variant>

#include "flux2/quantization_config.h"

namespace memory_manager {

using quantization_config::Zedu2QuantizationConfig;

class MemoryCheckResult {
public:
    struct InsufficientMemory {
        int required;   // whole GB
        int available;  // whole GB
        std::string suggestion;
    };
    struct Warning {
        std::string message;
    };
    struct Ok {};

    MemoryCheckResult(InsufficientMemory value) : value_(std::move(value)) {}
    MemoryCheckResult(Warning value) : value_(std::move(value)) {}
    MemoryCheckResult(Ok value) : value_(value) {}

    bool isOk() const { return std::holds_alternative<Ok>(value_); }
    const std::variant<InsufficientMemory, Warning, Ok>& value() const { return value_; }
    std::string message() const;

private:
    std::variant<InsufficientMemory, Warning, Ok> value_;
};

class Zedu2MemoryManager {
public:
    static Zedu2MemoryManager& shared();

    std::uint64_t physicalMemory() const;
    int physicalMemoryGB() const;
    // 0 below 8 GiB installed, else GiB minus 8.
    int estimatedAvailableMemoryGB() const;

    bool canRun(const Zedu2QuantizationConfig& config) const;
    Zedu2QuantizationConfig recommendedConfig() const;

    MemoryCheckResult checkTextEncodingPhase(const Zedu2QuantizationConfig& config) const;
    MemoryCheckResult checkImageGenerationPhase(const Zedu2QuantizationConfig& config) const;
    // A warning above 2048 × 2048 pixels.
    MemoryCheckResult checkImageSize(std::int64_t width, std::int64_t height) const;

    // Clears the runtime's buffer cache and logs "GPU cache cleared".
    void clearCache() const;
    // clearCache, then logs "Full memory cleanup performed".
    void fullCleanup() const;
    void logMemoryState() const;
    std::string memorySummary() const;

private:
    Zedu2MemoryManager() = default;
    MemoryCheckResult checkPhase(int required, const char* suggestion) const;
};

}  // namespace memory_manager
