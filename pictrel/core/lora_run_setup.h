#pragma once
// What the preparation of a training run hands to its step loop.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/resumable_adamw.h"
#include "core/simple_lora_trainer.h"

namespace simple_lora_trainer {

struct SimpleLoRATrainer::RunSetup {
    std::unique_ptr<resumable_adamw::ResumableAdamW> optimizer;
    std::int64_t startStep = 0;
    bool hasI2I = false;
    std::chrono::steady_clock::time_point started;
};

}  // namespace simple_lora_trainer
