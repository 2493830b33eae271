// `wctp poll`: polls until it has what was asked for or is told to stop. Each message is printed
// once: the acknowledgement it is owed and a fingerprint of it are saved before the
// acknowledgement can go out, so a restart sends that acknowledgement and knows the message
// again if the gateway delivers it once more. That state is written and synced before the
// message is printed and renamed into place right after, so a kill can fall between printing
// and saving only for the time of that rename: a message is printed at least once.
#include <pthread.h>
#include <signal.h>

#include <asio/signal_set.hpp>
#include <chrono>
#include <optional>

#include "Commands.h"
#include "Digest.h"
#include "PollState.h"

namespace wctp::cli {

namespace {

/// Exit status of a state or settings file that cannot be used.
constexpr int FileStatus = 3;

/// The name of the poller's password among the credentials systemd hands a service.
constexpr const char* PasswordCredential = "poller-password";

/// --password-file F, else the password credential of a service; empty for neither.
std::filesystem::path passwordFileOf(const PollOptions& options) {
  if (!options.passwordFile.empty()) return options.passwordFile;
  const auto credentials = serviceDirectory("CREDENTIALS_DIRECTORY");
  if (credentials.empty()) return {};
  std::error_code error;
  const auto credential = credentials / PasswordCredential;
  return std::filesystem::exists(credential, error) ? credential : std::filesystem::path();
}

class PollRun {
 public:
  /// signalMask is the mask to return to once the run watches its signals.
  PollRun(const GlobalOptions& global, const PollOptions& options, sigset_t signalMask)
      : signalMask_(signalMask),
        options_(options),
        password_(readPassword(passwordFileOf(options))),
        session_(global, SettingsUse::Polling),
        signals_(session_.io(), SIGINT, SIGTERM, SIGHUP) {
    if (password_)
      session_.overrides().set(settings::PollerPassword.name, Text());  // the file's, not the key's
    if (!options.pollerId.empty())
      session_.overrides().set(settings::PollerID.name, Text(options.pollerId));
    if (options.interval >= 0)
      session_.overrides().set(settings::MinPollInterval.name,
                               static_cast<std::int32_t>(options.interval));
    session_.load();
    session_.requireGateway();
    applyPassword();
  }

  int run() {
    auto& control = session_.control();
    try {
      state_.emplace(openState());
    } catch (const Error& e) {
      status(std::string("cannot poll: ") + e.what(), Priority::Error);
      return FileStatus;
    }
    restoreAcknowledgement();
    session_.printer().admit = [this](const Event& e) { return admit(e); };
    session_.printer().onEvent = [this](const Event& e) {
      raised(e);
      if (const auto* failure = std::get_if<event::Error>(&e);
          failure && failure->Task == "WCTPPoll")
        pollAnswered_ = true;
    };
    watchSignals();
    ::pthread_sigmask(SIG_SETMASK, &signalMask_, nullptr);
    control.WCTPPolling(WCTPPollingStart);
    status(pollingLine());
    return session_.run(std::nullopt, [this] { afterEach(); });
  }

 private:
  WctpControl& control() { return session_.control(); }

  static std::optional<SecretText> readPassword(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    return readSecretFile(file);
  }

  void applyPassword() {
    if (password_) control().pollerpassword(password_->reveal());
  }

  PollState openState() {
    const auto file =
        PollState::fileFor(PollState::defaultDirectory(), control().PollerID(), control().URL());
    auto state = PollState::open(file);
    if (!state.setAside().empty())
      status("the poll state file \"" + file.string() + "\" was damaged; it is kept as \"" +
                 state.setAside().string() + "\" and polling starts without an acknowledgement",
             Priority::Warning);
    state.save();  // a directory that cannot be written shows now, before any poll
    return state;
  }

  void restoreAcknowledgement() {
    acknowledged_ = state_->acknowledgement();
    control().PendingSequenceNo(acknowledged_);
  }

  /// The acknowledgement the gateway is still owed: the pending one, else the one in flight.
  Text owedAcknowledgement() {
    const auto pending = control().PendingSequenceNo();
    return pending.empty() ? control().SequenceNoInFlight() : pending;
  }

  /// What the state file keeps: the acknowledgement owed for a message raised. The receipt of
  /// one the control could not use is not kept: the gateway delivers that one again.
  Text acknowledgementToKeep() {
    const auto owed = owedAcknowledgement();
    return owed == acknowledged_ ? owed : Text();
  }

  /// Decides whether a message event is shown: not when it came again, nor after the last one
  /// wanted (which then goes unacknowledged, for the next run).
  bool admit(const Event& e) {
    if (!isMessageEvent(e)) return true;
    sequenceNo_ = control().PendingSequenceNo();
    if (enough_) {
      control().PendingSequenceNo(Text());
      return false;
    }
    digest_ = digestHex(LineFormat(false).format(e));
    if (!sequenceNo_.empty() && state_->raised(sequenceNo_, digest_)) {
      acknowledged_ = sequenceNo_;
      status("a message came again: acknowledged, not shown twice");
      return false;
    }
    return prepareToRemember();
  }

