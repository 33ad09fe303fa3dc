/*
 * Records, replays and counts the expert ids chosen by routed MoE layers, each under its own path
 * switch. The first call with a switch set opens or loads its file and latches a tried flag, so
 * setup happens once per process. The trace is a headerless run of six-id records that replay
 * hands back in order. The hotlist adds up hits per layer and expert, optionally on top of an
 * existing file, and is written by an exit handler. All state sits in unlocked process-wide
 * globals, so calls must not overlap.
 */
#include "keel/gpu/keel_gpu_selected_experts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/keel_conventions.h"

namespace {

constexpr std::uint32_t ids_per_record = 6;
// 24 bytes: six int32 ids, the unit in which the trace is written, validated and replayed.
constexpr std::uint64_t record_bytes = ids_per_record * 4;

// A path switch's file, or null when unset or empty.
const char* set_path(const std::optional<std::string>& value) { return value && !value->empty() ? value->c_str() : nullptr; }

// The stream uses buffer as its own storage, so the vector must not be resized or freed while file
// is open.
struct Recorder {
    bool tried = false;
    std::string path;  // the file opened, for the exit line
    std::FILE* file = nullptr;
    std::vector<char> buffer;
    std::uint64_t records = 0;
};

// Position counts records, not ids, and moves only after a successful copy. A failed load leaves
// entries at 0.
struct Replay {
    bool tried = false;
    std::vector<std::int32_t> ids;
    std::uint64_t entries = 0;
    std::uint64_t position = 0;
};

// Ready stays false when merging fails, so the exit writer is not registered and the existing file
// is not replaced by partial counts.
struct Hotlist {
    bool tried = false;
    bool ready = false;  // the exit writer is registered
    std::string path;    // the file the exit writer replaces
    std::uint64_t hits[keel_hotlist_layers][keel_hotlist_experts] = {};
    std::uint64_t layer_records = 0;
    std::uint64_t selections = 0;
};

// These globals are constructed before any exit handler is registered at run time, so the handlers
// run before their destructors and can still use them.
Recorder recorder;
Replay replay;
Hotlist hotlist;

void trace_record_close() {
    if (recorder.file == nullptr) return;
    std::fclose(recorder.file);
    recorder.file = nullptr;
    std::fprintf(stderr, "keel: recorded %llu routed-MoE selected-id entries to %s\n", static_cast<unsigned long long>(recorder.records),
                 recorder.path.c_str());
}

bool open_recorder(const char* path) {
    recorder.path = path;
    // Truncates an earlier trace at the same path.
    recorder.file = std::fopen(path, "wb");
    if (recorder.file == nullptr) {
        std::fprintf(stderr, "keel: failed to open selected-id record file %s\n", path);
        return false;
    }
    recorder.buffer.resize(1048576);
    // setvbuf has to come before any other operation on the stream, and the 1 MiB buffer must
    // already have its final size.
    std::setvbuf(recorder.file, recorder.buffer.data(), _IOFBF, recorder.buffer.size());
    std::atexit(trace_record_close);
    return true;
}

// Reads the whole trace; false after the failure's line.
bool load_replay(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "keel: failed to open selected-id replay file %s\n", path);
        return false;
    }
    // Each format passed in must hold exactly one %s, for the path. The size error below needs a
    // second argument and so prints and closes by itself.
    auto fail = [&](const char* line) {
        std::fprintf(stderr, line, path);
        std::fclose(f);
        return false;
    };
    if (std::fseek(f, 0, SEEK_END) != 0) return fail("keel: failed to seek selected-id replay file %s\n");
    const long size = std::ftell(f);
    if (size < 0) return fail("keel: failed to size selected-id replay file %s\n");
    if (std::fseek(f, 0, SEEK_SET) != 0) return fail("keel: failed to rewind selected-id replay file %s\n");
    const auto bytes = static_cast<std::uint64_t>(size);
    // An empty file is refused as well as a partial record: 48 bytes give two entries, 50 bytes
    // fail.
    if (bytes == 0 || bytes % record_bytes != 0) {
        std::fprintf(stderr, "keel: selected-id replay file %s has invalid size %llu\n", path, static_cast<unsigned long long>(bytes));
        std::fclose(f);
        return false;
    }
    replay.ids.resize(bytes / 4);
    if (std::fread(replay.ids.data(), 1, bytes, f) != bytes) {
        replay.ids.clear();
        return fail("keel: failed to read selected-id replay file %s\n");
    }
    std::fclose(f);
    replay.entries = bytes / record_bytes;
    std::fprintf(stderr, "keel: loaded %llu routed-MoE selected-id entries from %s\n", static_cast<unsigned long long>(replay.entries), path);
    return true;
}

