#pragma once
// A decode step by node kind, for benches that profile one: the time spent
// inside the runtime's nodes a step (the rest of the step is building the
// graph, evaluating it and the host's own work), then the kinds holding the
// most of it, per step.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mx/node_times.h"

namespace benchsupport {

// The rows with every kind that starts with `prefix` (an operation whose
// inputs' shapes change from step to step) added into one, named by the
// prefix; the rows most time first again.
inline std::vector<mx::NodeTime> foldKinds(const std::vector<mx::NodeTime>& rows, const std::string& prefix) {
    std::vector<mx::NodeTime> out;
    mx::NodeTime folded{prefix + "(inputs of every shape)"};
    for (const mx::NodeTime& r : rows) {
        if (r.kind.rfind(prefix, 0) != 0) {
            out.push_back(r);
            continue;
        }
        folded.nodes += r.nodes;
        folded.jobs += r.jobs;
        folded.seconds += r.seconds;
    }
    if (folded.nodes > 0) out.push_back(folded);
    std::sort(out.begin(), out.end(), [](const mx::NodeTime& a, const mx::NodeTime& b) { return a.seconds > b.seconds; });
    return out;
}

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
