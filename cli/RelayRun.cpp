// wctp relay run: the relay on its configuration file, its log on standard output, until SIGINT
// or SIGTERM; SIGHUP reads the file again.
#include <asio.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "EventPrinter.h"
#include "ExitStatus.h"
#include "OutboxOutput.h"
#include "Relay.h"
#include "ServiceManager.h"
#include "Settings.h"
#include "wctp/Relay.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::cli {

namespace {

/// How the journal files a line of the relay's log: what went wrong for a page as an error, what
/// it refused as a warning.
Priority priorityOf(const std::string& event) {
  static const std::set<std::string> errors = {"PageFailed", "PageNotStored", "NoticeNotStored",
                                               "FailoverNotStored", "NoticeRefused"};
  static const std::set<std::string> warnings = {"SenderRefused", "PageRefused", "PostRefused",
                                                 "NoticeUnmatched", "NoticeNotForwarded"};
  if (errors.count(event)) return Priority::Error;
  if (warnings.count(event)) return Priority::Warning;
  return Priority::Info;
}

bool samePort(const RelayListener& a, const RelayListener& b) {
  return a.address == b.address && a.port == b.port && a.maxConnections == b.maxConnections &&
         a.allow == b.allow;
}

bool samePorts(const RelayOptions& a, const RelayOptions& b) {
  const auto sameOptional = [](const std::optional<RelayListener>& x,
                               const std::optional<RelayListener>& y) {
    return x.has_value() == y.has_value() && (!x || samePort(*x, *y));
  };
  return a.outbox == b.outbox && samePort(a.listen, b.listen) &&
         sameOptional(a.notices, b.notices) && sameOptional(a.status, b.status);
}

class RelayRun {
 public:
  RelayRun(const GlobalOptions& global, const RelayInvocation& invocation)
      : global_(global),
        file_(invocation.config),
        secrets_(keyFilePath(global.secretKeyFile, global.settings)),
        options_(readRelayConfig(file_, secrets_)),
        relay_(io_, options_),
        signals_(io_, SIGINT, SIGTERM),
        hangups_(io_, SIGHUP) {}

  int run() {
    // The process holds the carriers' secrets: no core file, no tracing.
    guardSecretsInMemory();
    relay_.onLog([this](const RelayLogLine& line) { print(line); });
    relay_.start();
    // A unit of Type=notify is up once the ports listen.
    notifyServiceManager("READY=1\nSTATUS=relaying: senders on port " +
                         std::to_string(relay_.senderPort()) + ", " +
                         std::to_string(options_.carriers.size()) + " carriers");
    signals_.async_wait([this](std::error_code error, int) {
      if (error) return;
      notifyServiceManager("STOPPING=1");
      status("stopping: the requests in flight finish within their time limit");
      hangups_.cancel();
      relay_.stop([this] { io_.stop(); });
    });
    waitForHangup();
    io_.run();
    std::cout.flush();
    return exitstatus::Accepted;
  }

 private:
  void waitForHangup() {
    hangups_.async_wait([this](std::error_code error, int) {
      if (error) return;
      reload();
      waitForHangup();
    });
  }

  void reload() {
    try {
      auto next = readRelayConfig(file_, secrets_);
      if (!samePorts(next, options_))
        hint("the outbox and the ports change only when the relay starts again");
      options_ = next;
      relay_.reconfigure(std::move(next));
      status(file_ + " read again");
    } catch (const std::exception& error) {
      status(std::string(error.what()) + "; the relay goes on as it was", Priority::Error);
    }
  }

  void print(const RelayLogLine& line) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : line.fields) fields[key] = jsonText(value);
    printLine(global_.json, line.event, fields, priorityOf(line.event));
    // Lines that come together go out together: one write for each turn of the loop.
    if (flushing_) return;
    flushing_ = true;
    asio::post(io_, [this] {
      flushing_ = false;
      std::cout.flush();
    });
  }

  GlobalOptions global_;
  std::string file_;
  SodiumSecretProtector secrets_;
  RelayOptions options_;
  asio::io_context io_;
  Relay relay_;
  asio::signal_set signals_, hangups_;
  bool flushing_ = false;
};

}  // namespace

int relayRunCommand(const GlobalOptions& global, const RelayInvocation& invocation) {
  RelayRun run(global, invocation);
  return run.run();
}

}  // namespace wctp::cli