// The merge totals a file gives.
struct MergeTotals {
    // The two flags tell a header that states 0 apart from a header that is absent, which changes
    // the fallback in merge_existing.
    std::uint64_t entries = 0, hits = 0;
    std::uint64_t layer_records = 0, selections = 0;
    bool have_layer_records = false, have_selections = false;
};

// One line of a merge file (without its newline); false when it is no
// comment, blank or "layer expert hits ...".
bool merge_line(const char* line, MergeTotals& totals) {
    const char* at = line;
    while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\v' || *at == '\f') ++at;
    if (*at == '\0' || *at == '\r') return true;
    if (*at == '#') {
        unsigned long long v = 0;
        // Other comments, such as the title and column lines that write_hotlist emits, match
        // neither pattern and are ignored.
        if (std::sscanf(at, "# layer_records %llu", &v) == 1) {
            totals.layer_records = v;
            totals.have_layer_records = true;
        } else if (std::sscanf(at, "# selections %llu", &v) == 1) {
            totals.selections = v;
            totals.have_selections = true;
        }
        return true;
    }
    std::uint64_t layer = 0, expert = 0, hits = 0;
    // A number that is missing or too large makes the line invalid. Text after the third number is
    // not read, so the weight column has no effect.
    if (!keel_hotlist_parse_number(at, UINT32_MAX, layer) || !keel_hotlist_parse_number(at, UINT32_MAX, expert) ||
        !keel_hotlist_parse_number(at, UINT64_MAX, hits)) {
        return false;
    }
    // Well-formed pairs outside the table, and zero hits, are dropped without an error. Repeated
    // pairs add up, and entries counts each such line.
    if (layer < keel_hotlist_layers && expert < keel_hotlist_experts && hits > 0) {
        std::uint64_t& counter = hotlist.hits[layer][expert];
        counter = keel_sat_add(counter, hits);
        totals.hits = keel_sat_add(totals.hits, hits);
        ++totals.entries;
    }
    return true;
}

// Adds the counts of the hotlist at `path` (none when it does not exist).
// Lines are read whole, however long.
bool merge_existing(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        std::fprintf(stderr, "keel: failed to open selected hotlist merge file %s\n", path);
        return false;
    }
    MergeTotals totals;
    // Returning false stops the reader with 0, its message already printed here; a read error
    // gives -1 and gets its message after the loop.
    const int read = keel_hotlist_read_lines(f, [&](const char* line, std::uint64_t number) {
        if (merge_line(line, totals)) return true;
        std::fprintf(stderr, "keel: invalid selected hotlist merge line %llu in %s\n", static_cast<unsigned long long>(number), path);
        return false;
    });
    if (read < 0) std::fprintf(stderr, "keel: failed to read selected hotlist merge file %s\n", path);
    std::fclose(f);
    if (read != 1) return false;
    // Without the header lines the totals are estimated from the hits kept, assuming six ids per
    // record: 600 hits give 100 layer records and 600 selections.
    hotlist.layer_records = totals.have_layer_records ? totals.layer_records : totals.hits / ids_per_record;
    hotlist.selections = totals.have_selections ? totals.selections : totals.hits;
    std::fprintf(stderr, "keel: merged selected-id hotlist %s (%llu entries, %llu hits)\n", path, static_cast<unsigned long long>(totals.entries),
                 static_cast<unsigned long long>(totals.hits));
    return true;
}

// After the first failed print the rest are skipped. Buffered data can still fail later, so the
// caller must check fclose too.
bool write_hotlist(std::FILE* f, const std::vector<keel_gpu_moe_selected_hotlist_entry>& entries) {
    bool ok = std::fprintf(f, "# keel selected-id hotlist v1\n# layer_records %llu\n# selections %llu\n# columns: layer expert hits weight\n",
                           static_cast<unsigned long long>(hotlist.layer_records), static_cast<unsigned long long>(hotlist.selections)) > 0;
    for (const keel_gpu_moe_selected_hotlist_entry& e : entries) {
        ok = ok && std::fprintf(f, "%u %u %llu 0\n", e.layer, e.expert, static_cast<unsigned long long>(e.hits)) > 0;
    }
    return ok;
}

