#pragma once
// The GLM hidden-state dumps, for comparing two runs row by row. Under
// KEEL_GLM_HIDDEN_DUMP (a file name, or a prefix for per-layer files) the
// GLM forward paths write raw native F32 (or the bytes asked for); the
// layer selector KEEL_GLM_HIDDEN_DUMP_LAYER says which layers. A file that
// cannot be opened, or a tensor that cannot be read, is skipped silently:
// a dump never fails its caller.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// The selector: -1 unset or empty, -2 "all", else atoi of the value.
int keel_gpu_glm_hidden_dump_layer();
// Whether the selector picks `layer`: unset or empty only layer -1; "all"
// or a value reading -2 every layer; otherwise the layer it names.
bool keel_gpu_glm_hidden_dump_layer_match(int layer);
// n_embd floats of row `row` of `tensor` into "<prefix>.L<layer>.T<token>"
// (two digits at least each).
void keel_gpu_glm_dump_hidden_layer(keel_gpu_tensor tensor, std::uint32_t row, std::uint32_t layer, std::uint32_t token);
// The first `bytes` of `tensor` into "<prefix>.<name>.L<layer>", with
// ".T<token>" after it unless `token` is negative.
void keel_gpu_glm_dump_raw_layer(keel_gpu_tensor tensor, const char* name, std::uint64_t bytes, std::uint32_t layer, int token);
// n_embd floats of row 0 of `tensor` into the file named exactly by the switch.
void keel_gpu_glm_dump_hidden_row(keel_gpu_tensor tensor);
