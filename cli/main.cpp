// The wctp program: drives a WctpControl from the shell.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "CommandLine.h"
#include "ExitStatus.h"

namespace {

int runCommandLine(const std::vector<std::string>& args) {
  using namespace wctp::cli;
  try {
    const auto parsed = parseCommandLine(args, std::cout, std::cerr);
    if (const auto* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
    return run(std::get<Invocation>(parsed));
  } catch (const UsageError& e) {
    status(e.what(), Priority::Error);
    hint("wctp --help lists the commands, wctp COMMAND --help their options");
    return exitstatus::Usage;
  } catch (const SettingsError& e) {
    status(e.what(), Priority::Error);
    return exitstatus::SettingsOrFile;
  } catch (const std::exception& e) {
    status(e.what(), Priority::Error);
    return exitstatus::Refused;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool LeaksChecked = true;  // the leak check runs at exit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool LeaksChecked = true;
#else
constexpr bool LeaksChecked = false;
#endif
#else
constexpr bool LeaksChecked = false;
#endif

// The command has finished and closed what it opened; what is left of the process goes with it.
// The libraries' clean-up at exit (a quarter of a millisecond of every run, mostly freeing
// memory the system takes back anyway) is skipped once the output is out.
int leave(int exitStatus) {
  if (LeaksChecked) return exitStatus;
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  std::_Exit(exitStatus);
}

}  // namespace

int main(int argc, char** argv) {
  // Nor are OpenSSL's tables freed one by one at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return leave(runCommandLine(std::vector<std::string>(argv + 1, argv + argc)));
}
