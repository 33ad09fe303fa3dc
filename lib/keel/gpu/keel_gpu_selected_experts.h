#pragma once
// Diagnostic files around the routed-expert operations, each switched on by
// a variable naming its file:
// - KEEL_MOE_RECORD_SELECTED_IDS: each call appends its 6 selected ids to a
//   trace of 24-byte records (six little-endian i32, no header, flushed per
//   record); the n-th record belongs to the n-th call of the run.
// - KEEL_MOE_REPLAY_SELECTED_IDS: the calls take their ids from such a trace,
//   in call order.
// - KEEL_MOE_RECORD_SELECTED_HOTLIST: (layer, expert) selections are counted
//   and written at exit as a text hotlist sorted by hits, optionally merged
//   first with the file already there (..._HOTLIST_MERGE unless
//   ..._HOTLIST_FRESH).
// The variables are read at every call; the file work happens once, at the
// first call that finds its variable set. The exit writers run from atexit.
#include <cstdint>
#include <cstdio>
#include <functional>

inline constexpr std::uint32_t keel_hotlist_layers = 80;
inline constexpr std::uint32_t keel_hotlist_experts = 384;

// 1 recorded (or recording off), 0 after the failure's line.
int keel_gpu_moe_selected_trace_record(const std::int32_t* ids, std::uint32_t count);
// 1 with the next record's 6 ids in `out`, 0 when replay is off, -1 after
// the failure's line (a bad file, or the trace is used up).
int keel_gpu_moe_selected_trace_replay(std::int32_t* out, std::uint32_t count);
// 1 counted, ignored (layer 80 or above) or off; 0 for a count outside
// 1..8 or a failed merge. Ids outside 0..min(n_expert, 384)-1 are skipped;
// the call still counts as a layer record.
int keel_gpu_moe_selected_hotlist_record(std::uint32_t layer, const std::int32_t* ids, std::uint32_t count, std::uint32_t n_expert);

struct keel_gpu_moe_selected_hotlist_entry {
    std::uint32_t layer;
    std::uint32_t expert;
    std::uint64_t hits;
};
// Hits descending, then layer, then expert ascending.
int keel_gpu_moe_selected_hotlist_cmp(const void* a, const void* b);

// The hotlist files' line reader: calls `line` with each line of `f`
// (without its newline) and its number from 1, however long the line is,
// until it returns false. 1 at the end of the file, 0 when `line` stopped
// the reading, -1 on a read error (errno says which).
int keel_hotlist_read_lines(std::FILE* f, const std::function<bool(const char* text, std::uint64_t number)>& line);
// An unsigned decimal after optional blanks at `at`, which moves past it;
// false when there is none or it does not fit `max`.
bool keel_hotlist_parse_number(const char*& at, std::uint64_t max, std::uint64_t& value);