  /// The state that remembers the message about to be printed, and owes its acknowledgement,
  /// written ahead; false, and polling ends, when it cannot be written.
  bool prepareToRemember() {
    if (!sequenceNo_.empty()) state_->remember(sequenceNo_, digest_);
    acknowledged_ = sequenceNo_;
    state_->acknowledgement(acknowledgementToKeep());
    try {
      prepared_.emplace(state_->prepareSave());
      return true;
    } catch (const Error& e) {
      stopForState(e);
      return false;
    }
  }

  /// A message event was printed: its state goes in place before anything else happens.
  void raised(const Event& e) {
    if (!isMessageEvent(e) || !prepared_) return;
    try {
      auto prepared = std::move(*prepared_);
      prepared_.reset();
      prepared.commit();
    } catch (const Error& error) {
      stopForState(error);
    }
    if (options_.count > 0 && ++received_ >= options_.count) enough_ = true;
  }

  /// Saves the state; when that fails, polling ends before the acknowledgement can go out.
  void save() {
    try {
      state_->save();
    } catch (const Error& e) {
      stopForState(e);
    }
  }

  void stopForState(const Error& e) {
    control().WCTPPolling(WCTPPollingStop);
    status(std::string("polling stops: ") + e.what(), Priority::Error);
    session_.finish(FileStatus);
  }

  void watchSignals() {
    signals_.async_wait([this](const std::error_code& error, int signal) {
      if (error) return;
      if (signal == SIGHUP) {
        reloadWanted_ = true;
      } else if (!stopBy_) {
        notifyServiceManager("STOPPING=1");
        control().WCTPPolling(WCTPPollingStop);
        stopBy_ = std::chrono::steady_clock::now() + requestTimeLimit();
      }
      watchSignals();
    });
  }

  /// How long a poll under way may still take: its request time limit and a margin.
  std::chrono::seconds requestTimeLimit() {
    const auto limit = control().SubmitTimeout() > 0 ? control().SubmitTimeout() : 60;
    return std::chrono::seconds(limit + 2);
  }

  void afterEach() {
    const bool polling = control().PollExecuting();
    if (!ready_ && (polling || pollAnswered_)) tellReady();
    if (reloadWanted_ && !polling) reload();
    if (session_.finished()) return;
    if (const auto kept = acknowledgementToKeep(); kept != state_->acknowledgement()) {
      state_->acknowledgement(kept);
      save();
    }
    if (stopBy_ && (!polling || std::chrono::steady_clock::now() >= *stopBy_)) {
      session_.finish(0);
    } else if (enough_ && !polling && owedAcknowledgement().empty()) {
      // The poll that carried the last acknowledgement has been answered.
      control().WCTPPolling(WCTPPollingStop);
      session_.finish(0);
    }
  }

  /// SIGHUP: the settings again; another poller or gateway brings its own state file.
  void reload() {
    reloadWanted_ = false;
    const auto pollerId = control().PollerID();
    const auto url = control().URL();
    try {
      session_.reload();
    } catch (const Error& e) {
      status(std::string("the settings were not reloaded: ") + e.what(), Priority::Warning);
      return;
    }
    applyPassword();
    status("reloaded the settings");
    if (control().PollerID() == pollerId && control().URL() == url) return;
    state_->acknowledgement(acknowledgementToKeep());
    save();
    try {
      state_.emplace(openState());
    } catch (const Error& e) {
      stopForState(e);
      return;
    }
    restoreAcknowledgement();
    status(pollingLine());
    if (ready_) notifyServiceManager("STATUS=" + pollingLine());
  }

  std::string pollingLine() { return "polling " + control().URL() + " as " + control().PollerID(); }

  /// The first poll has gone out: a unit of Type=notify is up.
  void tellReady() {
    ready_ = true;
    notifyServiceManager("READY=1\nSTATUS=" + pollingLine());
  }

  const sigset_t signalMask_;
  const PollOptions& options_;
  std::optional<SecretText> password_;
  Session session_;
  asio::signal_set signals_;
  std::optional<PollState> state_;
  std::optional<files::PreparedReplacement> prepared_;  ///< of the message being printed
  Text acknowledged_;   ///< the acknowledgement of the last message raised or known again
  Text sequenceNo_;     ///< of the message event being raised
  std::string digest_;  ///< of the message event being raised
  int received_ = 0;
  bool enough_ = false;
  bool reloadWanted_ = false;
  bool pollAnswered_ = false;  ///< a poll has failed, so one has gone out
  bool ready_ = false;         ///< the service manager has been told
  std::optional<std::chrono::steady_clock::time_point> stopBy_;
};

}  // namespace

int pollCommand(const GlobalOptions& global, const PollOptions& options) {
  guardSecretsInMemory();
  // A stop asked for while the run is being set up waits until the run can stop cleanly.
  sigset_t stopping, previous;
  ::sigemptyset(&stopping);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&stopping, signal);
  ::pthread_sigmask(SIG_BLOCK, &stopping, &previous);
  PollRun run(global, options, previous);
  return run.run();
}

}  // namespace wctp::cli
