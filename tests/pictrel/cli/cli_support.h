#pragma once
// Running the image program in this process (output captured) or as the real
// binary.
#include <string>
#include <vector>

#include "cli/pictrel.h"
#include "fixtures/child_process.h"
#include "fixtures/output_capture.h"

namespace pictrel_test {

inline const std::string kPictrelBinary = VANTOR_BINARY_DIR "/pictrel/cli/pictrel";

// runPictrel over "pictrel" + args.
inline fixtures::ProcessOutcome runInProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pictrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    fixtures::OutputCapture out(1);
    fixtures::OutputCapture err(2);
    fixtures::ProcessOutcome outcome;
    outcome.status = pictrel::runPictrel(argv);
    outcome.err = err.finish();
    outcome.out = out.finish();
    return outcome;
}

}  // namespace pictrel_test
