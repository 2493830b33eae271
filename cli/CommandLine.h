// The program's command line read into values: the global options and one command with its
// options, then carried out.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "Commands.h"
#include "Outbox.h"
#include "Relay.h"
#include "SendMany.h"

namespace wctp::cli {

struct SubmitXmlOptions {
  std::string file;
};
struct DemoOptions {};
struct ConfigShowOptions {};
struct ConfigGetOptions {
  std::string key;
};
struct ConfigSetOptions {
  std::string key;
  std::vector<std::string> value;
};
struct ConfigUnsetOptions {
  std::string key;
};

/// One command and its options.
using Command =
    std::variant<SendOptions, SendBinaryOptions, SendManyOptions, QueryOptions, LookupOptions,
                 SubmitXmlOptions, PollOptions, ServeOptions, DemoOptions, ConfigShowOptions,
                 ConfigGetOptions, ConfigSetOptions, ConfigUnsetOptions, LocateOptions,
                 ProbeOptions, OutboxInvocation, RelayInvocation>;

/// A command line read into values.
struct Invocation {
  GlobalOptions global;
  Command command;
};

/// What reading a command line gave: an invocation, or the exit status of a line that asked for
/// help (0) or could not be read (2), whose text has been written to out or err.
using ParseResult = std::variant<Invocation, int>;

/// Reads args (without the program's name).
ParseResult parseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);
/// The same, always with the full parser.
ParseResult parseCommandLineInFull(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);
/// The common form of send read without the parser, as the parser would read it; nothing for
/// any line it leaves to the parser. parseCommandLine tries it first.
std::optional<Invocation> readPlainSend(const std::vector<std::string>& args);

/// An option as help lists it.
struct OptionReference {
  std::string name;         ///< "--url"; "-V" for one that has a short name only
  bool takesValue = false;  ///< a value follows it ("--url URL"), unlike a flag
};
/// A command as help lists it.
struct CommandReference {
  std::string path;                      ///< "" for the program, "send", "config set"...
  std::vector<std::string> subcommands;  ///< their names
  std::vector<OptionReference> options;  ///< its own, --help among them
};
/// The program and every command with their options, walked from the parser itself, so that
/// the manual page and the completion can be checked against what it takes.
std::vector<CommandReference> commandReference();

/// Carries out the invocation; the exit status.
int run(const Invocation& invocation);

}  // namespace wctp::cli
