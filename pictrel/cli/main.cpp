// Process entry of the image program: runs the root command over the
// arguments and exits with its status.
#include <string>
#include <vector>

#include "cli/pictrel.h"

int main(int argc, char** argv) { return pictrel::runPictrel(std::vector<std::string>(argv, argv + argc)); }
