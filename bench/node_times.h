#pragma once
// A decode step by node kind, for benches that profile one: the time spent
// inside the runtime's nodes a step (the rest of the step is building the
// graph, evaluating it and the host's own work), then the kinds holding the
// most of it, per step.
#include <cstdio>
#include <vector>

#include "mx/node_times.h"

namespace benchsupport {

inline void printNodeTimes(const std::vector<mx::NodeTime>& rows, int steps, double step_seconds) {
    double inside = 0;
    for (const mx::NodeTime& r : rows) inside += r.seconds;
    std::printf("decode step by node kind: %.3f ms a step inside nodes, of a median step of %.3f ms; the kinds "
                "holding the most time:\n",
                inside * 1e3 / steps, step_seconds * 1e3);
    std::printf("  %9s %9s %9s %9s  kind\n", "ms/step", "us/node", "nodes", "jobs");
    for (std::size_t i = 0; i < rows.size() && i < 40; ++i) {
        const mx::NodeTime& r = rows[i];
        std::printf("  %9.3f %9.1f %9.1f %9.1f  %s\n", r.seconds * 1e3 / steps, r.seconds * 1e6 / r.nodes,
                    static_cast<double>(r.nodes) / steps, static_cast<double>(r.jobs) / steps, r.kind.c_str());
    }
}

}  // namespace benchsupport