// Writes the counts to a temporary file beside the hotlist and renames it
// over the path, so a failed write leaves the old (merged-from) file whole.
void hotlist_close() {
    if (!hotlist.ready) return;
    const char* path = hotlist.path.c_str();
    std::vector<keel_gpu_moe_selected_hotlist_entry> entries;
    for (std::uint32_t layer = 0; layer < keel_hotlist_layers; ++layer) {
        for (std::uint32_t expert = 0; expert < keel_hotlist_experts; ++expert) {
            // Zero counters are left out, so the file lists only pairs that were hit.
            if (hotlist.hits[layer][expert] != 0) entries.push_back({layer, expert, hotlist.hits[layer][expert]});
        }
    }
    std::qsort(entries.data(), entries.size(), sizeof entries[0], keel_gpu_moe_selected_hotlist_cmp);
    // The temporary name shares the target's directory, which keeps the rename on one filesystem.
    // mkstemp fills in the X characters in place and creates the file for its owner only, hence
    // the wider mode set before writing.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (f == nullptr) {
        // The descriptor needs closing by hand only when fdopen failed; otherwise the stream owns
        // it and fclose closes it.
        if (fd >= 0) ::close(fd);
        if (fd >= 0) ::unlink(temporary.c_str());
        std::fprintf(stderr, "keel: failed to open selected hotlist file %s\n", path);
        return;
    }
    ::fchmod(fd, 0644);
    const bool written = write_hotlist(f, entries);
    // fclose stands first in the condition so that the stream is closed even when writing has
    // already failed.
    if (std::fclose(f) != 0 || !written) {
        ::unlink(temporary.c_str());
        std::fprintf(stderr, "keel: failed to close selected hotlist file %s\n", path);
        return;
    }
    if (std::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        std::fprintf(stderr, "keel: failed to replace selected hotlist file %s\n", path);
        return;
    }
    std::fprintf(stderr, "keel: wrote selected-id hotlist to %s (%llu layer records, %llu selections)\n", path,
                 static_cast<unsigned long long>(hotlist.layer_records), static_cast<unsigned long long>(hotlist.selections));
}

}  // namespace

// Returns 1 when recording is off or the record was written, 0 on failure. The count is checked
// before the file is opened, so a wrong count creates no file.
int keel_gpu_moe_selected_trace_record(const std::int32_t* ids, std::uint32_t count) {
    const char* path = set_path(base::switches().keel_moe_record_selected_ids);
    if (path == nullptr) return 1;
    if (count != ids_per_record) {
        std::fputs("keel: selected-id recording expects exactly 6 selected experts\n", stderr);
        return 0;
    }
    if (!recorder.tried) {
        recorder.tried = true;
        if (!open_recorder(path)) return 0;
    }
    // An earlier failed open ends here, without a second attempt or message.
    if (recorder.file == nullptr) return 0;
    if (std::fwrite(ids, 1, record_bytes, recorder.file) != record_bytes) {
        std::fprintf(stderr, "keel: failed to write selected-id record file %s\n", path);
        return 0;
    }
    // Flushing every record hands it to the system at once, so a crash of the process does not
    // lose earlier records. Only flushed records are counted.
    if (std::fflush(recorder.file) != 0) {
        std::fprintf(stderr, "keel: failed to flush selected-id record file %s\n", path);
        return 0;
    }
    ++recorder.records;
    return 1;
}

