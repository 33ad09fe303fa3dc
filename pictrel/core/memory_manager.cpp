/*
 * Compares the memory a quantization config is estimated to need with what the machine is assumed
 * to have free, and reports memory use. Available memory is installed GiB minus a fixed 8, not a
 * measurement of current load. The two phase checks share checkPhase and differ in the requirement
 * and the advice they pass. Results come back as a MemoryCheckResult, whose message method turns
 * the held alternative into text.
 */
#include "core/memory_manager.h"

#include "core/model_registry.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "platform/system_memory.h"

namespace memory_manager {
namespace {

using zedu2_debug::Zedu2Debug;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The shift divides by 1 MiB and drops the remainder.
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

}  // namespace

std::string MemoryCheckResult::message() const {
    if (const auto* short_of = std::get_if<InsufficientMemory>(&value_)) {
        return "Insufficient memory: need ~" + std::to_string(short_of->required) + "GB, have ~" +
               std::to_string(short_of->available) + "GB. " + short_of->suggestion;
    }
    if (const auto* warning = std::get_if<Warning>(&value_)) return "Warning: " + warning->message;
    return "Memory check passed";
}

// The instance is built on the first call, and the language makes that initialization thread-safe.
// The constructor is private, so callers outside the class come through here.
Zedu2MemoryManager& Zedu2MemoryManager::shared() {
    static Zedu2MemoryManager instance;
    return instance;
}

std::uint64_t Zedu2MemoryManager::physicalMemory() const { return system_memory::installedBytes(); }

int Zedu2MemoryManager::physicalMemoryGB() const { return static_cast<int>(physicalMemory() / kGiB); }

int Zedu2MemoryManager::estimatedAvailableMemoryGB() const {
    // The guard keeps small machines from going negative: 7 GiB would otherwise give −1.
    return physicalMemory() < 8 * kGiB ? 0 : physicalMemoryGB() - 8;
}

// An exact fit passes: 32 GiB installed leaves 24, which is enough for a config estimated at 24.
bool Zedu2MemoryManager::canRun(const Zedu2QuantizationConfig& config) const {
    return estimatedAvailableMemoryGB() >= config.estimatedTotalMemoryGB();
}

Zedu2QuantizationConfig Zedu2MemoryManager::recommendedConfig() const {
    // The registry is given the full installed size, without the 8 GiB deduction that canRun
    // applies.
    return model_registry::ModelRegistry::recommendedConfig(physicalMemoryGB());
}

MemoryCheckResult Zedu2MemoryManager::checkTextEncodingPhase(const Zedu2QuantizationConfig& config) const {
    return checkPhase(config.textEncodingPhaseMemoryGB(), "Use a lower text encoder quantization (4-bit instead of 8-bit)");
}

MemoryCheckResult Zedu2MemoryManager::checkImageGenerationPhase(const Zedu2QuantizationConfig& config) const {
    return checkPhase(config.imageGenerationPhaseMemoryGB(), "Use qint8 transformer quantization or reduce image size");
}

MemoryCheckResult Zedu2MemoryManager::checkPhase(int required, const char* suggestion) const {
    const int available = estimatedAvailableMemoryGB();
    // Strictly less, so a phase that needs exactly the available amount is Ok, in line with
    // canRun.
    if (available < required) return MemoryCheckResult::InsufficientMemory{required, available, suggestion};
    return MemoryCheckResult::Ok{};
}

MemoryCheckResult Zedu2MemoryManager::checkImageSize(std::int64_t width, std::int64_t height) const {
    // The area decides, not the sides: 4096 × 1024 equals the limit and passes, while 4096 × 1025
    // draws the warning.
    if (width * height > 2048 * 2048) return MemoryCheckResult::Warning{"Large image size may cause memory pressure"};
    return MemoryCheckResult::Ok{};
}

void Zedu2MemoryManager::clearCache() const {
    mx::clear_cache();
    Zedu2Debug::info("GPU cache cleared");
}

void Zedu2MemoryManager::fullCleanup() const {
    clearCache();
    Zedu2Debug::info("Full memory cleanup performed");
}

void Zedu2MemoryManager::logMemoryState() const { Zedu2Debug::info(memorySummary()); }

std::string Zedu2MemoryManager::memorySummary() const {
    std::string summary = "Memory Usage:\n  Metal GPU — active: " + megabytes(mx::get_active_memory()) +
                          " MB, peak: " + megabytes(mx::get_peak_memory()) +
                          " MB, cache: " + megabytes(mx::get_cache_memory()) + " MB\n  ";
    const std::string ram = std::to_string(physicalMemoryGB());
    // The resident size is optional; when it cannot be had, the report still carries the GPU
    // figures and the installed memory.
    if (const auto resident = system_memory::residentBytes()) {
        return summary + "Process Resident: " + megabytes(*resident) + " MB | System RAM: " + ram + " GB";
    }
    return summary + "Process info unavailable | System RAM: " + ram + " GB";
}

}  // namespace memory_manager
