#pragma once
// The DSpark draft for the next speculative step, prepared right after the
// target decoded a token of a DeepSeek-V4 GPU session: up to B proposed
// tokens for the positions after it, and the confidence score of the first.
//
// In order: the target-hidden capture must be current; the seed and the
// draft block are built (keel_gpu_dspark_stages.h); the draft-cache window
// is seeded from a batch capture that ends right before the decoded
// position, or else cut back to end there, or emptied; the stage chain,
// the draft head, the confidence of the first row (an unconfident draft
// costs no vocabulary product), the base logits, and the proposal loop with
// the Markov head (keel_dspark_markov.h) and the confidence head. Anything
// not ready ends the preparation without a draft; the stage caches only
// ever receive rows past the committed window, so nothing is left broken.
//
// The scheduler's pause (a skip counter above 0) skips the draft and only
// extends the stage caches by the decoded position. KEEL_DSPARK_PROBE runs
// the diagnostic path and prints one "keel: DSpark proposer pending ..."
// line naming the state of every phase.
#include <cstdint>

struct keel_session;
struct keel_engine;

constexpr std::uint32_t KEEL_DSPARK_MAX_DRAFT = 16;

// A session's DSpark draft, scheduler counters and host scratch.
struct keel_dspark_draft {
    std::int32_t tokens[KEEL_DSPARK_MAX_DRAFT];  // proposal j: the draft for position pos + 1 + j
    std::uint32_t length;                        // 0 .. 16
    std::uint8_t valid;                          // length != 0
    float confidence0;                           // the raw confidence score of proposal 0
    std::uint8_t confidence0_valid;              // computed by the last preparation
    // The confidence scores of the rows the last preparation evaluated.
    float scores[KEEL_DSPARK_MAX_DRAFT];
    std::uint32_t scored;
    double preparation_ms;  // the last preparation's time, kept while the scheduler is on
    double last_decode_ms;  // the last target decode's time, kept while the scheduler is on
    // The scheduler's pause: preparations left to skip, and whether the last one skipped.
    std::uint32_t skip_count;
    std::uint8_t scheduler_skip;
    std::uint64_t scheduler_skips;  // statistics: every skip
    // Host scratch: one logits row, one vocabulary bias, and a row of
    // n_embd + r floats for the confidence head's input.
    float* row_logits;
    float* vocab_scratch;
    float* hidden;
    std::uint32_t hidden_count;
};

// The scratch of a session of `engine` (a DSpark engine with the runtime
// on; nothing otherwise). Allocation failure ends the process.
void keel_dspark_draft_init(keel_dspark_draft* draft, const keel_engine* engine);
void keel_dspark_draft_free(keel_dspark_draft* draft);

// Prepares the draft after `token` was decoded at `pos` (the token count
// minus 1); always leaves the session usable.
void keel_session_prepare_dspark_draft(keel_session* session, std::int32_t token, std::uint32_t pos);
