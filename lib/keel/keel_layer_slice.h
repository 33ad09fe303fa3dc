#pragma once
// Layer slices: a span of tokens evaluated through a contiguous range of a
// session's main layers, from token embeddings or hidden rows to hidden rows
// or the logits of the last token. A slice session keeps the ordinary
// session timeline (held tokens and `valid`): the first span starts at 0,
// every later one at the held count. Hidden rows are f32, one row per token
// of keel_engine_hidden_f32_values() values. Spans run on a GPU session's
// graph (keel_gpu_graph_slice.h; the whole model goes through the ordinary
// decode and prefill there); a CPU session has no layer-slice path, and a
// span there that passes every check fails with "layer slices require the
// graph backend". The output head from hidden rows runs on either.
#include <cstddef>
#include <cstdint>

#include "keel/keel_session.h"

// Every call below returns 0, or 1 with one line in error (nothing written
// for an error size of 0).

// Whether a span of n_tokens at pos may run now; changes nothing.
int keel_session_slice_check_timeline(const keel_session* session, const std::uint32_t* tokens,
                                      std::uint32_t n_tokens, std::uint32_t pos, char* error, std::size_t error_size);
// Appends the span to the held tokens and marks the session holding.
void keel_session_slice_commit_timeline(keel_session* session, const std::uint32_t* tokens, std::uint32_t n_tokens);
// Drops the held tokens past `length` (no more than are held): the next span
// starts there and writes the rows of its positions again before any span
// reads them.
void keel_session_slice_truncate_timeline(keel_session* session, std::uint32_t length);
// Empties the timeline and the caches so that the next span starts at 0.
int keel_session_layer_slice_reset(keel_session* session, char* error, std::size_t error_size);
// tokens[0 .. n_tokens) at pos .. through layers layer_first..layer_last:
// hidden_in holds the rows entering layer_first (required past layer 0),
// hidden_out receives the rows leaving layer_last, logits_out the last
// token's logits when want_logits (the range must end at the last layer).
int keel_session_eval_layer_slice(keel_session* session, const std::uint32_t* tokens, std::uint32_t n_tokens,
                                  std::uint32_t pos, std::uint32_t layer_first, std::uint32_t layer_last,
                                  const float* hidden_in, float* hidden_out, std::uint8_t want_logits,
                                  float* logits_out, char* error, std::size_t error_size);
// The logits of the last of n_rows hidden rows; the timeline is not touched.
int keel_session_eval_output_head_from_hc(keel_session* session, const float* rows, std::uint32_t n_rows,
                                          float* logits_out, char* error, std::size_t error_size);
