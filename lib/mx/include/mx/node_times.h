#pragma once
// Where the time of evaluations goes, for benches: while node times are on,
// every node the runtime computes (in an eval or a compiled replay) adds its
// wall time, and the worker-pool jobs its kernel posted, to the row of its
// kind: the operation's name with its inputs' dtypes and shapes.
//
//   mx::start_node_times();
//   ... steps ...
//   for (const mx::NodeTime& t : mx::stop_node_times()) ...
#include <cstdint>
#include <string>
#include <vector>

namespace mx {

struct NodeTime {
    std::string kind;  // e.g. "matmul float32[1,2048] float32[2048,768]"
    std::uint64_t nodes = 0;
    std::uint64_t jobs = 0;  // jobs handed to the worker pool (a kernel run inline posts none)
    double seconds = 0;
};

// Clears the rows and starts adding to them.
void start_node_times();
// Stops adding; the rows, most time first.
std::vector<NodeTime> stop_node_times();

// Jobs handed to the worker pool since the process started.
std::uint64_t pool_job_count();

}  // namespace mx
