#pragma once
// What every subcommand of the image program is: a record whose fields are
// its options, which it declares to the parser, and a run that ends in
// success or one of three failures.
#include <expected>
#include <string>
#include <variant>

#include "base/error.h"

namespace CLI {
class App;
}

namespace command {

// Bad option values and missing input files: shown with the usage, status 64.
struct ValidationError {
    std::string message;
};

// The command has printed its own explanation; the process exits with this
// status and no further text.
struct ExitRequest {
    int status = 1;
};

// Any other error: "Error: " and its readable description, status 1.
using Failure = std::variant<ValidationError, ExitRequest, base::Error>;
template <class T>
using Expected = std::expected<T, Failure>;
using Outcome = Expected<void>;

class Command {
public:
    virtual ~Command() = default;
    // Binds the options to the fields.
    virtual void declare(CLI::App& app) = 0;
    virtual Outcome run() = 0;
};

// The description users see: the detail, or the error's name without one.
inline std::string readableDescription(const base::Error& error) {
    return error.detail.empty() ? error.name : error.detail;
}

}  // namespace command
