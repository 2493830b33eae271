// wctp outbox: pages handed over durably, sent by `outbox run`, and looked after by the
// operator's commands (list, show, retry, cancel, purge, stats).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "Commands.h"
#include "Session.h"
#include "wctp/Outbox.h"

namespace CLI {
class App;
}

namespace wctp::cli {

struct OutboxAddOptions {
  SendOptions send;
  int ttl = -1;  ///< seconds; -1 takes the OutboxTimeToLive setting
};

struct OutboxAddManyOptions {
  std::string file;        ///< JSON lines as send-many reads them, or - for standard input
  MessageOptions message;  ///< for every page; a line's own fields take their place
  int ttl = -1;
};

struct OutboxRunOptions {
  int parallel = 8;     ///< requests in flight
  int rate = 0;         ///< pages a second; 0: no limit
  bool serve = false;   ///< receive notices on the embedded server
  int port = -1;        ///< -1 takes the ServerPort setting
  int maxServers = -1;  ///< -1 keeps the MaxServers setting
  std::string bind;     ///< empty: every IPv4 interface
  bool poll = false;    ///< poll the gateway for notices
  std::string pollerId, passwordFile;
  int interval = -1;       ///< the longest wait between polls; -1 keeps MinPollInterval
  int queryInterval = 60;  ///< seconds between queries of a transient page
  bool drain = false;      ///< end once no page is queued or being sent
  int lease = 0;           ///< seconds a claimed page is held; 0: the request time limit + 30
};

struct OutboxListOptions {
  std::string state;  ///< only pages in this state
  std::string since;  ///< only pages made since: a UTC time or an age ("90m")
  int limit = 1000;
};

/// show, retry and cancel: a page by its id, message identifier or tracking number.
struct OutboxKeyOptions {
  std::string key;
};

struct OutboxPurgeOptions {
  std::string olderThan;  ///< an age: "30d", "12h", "90m", "45s" or seconds
};

struct OutboxStatsOptions {};
struct OutboxMigrateOptions {};

struct OutboxInvocation {
  /// --outbox: a file or a PostgreSQL connection string; empty: the Outbox setting, else the
  /// state directory's file
  std::string file;
  std::string verb;  ///< add, add-many, run, list, show, retry, cancel, purge, stats, migrate
  std::variant<OutboxAddOptions, OutboxAddManyOptions, OutboxRunOptions, OutboxListOptions,
               OutboxKeyOptions, OutboxPurgeOptions, OutboxStatsOptions, OutboxMigrateOptions>
      options;
  bool operator==(const OutboxInvocation& other) const {
    return file == other.file && verb == other.verb;
  }
};

/// The option groups of other commands that the outbox's commands take too.
struct SharedOptionSetUp {
  std::function<void(CLI::App&, SendOptions&)> send;
  std::function<void(CLI::App&, MessageOptions&)> message;
};

/// What the parser fills in: each subcommand's options, and the invocation once one is chosen.
struct OutboxCommandLine {
  OutboxInvocation invocation;
  OutboxAddOptions add;
  OutboxAddManyOptions many;
  OutboxRunOptions run;
  OutboxListOptions list;
  OutboxKeyOptions key;
  OutboxPurgeOptions purge;
};

/// Sets up the subcommands of `outbox` on outbox, the options only of those named among words;
/// chosen is called once line.invocation holds the one given.
void addOutboxCommands(CLI::App& outbox, OutboxCommandLine& line, const SharedOptionSetUp& shared,
                       const std::vector<std::string>& words, std::function<void()> chosen);

/// Carries out an outbox command; the exit status.
int outboxCommand(const GlobalOptions& global, const OutboxInvocation& invocation);

/// The outbox: given, else the Outbox setting, else outbox.db in $STATE_DIRECTORY (under
/// systemd) or $XDG_STATE_HOME/wctp (~/.local/state/wctp). A PostgreSQL connection string is
/// kept as it is.
std::filesystem::path outboxPath(const std::string& given, const std::string& setting);

/// The exit status of an outbox failure: 1 for what the outbox refused (an identifier taken by
/// other content, no such page, a state that does not allow it), 3 for the file.
int outboxExitStatus(std::error_code error);

/// Ends an outbox command with status, its message already on standard error.
struct OutboxExitStatus {
  int status;
};

/// The outbox in file, opened (its directory made with mode 0700 when missing), the store's news
/// on standard error; a file or a database that cannot be used is reported and ends the command
/// (OutboxExitStatus). A PostgreSQL database is connected to and its schema brought up to date.
/// An operation waits unreachableAfter at most for a database that cannot be reached.
std::unique_ptr<Outbox> openOutbox(asio::io_context& io, const std::filesystem::path& file,
                                   std::chrono::seconds timeToLive,
                                   std::chrono::milliseconds unreachableAfter);

/// outbox run, on the outbox file.
int outboxRunCommand(const GlobalOptions& global, const OutboxInvocation& invocation,
                     const std::filesystem::path& file, std::chrono::seconds timeToLive);

/// An age as "30d", "12h", "90m", "45s" or plain seconds; UsageError otherwise.
std::chrono::seconds parseAge(const std::string& what, const std::string& text);

}  // namespace wctp::cli
