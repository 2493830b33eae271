// wctp outbox run: the worker on the program's settings, with the server and the poller for
// notices when asked, until SIGINT or SIGTERM (or, with --drain, until nothing is pending).
#include <iostream>

#include "ExitStatus.h"
#include "Outbox.h"
#include "OutboxOutput.h"
#include "SendMany.h"
#include "ServiceManager.h"
#include "Settings.h"

namespace wctp::cli {

namespace {

// One run of the worker. The session's io context drives the outbox and the drain timer, and the
// callbacks registered here capture this, so the object must stay in place until run returns.
class OutboxRun {
 public:
  OutboxRun(const GlobalOptions& global, const OutboxRunOptions& options,
            const std::filesystem::path& file, std::chrono::seconds timeToLive)
      : global_(global),
        options_(options),
        session_(plainSettings(global)),
        outbox_(openOutbox(session_.io(), file, timeToLive, std::chrono::minutes(1))),
        drainCheck_(session_.io()) {
    // The settings are loaded and a gateway is required before the poller's password is fetched.
    // The password is kept in password_, and a worker started after SIGHUP uses the same value.
    session_.load();
    session_.requireGateway();
    if (options.poll) password_ = pollerPassword();
  }

  // The worker starts first, so an error in its server or polling is thrown before readiness is
  // announced. On an interrupt the session is finished only from the worker's stop callback, which
  // gives requests in flight their time to end.
  int run() {
    startWorker();
    session_.onInterrupt([this] {
      notifyServiceManager("STOPPING=1");
      status("stopping: the requests in flight finish within their time limit");
      worker_->stop([this] { session_.finish(exitstatus::Accepted); });
    });
    session_.reloadOnHangup([this] { restartWorker(); });
    if (options_.drain) checkDrained();
    const auto sending =
        "sending the pages of " + outbox_->options().path + " to " + session_.control().URL();
    status(sending);
    // A unit of Type=notify is up once the worker takes pages (and its server listens).
    notifyServiceManager("READY=1\nSTATUS=" + sending);
    return session_.run(std::nullopt);
  }

 private:
  /// The settings as stored: the client writes XML's references itself.
  static GlobalOptions plainSettings(GlobalOptions global) {
    global.rawXml = true;
    return global;
  }

  // A password file takes precedence over the stored password. The second session lives only for
  // this call, and it is opened with the global options as given, not with the copy plainSettings
  // changed.
  std::string pollerPassword() {
    if (!options_.passwordFile.empty()) return readSecretFile(options_.passwordFile).reveal();
    // Only a run that polls opens the stored password.
    Session polling(global_, SettingsUse::Polling);
    polling.load();
    return polling.control().pollerpassword();
  }

  // Built anew for each worker, so that one started after SIGHUP gets the session's current
  // settings while the command's own options stay in force.
  OutboxWorkerOptions workerOptions() {
    OutboxWorkerOptions worker;
    worker.client = sessionClientOptions(session_);
    worker.client.maxInFlight = static_cast<std::size_t>(options_.parallel);
    // Read from global_ because the session's own copy has rawXml set to true in any case.
    worker.client.verbatim = global_.rawXml;  // pages added with --raw-xml go as they stand
    worker.pagesPerSecond = options_.rate;
    worker.queryInterval = std::chrono::seconds(options_.queryInterval);
    // With 0 the worker's own default for leaseFor stays.
    if (options_.lease > 0) worker.leaseFor = std::chrono::seconds(options_.lease);
    return worker;
  }

