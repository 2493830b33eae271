// The wctp program: drives a WctpControl from the shell.
#include <openssl/crypto.h>

#include <iostream>

#include "CommandLine.h"
#include "ExitStatus.h"

int main(int argc, char** argv) {
  using namespace wctp::cli;
  // The process's memory goes with it at exit, so OpenSSL is told not to free its tables one by
  // one then: that took a quarter of a millisecond of every run.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto parsed = parseCommandLine(args, std::cout, std::cerr);
    if (const auto* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
    return run(std::get<Invocation>(parsed));
  } catch (const UsageError& e) {
    status(e.what());
    hint("wctp --help lists the commands, wctp COMMAND --help their options");
    return exitstatus::Usage;
  } catch (const SettingsError& e) {
    status(e.what());
    return exitstatus::SettingsOrFile;
  } catch (const std::exception& e) {
    status(e.what());
    return exitstatus::Refused;
  }
}
