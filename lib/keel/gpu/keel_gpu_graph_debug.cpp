/*
 * Cuts the GPU command batch open to time it or to look inside it, then begins a new batch so that
 * encoding can carry on. Stage marks end the batch, print the time since a clock owned by the
 * caller and store the new time there. Tensor dumps first ask the name, layer and position filter,
 * then synchronise, copy the tensor to host memory and write a file. The filter is shared by the
 * whole process and filled on first use, while the profile switches are consulted on each query.
 */
#include "keel/gpu/keel_gpu_graph_debug.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/switches.h"
#include "base/text.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/keel_conventions.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Compares whole words, so "10" does not count as "1".
bool is_word(std::string_view s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (base::equalsIgnoringCase(s, w)) return true;
    }
    return false;
}

// Keeps unset (null) apart from set but empty, which the profile rules treat differently. The
// pointer borrows from the optional's string.
const char* text_of(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

// End the batch, time, print, begin again.
int boundary(double* clock, const char* stage, const std::string& line_head) {
    // On failure the clock keeps its old value and no new batch is begun.
    if (keel_gpu_end_commands() == 0) return 0;
    const double now = now_sec();
    // A null stage prints nothing but still restarts the clock. With the clock at 2.000 s and now
    // at 2.0125 s the line ends in "=12.500 ms".
    if (stage != nullptr) std::fprintf(stderr, "%s %s=%.3f ms\n", line_head.c_str(), stage, (now - *clock) * 1000.0);
    *clock = now;
    // The clock was stored before this call, so the cost of beginning a batch counts towards the
    // next stage.
    return keel_gpu_begin_commands() != 0;
}

// An empty name, layer or pos places no restriction, but an empty prefix turns dumping off
// altogether.
struct DumpFilter {
    bool read = false;
    std::optional<std::string> prefix, name;
    std::optional<u32> layer, pos;
};
// Callers receive pointers into this object's prefix, so it must not be replaced while one is
// still in use.
DumpFilter dump_filter;

void read_dump_filter() {
    if (dump_filter.read) return;
    const base::Switches& s = base::switches();
    dump_filter.read = true;
    // A switch set to empty text counts as unset, here and for the other three.
    if (s.keel_gpu_graph_dump_prefix && !s.keel_gpu_graph_dump_prefix->empty()) dump_filter.prefix = s.keel_gpu_graph_dump_prefix;
    if (s.keel_gpu_graph_dump_name && !s.keel_gpu_graph_dump_name->empty()) dump_filter.name = s.keel_gpu_graph_dump_name;
    const std::optional<std::string>& l = s.keel_gpu_graph_dump_layer;
    // The exact lowercase word all leaves the layer unrestricted; "12" keeps layer 12 alone.
    if (l && !l->empty() && *l != "all") dump_filter.layer = static_cast<u32>(std::strtoul(l->c_str(), nullptr, 10));
    const std::optional<std::string>& p = s.keel_gpu_graph_dump_pos;
    if (p && !p->empty()) dump_filter.pos = static_cast<u32>(std::strtoul(p->c_str(), nullptr, 10));
}

// Prefix "/tmp/d", name "q", layer 3 and pos 17 with "bin" give "/tmp/d_q-3_pos17.bin".
std::string dump_path(const char* prefix, const char* name, u32 layer, u32 pos, const char* extension) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s_%s-%u_pos%u.%s", prefix, name, layer, pos, extension);
    return path;
}

// Synchronises, reads `bytes` of the tensor into a fresh buffer and hands
// it to `write`; then begins the next batch.
template <class Write>
void dump(const char* name, keel_gpu_tensor tensor, u64 bytes, u32 layer, u32 pos, Write&& write) {
    // Queued work may still be writing the tensor, so it has to finish before the host reads it.
    if (keel_gpu_synchronize() == 0) {
        std::fprintf(stderr, "keel: failed to synchronize before dumping %s layer %u pos %u\n", name, layer, pos);
        return;
    }
    void* host = xmalloc(bytes);
    // A failed read skips the write but still falls through to the free and the new batch. The
    // buffer is gone after that, so the callback must not keep the pointer.
    if (keel_gpu_tensor_read(tensor, 0, host, bytes) != 0) write(host);
    std::free(host);
    if (keel_gpu_begin_commands() == 0) {
        std::fprintf(stderr, "keel: failed to resume Metal command batch after dumping %s layer %u pos %u\n", name, layer, pos);
    }
}

}  // namespace

