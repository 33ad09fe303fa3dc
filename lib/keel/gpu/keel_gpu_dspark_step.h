#pragma once
// The DSpark speculative step of a DeepSeek-V4 GPU session: after the
// caller committed its greedy token (whose decode prepared the pending
// DSpark draft), the draft's first token is checked against the target's
// own choice from the held logits; the draft is verified in one batched
// target pass after a frontier snapshot; the longest verified prefix is
// committed, by keeping the verifier's state when the whole draft holds or
// by restoring the frontier and replaying the verified tokens otherwise.
// Every outcome is noted to the DSpark scheduler; the pending draft is
// cleared in every path.
#include <cstddef>
#include <cstdint>

struct keel_session;

// The number of tokens in `out` after the step, the caller's token first
// (out[0], not written here), so at least 1; the step writes out[1 ..],
// stopping after `eos`. At most max_tokens - 1, out_cap - 1 and the
// context's room draft tokens are verified. -1 after "DSpark verifier
// rollback failed" or "<backend> decode failed" in `error`, the session's
// valid flag cleared. With KEEL_DSPARK_SPEC_LOG every step is logged.
std::int32_t keel_session_eval_dspark_speculative_argmax(keel_session* session, std::int32_t max_tokens, std::int32_t eos,
                                                         std::int32_t* out, std::int32_t out_cap, char* error, std::size_t error_size);
