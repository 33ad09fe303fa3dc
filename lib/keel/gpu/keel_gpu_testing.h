#pragma once
// Test access to the GPU runtime: the kernels start-up builds (the product
// builds the full lists), its slots and state, and the batch waits.
#include <cstdint>
#include <string>
#include <vector>

#include "keel/gpu/keel_gpu_kernels.h"

// A plain required kernel: no variant, no constants.
inline keel_gpu_required_kernel keel_gpu_plain_kernel(const char* name) { return {name, "", {}, nullptr, nullptr}; }
// Replaces the start-up kernels and empties the hot list; takes effect at
// the next start-up.
void keel_gpu_set_required_kernels_for_testing(std::vector<keel_gpu_required_kernel> kernels);
// Back to the product's start-up kernels and hot list at the next start-up.
void keel_gpu_use_product_kernels_for_testing();
// The start-up slot of `name` (with its variant), null when empty.
const gpu::Pipeline* keel_gpu_startup_slot_for_testing(const std::string& name, const std::string& variant);
// Whether the runtime is started.
bool keel_gpu_initialized_for_testing();
// Replaces the started device's name (device-tuned variants test it for
// "M3" and "M5") until the runtime is released.
void keel_gpu_set_device_name_for_testing(const char* name);
// Shortens the selected-id event wait (60,000 ms).
void keel_gpu_set_event_wait_ms_for_testing(std::uint64_t milliseconds);
// The serial the next command buffer follows; at UINT64_MAX the next
// buffer wraps the numbering to 1.
void keel_gpu_set_next_serial_for_testing(std::uint64_t serial);
// The next command-buffer wait fails as a lost device would.
void keel_gpu_fail_next_wait_for_testing();
// The next speculative frontier restore fails without touching the graph.
void keel_spec_frontier_fail_next_restore_for_testing();
