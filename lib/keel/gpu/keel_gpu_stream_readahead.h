#pragma once
// Read-ahead advice for expert loads, given on a thread of its own. On
// Linux posix_fadvise WILLNEED does the read-ahead on the thread that calls
// it, so a caller that advised an expert's ranges itself would wait for the
// file system before it could prepare the storage and hand the reads over.
// Instead the caller queues a load's ranges and goes on; the adviser thread,
// made on first use, takes everything queued and advises it in file order,
// ranges of one descriptor that touch as one call (a run of neighbouring
// experts is one advice, not pieces cutting into the run's read), each on a
// duplicate of the caller's descriptor (closing the model file leaves queued
// advice harmless). Queued advice beyond 64 ranges drops the oldest.
#include <cstddef>
#include <cstdint>

struct keel_gpu_stream_readahead_range {
    std::uint64_t offset, length;
};

// Queues advice for `count` ranges of `fd`; given on the caller when no
// adviser thread can be made.
void keel_gpu_stream_readahead_queue(int fd, const keel_gpu_stream_readahead_range* ranges, std::size_t count);
// Drops the queued advice and joins the adviser thread (backend cleanup); a
// later range makes it again.
void keel_gpu_stream_readahead_stop();

