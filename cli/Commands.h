// The program's commands. Each returns the exit status (see ExitStatus.h): 0 when the outcome
// was what the user asked for, 1 when the gateway refused, 2..7 for what kept it from one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Session.h"
#include "wctp/Documents.h"

namespace wctp::cli {

/// The submission flags as the options give them.
struct FlagOptions {
  bool noResponse = false, notifyQueued = false, notifyDelivered = false, notifyRead = false;
  bool preformatted = false, noTruncation = false;
  std::string priority = "normal";
  std::int64_t raw = -1;  ///< --flags N; -1 when not given
  /// The largest --flags: the flags are 32 bits.
  static constexpr std::int64_t LargestRaw = 0xFFFFFFFF;

  /// The WCTPSubmitFlags bits; UsageError for an unknown priority or a raw value beyond 32 bits.
  std::int32_t bits() const;
  bool operator==(const FlagOptions&) const = default;
};

/// What the options add to a document of the WCTP 1.0 message controls, and the sender's and
/// recipient's texts of one send.
struct MessageOptions {
  std::string miscInfo, authCode, transactionId, responsesTo, deliverAfter, deliverBefore;

  /// The options value for a document of kind; UsageError for a time not in the DTD's form, a
  /// value XML cannot hold or an option the document has no place for.
  WctpMessageOptions value(ExtrasKind kind) const;
  /// Puts --misc-info in place of the MiscInfo setting for this run.
  void apply(Session& session) const;
  bool operator==(const MessageOptions&) const = default;
};

struct SendOptions {
  std::string device, text, msgid;
  std::vector<std::string> choices;
  std::vector<std::string> replies;  ///< what the device sends back for each choice (1.2 on)
  std::vector<std::string> to;       ///< the recipients of one message to many
  bool allRequired = false;          ///< the gateway takes it for all of to or for none
  bool oneByOne = false;             ///< before 1.2, one page per recipient of to
  bool transient = false;
  FlagOptions flags;
  MessageOptions message;
  bool operator==(const SendOptions&) const = default;
};

struct SendBinaryOptions {
  std::string device, file, msgid;
  bool standard = false;  ///< the standard encoding in place of Base64
  bool flexsuite = false, transient = false;
  FlagOptions flags;
  MessageOptions message;
};

struct LookupOptions {
  std::string device, msgid;
  MessageOptions message;
};

struct LocateOptions {
  std::string device, fix, msgid;
  bool operator==(const LocateOptions&) const = default;
};

struct ProbeOptions {
  bool operator==(const ProbeOptions&) const = default;
};

struct QueryOptions {
  std::string device, tracking, out;
};

struct PollOptions {
  std::string pollerId, passwordFile;
  int interval = -1;  ///< MinPollInterval for this run; -1 keeps the setting
  int count = 0;      ///< stop after this many message events; 0 runs until interrupted
};

struct ServeOptions {
  int port = -1;                   ///< -1 takes the ServerPort setting
  int maxServers = -1;             ///< -1 keeps the MaxServers setting
  std::string bind;                ///< ServerBindAddress for this run; empty keeps the setting
  std::vector<std::string> allow;  ///< ServerAllow ranges for this run; none keeps the setting
  std::string tlsCert, tlsKey;     ///< ServerTlsCert and ServerTlsKey for this run
  int spinMicroseconds = 200;      ///< how long the loop looks for more work before it sleeps
};

/// The text of send: as typed, or standard input for "-" (without the line end that closes it).
Text pageText(const std::string& given);

int sendCommand(const GlobalOptions& global, SendOptions options);
int sendBinaryCommand(const GlobalOptions& global, const SendBinaryOptions& options);
int queryCommand(const GlobalOptions& global, const QueryOptions& options);
int lookupCommand(const GlobalOptions& global, const LookupOptions& options);
int locateCommand(const GlobalOptions& global, const LocateOptions& options);
int probeCommand(const GlobalOptions& global);
int submitXmlCommand(const GlobalOptions& global, const std::string& file);
int pollCommand(const GlobalOptions& global, const PollOptions& options);
int serveCommand(const GlobalOptions& global, const ServeOptions& options);
int demoCommand(const GlobalOptions& global);
int configShowCommand(const GlobalOptions& global);
int configGetCommand(const GlobalOptions& global, const std::string& key);
/// Stores a file setting (CaFile, ServerTlsCert, ...) as an absolute path, so that it names the
/// same file from any directory.
int configSetCommand(const GlobalOptions& global, const std::string& key,
                     const std::vector<std::string>& value);
/// Removes key from the user's settings file; the system-wide value or the default returns.
int configUnsetCommand(const GlobalOptions& global, const std::string& key);

}  // namespace wctp::cli
