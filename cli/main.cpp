// The wctp program: drives a WctpControl from the shell.
#include <iostream>

#include "CommandLine.h"

int main(int argc, char** argv) {
  using namespace wctp::cli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto parsed = parseCommandLine(args, std::cout, std::cerr);
    if (const auto* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
    return run(std::get<Invocation>(parsed));
  } catch (const UsageError& e) {
    std::cerr << "wctp: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "wctp: " << e.what() << std::endl;
    return 1;
  }
}
