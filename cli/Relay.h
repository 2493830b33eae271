// wctp relay: the relay between the house's senders and its carriers, run from its
// configuration file, and the tools that make the file's secrets.
#pragma once

#include <functional>
#include <string>

#include "Session.h"

namespace CLI {
class App;
}

namespace wctp::cli {

/// The configuration file when --config names none.
inline constexpr const char* DefaultRelayConfig = "/etc/wctp/relay.json";

struct RelayInvocation {
  std::string config = DefaultRelayConfig;  ///< --config FILE
  std::string verb;                         ///< run, check, hash-code, protect-code
  bool operator==(const RelayInvocation&) const = default;
};

/// Sets up the subcommands of `relay` on relay; chosen is called once line holds the one given.
void addRelayCommands(CLI::App& relay, RelayInvocation& line, std::function<void()> chosen);

/// Carries out a relay command; the exit status.
int relayCommand(const GlobalOptions& global, const RelayInvocation& invocation);

/// relay run: until SIGINT or SIGTERM; SIGHUP reads the configuration again.
int relayRunCommand(const GlobalOptions& global, const RelayInvocation& invocation);

}  // namespace wctp::cli
