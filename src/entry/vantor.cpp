// Process entry of the server: sets up the heap, copies the arguments, runs
// the entry and turns its result into the exit status.
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/logger.h"
#include "entry/main.h"

int main(int argc, char** argv) {
    base::heap::returnEmptiedPagesAtOnce();
    std::vector<std::string> args(argv, argv + argc);
    auto result = entry::main(args);
    if (!result) {
        base::logging::err("error: {}", result.error().name);
        return 1;
    }
    return *result;
}
