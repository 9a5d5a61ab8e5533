/*
 * Passes all arguments, program name included, to run() and returns its exit code.
 */
#include <string>
#include <vector>

#include "lib/entry.h"

int main(int argc, char** argv) { return qm::lib::run(std::vector<std::string>(argv, argv + argc)); }
