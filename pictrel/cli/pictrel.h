#pragma once
// The root command `pictrel`: parses the arguments, runs the chosen
// subcommand and turns its outcome into the exit status (0 success, 64 usage
// or validation error, 1 failure).
#include <string>
#include <vector>

namespace pictrel {

inline constexpr int kUsageErrorStatus = 64;

// `args` includes the program name.
int runPictrel(const std::vector<std::string>& args);

}  // namespace pictrel
