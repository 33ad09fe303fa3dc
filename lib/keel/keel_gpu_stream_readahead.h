#pragma once
// Read-ahead advice for expert loads, given on a thread of its own. On
// Linux posix_fadvise WILLNEED does the read-ahead on the thread that calls
// it, so a caller that advised an expert's ranges itself would wait for the
// file system before it could prepare the storage and hand the reads over.
// Instead the caller queues each range and goes on; the adviser thread, made
// on first use, advises the ranges in the order they came, each on a
// duplicate of the caller's descriptor (closing the model file leaves queued
// advice harmless). Queued advice beyond 64 ranges drops the oldest.
#include <cstdint>

// Queues advice for `length` bytes of `fd` from `offset`; given on the
// caller when no adviser thread can be made.
void keel_gpu_stream_readahead_queue(int fd, std::uint64_t offset, std::uint64_t length);
// Drops the queued advice and joins the adviser thread (backend cleanup); a
// later range makes it again.
void keel_gpu_stream_readahead_stop();