// Returns 0 when replay is off, 1 when out was filled and -1 on error, so callers must tell 0 from
// -1.
int keel_gpu_moe_selected_trace_replay(std::int32_t* out, std::uint32_t count) {
    const char* path = set_path(base::switches().keel_moe_replay_selected_ids);
    if (path == nullptr) return 0;
    if (count != ids_per_record) {
        std::fputs("keel: selected-id replay expects exactly 6 selected experts\n", stderr);
        return -1;
    }
    if (!replay.tried) {
        replay.tried = true;
        if (!load_replay(path)) return -1;
    }
    // Also catches calls after a failed load, where position and entries are both 0. The trace
    // does not wrap around.
    if (replay.position >= replay.entries) {
        std::fprintf(stderr, "keel: selected-id replay exhausted after %llu entries\n", static_cast<unsigned long long>(replay.position));
        return -1;
    }
    // Position 2 starts at id 12 and copies ids 12 to 17.
    std::memcpy(out, replay.ids.data() + replay.position * ids_per_record, record_bytes);
    ++replay.position;
    return 1;
}

// Accepts one to eight ids, not just six. Returns 0 for a bad count or a failed first merge,
// otherwise 1.
int keel_gpu_moe_selected_hotlist_record(std::uint32_t layer, const std::int32_t* ids, std::uint32_t count, std::uint32_t n_expert) {
    const base::Switches& s = base::switches();
    const char* path = set_path(s.keel_moe_record_selected_hotlist);
    if (path == nullptr) return 1;
    if (count < 1 || count > 8) return 0;
    if (!hotlist.tried) {
        hotlist.tried = true;
        // The fresh switch overrides merge, so counting then starts from zero.
        const bool merge = s.keel_moe_hotlist_merge && !s.keel_moe_hotlist_fresh;
        if (merge && !merge_existing(path)) return 0;
        hotlist.path = path;
        hotlist.ready = true;
        std::atexit(hotlist_close);
    }
    // Layers beyond the table are ignored, yet count as success.
    if (layer >= keel_hotlist_layers) return 1;
    ++hotlist.layer_records;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t id = ids[i];
        // The sign test comes before the casts. Ids outside the model or the table are skipped
        // singly, though the layer record has already been counted.
        if (id < 0 || static_cast<std::uint32_t>(id) >= n_expert || static_cast<std::uint32_t>(id) >= keel_hotlist_experts) continue;
        ++hotlist.hits[layer][id];
        ++hotlist.selections;
    }
    return 1;
}

// Most hits first, then lower layer, then lower expert, so equal counts still give a fixed file
// order. Comparing instead of subtracting avoids squeezing a 64-bit difference into an int.
int keel_gpu_moe_selected_hotlist_cmp(const void* a, const void* b) {
    const auto& x = *static_cast<const keel_gpu_moe_selected_hotlist_entry*>(a);
    const auto& y = *static_cast<const keel_gpu_moe_selected_hotlist_entry*>(b);
    if (x.hits != y.hits) return x.hits > y.hits ? -1 : 1;
    if (x.layer != y.layer) return x.layer < y.layer ? -1 : 1;
    if (x.expert != y.expert) return x.expert < y.expert ? -1 : 1;
    return 0;
}

// Returns 1 at end of file, 0 when the callback stops it and -1 on a read error. Numbers start at
// 1, the text is valid only during the callback, and the caller still owns f.
int keel_hotlist_read_lines(std::FILE* f, const std::function<bool(const char* text, std::uint64_t number)>& line) {
    char* text = nullptr;
    std::size_t room = 0;
    std::uint64_t number = 0;
    int result = 1;
    errno = 0;
    for (ssize_t n; (n = ::getline(&text, &room, f)) >= 0;) {
        if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
        if (!line(text, ++number)) {
            result = 0;
            break;
        }
    }
    // getline returns -1 for both end of file and failure; ferror separates them.
    if (result == 1 && std::ferror(f)) result = -1;
    // getline allocates and grows this one buffer across lines, so it is freed once, on either way
    // out of the loop.
    std::free(text);
    return result;
}

bool keel_hotlist_parse_number(const char*& at, std::uint64_t max, std::uint64_t& value) {
    while (*at == ' ' || *at == '\t') ++at;
    // Requiring a digit keeps out signs: strtoull would accept "-1" and wrap it to a huge value.
    if (*at < '0' || *at > '9') return false;
    // strtoull sets errno only on failure, so it is cleared first. On overflow it returns the
    // largest value, which would pass the test against max when max is UINT64_MAX.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(at, &end, 10);
    if (errno == ERANGE || v > max) return false;
    value = v;
    // Parsing resumes at the first character after the digits: "12 7" yields 12 and leaves " 7".
    // On failure value is untouched.
    at = end;
    return true;
}
