#pragma once
// Test access to the GPU runtime: the kernels start-up requires (the
// product requires the full kernel set) and the start-up's own state.
#include <cstdint>
#include <string>
#include <vector>

struct keel_gpu_required_kernel {
    std::string name;
    std::string variant;  // empty for a plain kernel
};

// Replaces the kernels start-up builds; takes effect at the next start-up.
void keel_gpu_set_required_kernels_for_testing(std::vector<keel_gpu_required_kernel> kernels);
// Whether the runtime is started.
bool keel_gpu_initialized_for_testing();
// Shortens the selected-id event wait (60,000 ms).
void keel_gpu_set_event_wait_ms_for_testing(std::uint64_t milliseconds);
// The next command-buffer wait fails as a lost device would.
void keel_gpu_fail_next_wait_for_testing();
