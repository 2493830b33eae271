/*
 * Registers the verbs of `wctp relay` with the command-line parser and carries out the one chosen.
 * Parsing only records the verb and the configuration path in a RelayInvocation; relayCommand
 * later picks the function by that verb and turns the errors it catches into an exit status. The
 * verbs that need the key file derive its path from the same global options, so a secret protected
 * here opens in a run given the same ones.
 */
#include "Relay.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "ExitStatus.h"
#include "Settings.h"
#include "wctp/Relay.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::cli {

namespace {

struct Verb {
  const char* name;
  const char* description;
};

// In the order help lists them.
constexpr Verb Verbs[] = {
    {"run", "take pages from the senders, send them to the carriers, pass their notices back"},
    {"check", "read the configuration file and say what is wrong with it, if anything"},
    {"hash-code",
     "the stored form of a sender's security code (read from the terminal or "
     "standard input)"},
    {"protect-code",
     "the protected form of a carrier's secret (read from the terminal or "
     "standard input), opened with the key file"},
};

int checkCommand(const GlobalOptions& global, const RelayInvocation& invocation) {
  // The file is read by the same function and with the same key path as for a run, but no Relay is
  // built, so no port is opened. A file that cannot be used leaves by exception, before the counts
  // are printed.
  const SodiumSecretProtector secrets(keyFilePath(global.secretKeyFile, global.settings));
  const auto options = readRelayConfig(invocation.config, secrets);
  status(invocation.config + ": " + std::to_string(options.senders.size()) + " senders, " +
         std::to_string(options.carriers.size()) + " carriers, " +
         std::to_string(options.routes.size()) + " routes");
  return exitstatus::Accepted;
}

// Needs no key file, unlike protect-code: the result is a hash, which nothing has to open again.
int hashCodeCommand() {
  const auto code = readNewSecret("the sender's security code");
  std::cout << hashSecurityCode(code) << '\n';
  return exitstatus::Accepted;
}

int protectCodeCommand(const GlobalOptions& global) {
  const auto secret = readNewSecret("the secret");
  const SodiumSecretProtector secrets(keyFilePath(global.secretKeyFile, global.settings));
  std::cout << secrets.Protect(secret.reveal()) << '\n';
  hint("it opens with the key file " + secrets.keyFile().string() +
       " only: the relay must run with the same one (--secret-key)");
  return exitstatus::Accepted;
}

}  // namespace

void addRelayCommands(CLI::App& relay, RelayInvocation& line, std::function<void()> chosen) {
  relay.require_subcommand(1);
  // Set before the subcommands are added, since they inherit it: in `relay check --config F` the
  // option comes after the verb and still reaches relay.
  relay.fallthrough();
  relay.add_option("--config", line.config,
                   std::string("the configuration file (default ") + DefaultRelayConfig + ")");
  // The callbacks keep a reference to line, which must outlive the parsing; chosen and the verb
  // are copied into each.
  for (const auto& [name, description] : Verbs)
    relay.add_subcommand(name, description)->callback([&line, chosen, verb = std::string(name)] {
      line.verb = verb;
      chosen();
    });
}

int relayCommand(const GlobalOptions& global, const RelayInvocation& invocation) {
  try {
    if (invocation.verb == "hash-code") return hashCodeCommand();
    if (invocation.verb == "protect-code") return protectCodeCommand(global);
    if (invocation.verb == "check") return checkCommand(global, invocation);
    // Reached by "run" and by any verb not compared above, so a new entry in Verbs needs its own
    // test before this line.
    return relayRunCommand(global, invocation);
  } catch (const RelayConfigError& error) {
    status(error.what());
    return exitstatus::SettingsOrFile;
  } catch (const std::system_error& error) {
    status(error.what());
    return exitstatus::SettingsOrFile;
  } catch (const Error& error) {
    status(error.what());
    return exitstatus::SettingsOrFile;
  }
}

}  // namespace wctp::cli
