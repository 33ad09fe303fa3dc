#pragma once
// Test access to expert streaming: allocation failures on demand and the
// timing switches decided afresh.
#include <cstdint>

// The next `count` streaming buffer allocations labelled `label` fail.
void keel_gpu_stream_fail_allocations_for_testing(const char* label, std::uint32_t count);
// The next timing query reads its switches again.
void keel_gpu_stream_timing_redecide_for_testing();