bool keel_gpu_graph_profile_layer_value_match(const char* text, u32 layer) {
    if (text == nullptr) return true;
    const std::string_view s = base::trim(text);
    if (s.empty()) return true;
    u64 value = 0;
    std::size_t digits = 0;
    for (char c : s) {
        // The cast matters because isdigit is undefined for negative char values. Signs and inner
        // blanks are refused here too.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<u64>(c - '0');
        // Testing after each digit keeps value below 2^32 before the next multiplication, so the
        // 64-bit sum cannot wrap. "4294967296" is refused at its last digit.
        if (value > UINT32_MAX) return false;
        ++digits;
    }
    return digits > 0 && value == layer;
}

bool keel_gpu_graph_stage_profile_enabled_for_layer(const char* enable, const char* layers, u32 layer) {
    if (enable == nullptr) return false;
    const std::string_view s = base::trim(enable);
    if (s.empty()) return keel_gpu_graph_profile_layer_value_match(layers, layer);
    // Off words are tested before numbers, so "0" means off and does not select layer 0.
    if (is_word(s, {"0", "no", "off", "false"})) return false;
    const bool layer_set = layers != nullptr && layers[0] != '\0';
    // Once a layer text is given, any enable value that is not an off word counts as on: enable
    // "5" with layers "12" profiles layer 12. "1" is an on word, so layer 1 alone has to be asked
    // for through the layer text.
    if (layer_set || is_word(s, {"1", "true", "yes", "on", "all"})) return keel_gpu_graph_profile_layer_value_match(layers, layer);
    return keel_gpu_graph_profile_layer_value_match(enable, layer);
}

bool keel_gpu_graph_decode_stage_profile_enabled(u32 layer) {
    const base::Switches& s = base::switches();
    return keel_gpu_graph_stage_profile_enabled_for_layer(text_of(s.keel_gpu_decode_stage_profile),
                                                          text_of(s.keel_gpu_decode_stage_profile_layer), layer) ||
           keel_gpu_graph_stage_profile_enabled_for_layer(text_of(s.keel_rocm_decode_stage_profile),
                                                          text_of(s.keel_rocm_decode_stage_profile_layer), layer);
}

bool keel_gpu_graph_layer_stage_profile_enabled(u32 layer) {
    const base::Switches& s = base::switches();
    return keel_gpu_graph_stage_profile_enabled_for_layer(text_of(s.keel_rocm_layer_stage_profile),
                                                          text_of(s.keel_rocm_layer_stage_profile_layer), layer) ||
           keel_gpu_graph_stage_profile_enabled_for_layer(text_of(s.keel_gpu_layer_stage_profile),
                                                          text_of(s.keel_gpu_layer_stage_profile_layer), layer);
}

// The text need not end in a null, but `length` characters must be readable. Comparing lengths
// first stops a mere prefix from matching.
bool keel_gpu_graph_env_value_eq(const char* text, u64 length, const char* word) {
    return std::strlen(word) == length && base::equalsIgnoringCase(std::string_view(text, length), word);
}

int keel_gpu_graph_layer_stage_profile_boundary(const char* part, const char* stage, u32 layer, u32 pos, u32 tokens, double* clock) {
    char head[256];
    std::snprintf(head, sizeof head, "keel: metal layer stage part=%s layer=%u pos=%u tokens=%u", part, layer, pos, tokens);
    return boundary(clock, stage, head);
}

int keel_gpu_graph_q_stage_profile_boundary(const char* stage, u32 layer, u32 pos, u32 tokens, double* clock) {
    char head[256];
    std::snprintf(head, sizeof head, "keel: metal Q path stage layer=%u pos=%u tokens=%u", layer, pos, tokens);
    return boundary(clock, stage, head);
}

int keel_gpu_graph_indexer_stage_profile_boundary(const char* stage, u32 layer, u32 pos, u32 tokens, u32 comp_rows, double* clock) {
    char head[256];
    std::snprintf(head, sizeof head, "keel: metal indexer stage layer=%u pos=%u tokens=%u comp=%u", layer, pos, tokens, comp_rows);
    return boundary(clock, stage, head);
}