  // Used for the first worker and again by restartWorker. The callbacks are in place, and the
  // server and polling running, before start, so no progress goes unprinted.
  void startWorker() {
    worker_ = std::make_unique<OutboxWorker>(*outbox_, workerOptions());
    worker_->onProgress(
        [this](const OutboxProgress& progress) { printProgress(global_.json, progress); });
    worker_->onEvent([this](const Event& e) {
      if (std::holds_alternative<event::DebugData>(e)) return;
      const bool failure = std::holds_alternative<event::Error>(e);
      std::cout << journalPrefix(std::cout, failure ? Priority::Error : Priority::Info);
      LineFormat(global_.json).print(std::cout, e);
    });
    auto& control = session_.control();
    if (options_.serve) {
      ServerOptions server;
      // The test is >= 0, so a port of 0 counts as given and is passed on instead of ServerPort.
      // The port reported below is the one startServer returned, which need not be the one asked
      // for.
      server.port = static_cast<std::uint16_t>(options_.port >= 0 ? options_.port
                                                                  : control.ServerLocalPort());
      server.maxServers = static_cast<std::int16_t>(
          options_.maxServers >= 0 ? options_.maxServers : control.MaxServers());
      server.bindAddress = options_.bind;
      const auto port = worker_->startServer(server);
      if (port == 0) throw SettingsError("cannot listen on port " + std::to_string(server.port));
      status("receiving notices on port " + std::to_string(port));
    }
    if (options_.poll) {
      PollingOptions polling;
      polling.pollerId = options_.pollerId.empty() ? control.PollerID() : options_.pollerId;
      polling.password = password_;
      // Any positive value was given on the command line; -1 falls back to the setting.
      polling.interval = std::chrono::seconds(options_.interval > 0 ? options_.interval
                                                                    : control.MinPollInterval());
      if (!worker_->startPolling(polling))
        throw SettingsError("cannot poll: no poller identity (--poller-id or PollerID)");
    }
    worker_->start();
  }

  /// At SIGHUP the settings are read again; the worker finishes what it holds and a new one
  /// starts on them.
  void restartWorker() {
    // The new worker is made only in the stop callback, after the old one is gone, so two workers
    // never run side by side in this process.
    worker_->stop([this] {
      worker_.reset();
      startWorker();
      status("settings read again");
    });
  }

  // Checks once after 20 ms and arms the timer again until nothing is left. The worker's idle
  // state is asked first, which spares the outbox a query while pages are on their way. An idle
  // worker is not enough, since pages may still be queued or held elsewhere: 0 queued and 1
  // sending makes 1 pending, and the wait goes on.
  void checkDrained() {
    drainCheck_.expires_after(std::chrono::milliseconds(20));
    drainCheck_.async_wait([this](std::error_code error) {
      // A cancelled wait ends the chain of checks here.
      if (error) return;
      if (!worker_->idle()) {
        checkDrained();
        return;
      }
      outbox_->async_stats([this](std::error_code failed, OutboxStats stats) {
        const auto pending = stats.counts[static_cast<int>(PageState::Queued)].second +
                             stats.counts[static_cast<int>(PageState::Sending)].second;
        // Failed statistics prove nothing about the pages, so they lead to another round and not
        // to the end of the run.
        if (!failed && pending == 0) {
          worker_->stop([this] { session_.finish(exitstatus::Accepted); });
          return;
        }
        checkDrained();
      });
    });
  }

  GlobalOptions global_;
  OutboxRunOptions options_;
  // Must be declared before outbox_ and drainCheck_: members are initialised in this order, and
  // both take the session's io context.
  Session session_;
  std::unique_ptr<Outbox> outbox_;
  // Refers to *outbox_, so it stands after it and is destroyed before it.
  std::unique_ptr<OutboxWorker> worker_;
  std::string password_;
  asio::steady_timer drainCheck_;
};

}  // namespace

int outboxRunCommand(const GlobalOptions& global, const OutboxInvocation& invocation,
                     const std::filesystem::path& file, std::chrono::seconds timeToLive) {
  // std::get throws if the invocation holds another command's options, so only the verb run may
  // lead here.
  OutboxRun run(global, std::get<OutboxRunOptions>(invocation.options), file, timeToLive);
  return run.run();
}

}  // namespace wctp::cli
