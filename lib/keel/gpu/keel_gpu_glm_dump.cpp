/*
 * Copies GPU tensor bytes into plain files so that two runs can be compared. The public dump
 * functions first ask prefix(), which returns null when the switch is unset or empty, and then
 * return without touching the tensor. Otherwise they build a file name, work out a byte range and
 * hand both to write(), which goes through host memory. Nothing is reported back, so callers
 * cannot tell a skipped dump from a written one.
 */
#include "keel/gpu/keel_gpu_glm_dump.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The dump prefix, or null when dumps are off.
const char* prefix() {
    const std::optional<std::string>& path = base::switches().keel_glm_hidden_dump;
    return path && !path->empty() ? path->c_str() : nullptr;
}

// `bytes` of `tensor` from `offset` into the file `name`; silent on failure.
void write(keel_gpu_tensor tensor, u64 offset, u64 bytes, const char* name) {
    if (tensor == nullptr || bytes == 0) return;
    std::vector<unsigned char> data(bytes);
    // The tensor is read before the file is opened, so a failed read leaves an older dump of that
    // name intact.
    if (!keel_gpu_tensor_read(tensor, offset, data.data(), bytes)) return;
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) return;
    std::fwrite(data.data(), 1, bytes, file);
    std::fclose(file);
}

}  // namespace

int keel_gpu_glm_hidden_dump_layer() {
    const std::optional<std::string>& text = base::switches().keel_glm_hidden_dump_layer;
    if (!text || text->empty()) return -1;
    if (*text == "all") return -2;
    // Text that does not begin with a number reads as 0 and so selects layer 0.
    return std::atoi(text->c_str());
}

bool keel_gpu_glm_hidden_dump_layer_match(int layer) {
    const int selected = keel_gpu_glm_hidden_dump_layer();
    if (selected == -1) return layer == -1;
    return selected == -2 || selected == layer;
}

void keel_gpu_glm_dump_hidden_layer(keel_gpu_tensor tensor, u32 row, u32 layer, u32 token) {
    const char* p = prefix();
    if (p == nullptr) return;
    char name[1024];
    std::snprintf(name, sizeof name, "%s.L%02u.T%02u", p, layer, token);
    const u64 row_bytes = 4ull * keel_active_variant.n_embd;
    // The row index is widened before multiplying: row 2 of 4,096 floats starts at byte 32,768.
    write(tensor, u64{row} * row_bytes, row_bytes, name);
}

void keel_gpu_glm_dump_raw_layer(keel_gpu_tensor tensor, const char* what, u64 bytes, u32 layer, int token) {
    const char* p = prefix();
    if (p == nullptr) return;
    char name[1024];
    if (token < 0)
        std::snprintf(name, sizeof name, "%s.%s.L%02u", p, what, layer);
    else
        std::snprintf(name, sizeof name, "%s.%s.L%02u.T%02u", p, what, layer, static_cast<u32>(token));
    write(tensor, 0, bytes, name);
}

void keel_gpu_glm_dump_hidden_row(keel_gpu_tensor tensor) {
    const char* p = prefix();
    if (p != nullptr) write(tensor, 0, 4ull * keel_active_variant.n_embd, p);
}
