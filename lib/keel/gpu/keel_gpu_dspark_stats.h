#pragma once
// The DSpark statistics of a session: counters and times of its draft
// preparations and speculative steps, filled while KEEL_DSPARK_STATS is on
// (set, non-empty and not exactly "0") and printed as one line when the
// session is released.
#include <cstddef>
#include <cstdint>

constexpr std::uint32_t KEEL_DSPARK_HIST = 17;  // lengths 0 .. 16

struct keel_dspark_stats {
    // Steps and their outcomes.
    std::uint64_t cycles, first_tokens, proposed, accepted_draft, full, partial, miss_first;
    std::uint64_t no_draft, no_room, invalid, tail_skips, verifier_unavailable, errors;
    // Preparation times (ms): the total and its phases.
    double propose, prop_stage0, prop_setup, prop_cache, prop_chain, prop_hidden, prop_conf0, prop_logits, prop_markov, prop_confidence;
    // Step times (ms).
    double snapshot, verify, verify_upload, verify_layer, verify_head, verify_read;
    std::uint64_t verify_fused_head;
    double replay, spec_total, target, saved;
    // Draft lengths that passed the token check, and tokens committed a step.
    std::uint64_t draft_len_hist[KEEL_DSPARK_HIST];
    std::uint64_t accepted_len_hist[KEEL_DSPARK_HIST];
};

// KEEL_DSPARK_STATS, read at every call.
bool keel_dspark_stats_enabled();

// Counts one entry of a histogram at min(length, 16).
void keel_dspark_stats_hist(std::uint64_t* hist, std::uint64_t length);

// The release line "keel: DSpark stats cycles=... draft_len_hist=...
// accepted_len_hist=...\n" into `text` (cut to `size`), with the
// preparation's scheduler skips (counted also while statistics are off).
// False, with nothing written, when neither a step nor a preparation time
// was counted.
bool keel_dspark_stats_format(const keel_dspark_stats* stats, std::uint64_t scheduler_skips, char* text, std::size_t size);
