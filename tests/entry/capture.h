#pragma once
// Captures what this process writes to standard error (file descriptor 2)
// while the object lives.
#include "fixtures/output_capture.h"

namespace entry_test {

class StderrCapture : public fixtures::OutputCapture {
public:
    StderrCapture() : OutputCapture(2) {}
};

}  // namespace entry_test