// Being off counts as success, so callers can treat false purely as a failed batch call.
bool keel_gpu_layer_stages::mark(const char* stage) {
    return !on || keel_gpu_graph_layer_stage_profile_boundary("decode", stage, layer, pos, 1, &clock) != 0;
}

// Uses its own clock and leaves the layer clock alone, so the next mark() still includes the time
// spent in the indexer's stages.
bool keel_gpu_layer_stages::mark_indexer(const char* stage, u32 comp_rows) {
    return !on || !indexer || keel_gpu_graph_indexer_stage_profile_boundary(stage, layer, pos, 1, comp_rows, &indexer_clock) != 0;
}

// Both clocks start from one reading, and the time is not read at all when the profile is off.
keel_gpu_layer_stages keel_gpu_graph_decode_stages(bool indexer_profile, u32 layer, u32 pos) {
    const bool on = keel_gpu_graph_decode_stage_profile_enabled(layer);
    const double now = on ? now_sec() : 0.0;
    return {on, on && indexer_profile, layer, pos, now, now};
}

const char* keel_gpu_graph_debug_prefix_for(const char* name, u32 layer, u32 pos) {
    read_dump_filter();
    if (!dump_filter.prefix) return nullptr;
    // The search runs inside the filter text, not inside the tensor's name: a filter of
    // "q_cur,kv_cur" selects both of those tensors, and also a tensor called "q".
    if (dump_filter.name && dump_filter.name->find(name) == std::string::npos) return nullptr;
    if (dump_filter.layer && *dump_filter.layer != layer) return nullptr;
    if (dump_filter.pos && *dump_filter.pos != pos) return nullptr;
    return dump_filter.prefix->c_str();
}

void keel_gpu_graph_debug_dump_tensor(const char* name, keel_gpu_tensor tensor, u64 count, u32 layer, u32 pos) {
    const char* prefix = keel_gpu_graph_debug_prefix_for(name, layer, pos);
    // Traced before the selection test, so refused tensors are listed as well. The wants value
    // reflects the filters only, not a null tensor or a zero count.
    if (base::switches().keel_gpu_graph_dump_trace) {
        std::fprintf(stderr, "keel: dump? name=%s il=%u pos=%u t=%p n=%llu wants=%d\n", name, layer, pos, static_cast<void*>(tensor),
                     static_cast<unsigned long long>(count), prefix != nullptr ? 1 : 0);
    }
    // Returning here leaves the open batch untouched, so unselected tensors cause no
    // synchronisation.
    if (tensor == nullptr || count == 0 || prefix == nullptr) return;
    // Four bytes per F32 value. Capturing by reference is sound because dump() runs the callback
    // before it returns.
    dump(name, tensor, count * 4, layer, pos, [&](const void* host) {
        const std::string path = dump_path(prefix, name, layer, pos, "bin");
        if (write_f32_binary_file(path.c_str(), static_cast<const float*>(host), count)) {
            std::fprintf(stderr, "keel: dumped %s layer %u pos %u to %s\n", name, layer, pos, path.c_str());
        }
    });
}

void keel_gpu_graph_debug_dump_i32_tensor(const char* name, keel_gpu_tensor tensor, u64 count, u32 layer, u32 pos) {
    const char* prefix = keel_gpu_graph_debug_prefix_for(name, layer, pos);
    if (tensor == nullptr || count == 0 || prefix == nullptr) return;
    dump(name, tensor, count * 4, layer, pos, [&](const void* host) {
        const std::string path = dump_path(prefix, name, layer, pos, "i32");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        if (std::fwrite(host, 4, count, f) == count) {
            std::fprintf(stderr, "keel: dumped %s layer %u pos %u to %s\n", name, layer, pos, path.c_str());
        }
        std::fclose(f);
    });
}

int write_f32_binary_file(const char* path, const float* values, u64 count) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "keel: failed to open %s for writing: %s\n", path, std::strerror(errno));
        return 0;
    }
    const bool written = std::fwrite(values, sizeof(float), count, f) == count;
    // Buffered data may reach the disk only at close, so a failed close counts as a failed write.
    // The file is closed even after a short write.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "keel: failed to write %s\n", path);
        return 0;
    }
    return 1;
}

// Clears the read flag along with the filters. Prefix pointers handed out earlier are no longer
// valid after this.
void keel_gpu_graph_debug_reset_for_testing() { dump_filter = DumpFilter{}; }
