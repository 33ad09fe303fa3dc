// Process entry of the server: copies the arguments, runs the entry and
// turns its result into the exit status.
#include <string>
#include <vector>

#include "base/logger.h"
#include "entry/main.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto result = entry::main(args);
    if (!result) {
        // The detail names what failed (the file, the value): "error: FileNotFound: /m/config.json".
        base::logging::err("error: {}", result.error().text());
        return 1;
    }
    return *result;
}
