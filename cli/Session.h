// One run of the program: an io_context, a control on the real platform with the settings
// loaded, the event printer, and a loop that runs until the command has its outcome.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "EventPrinter.h"
#include "ServiceManager.h"
#include "Settings.h"
#include "wctp/WctpControl.h"

namespace wctp::cli {

/// The options every command takes.
struct GlobalOptions {
  std::string settings;  ///< settings file; empty for the default place
  bool json = false;
  bool debug = false;
  std::string
      secretKeyFile;  ///< key of the stored secrets; empty: beside the settings, or the default
  std::string url, sender, proxy;
  int timeout = -1;               ///< SubmitTimeout for this run; -1 keeps the setting
  std::string securityCodeFile;   ///< file whose first line is the SecurityCode for this run
  std::string caFile;             ///< --cacert
  std::string certFile, keyFile;  ///< --cert, --key
  std::string keyPassphraseFile;  ///< file whose first line is the key's passphrase
  bool insecure = false;          ///< --insecure: no certificate or host-name checks
  bool rawXml = false;            ///< values go into documents verbatim instead of escaped
  std::string wctpVersion;        ///< WctpVersion for this run; empty keeps the setting
  std::string tokenFile;          ///< file whose first line is the wctpToken for this run
  bool operator==(const GlobalOptions&) const = default;
};

/// A property bag that holds nothing: every read gives the default.
class EmptyBag : public PropertyBag {
 public:
  PropertyValue ReadProperty(const Text&, const PropertyValue& defaultValue) override {
    return defaultValue;
  }
  void WriteProperty(const Text&, const PropertyValue&, const PropertyValue&) override {}
};

/// What a run takes from the settings file. It opens only the stored secrets its role uses; the
/// others stay locked away, so a run that uses none works without the key file.
enum class SettingsUse {
  Defaults,    ///< no settings file at all (the demo)
  Submitting,  ///< the sender's security code and the client key's passphrase
  Polling,     ///< the poller's password and the client key's passphrase
  Serving,     ///< no secret
};

class Session {
 public:
  Session(const GlobalOptions& options, SettingsUse use = SettingsUse::Submitting);
  ~Session();

  asio::io_context& io() { return io_; }
  WctpControl& control() { return *control_; }
  /// What the submit channel's last request met (None after an answer).
  TransferFailure submitFailure() const { return submitTransfer_->Failure(); }
  EventPrinter& printer() { return printer_; }
  /// The longest answer body this run's requests take in (the MaxAnswerBytes setting).
  std::size_t maxAnswerBytes() const { return maxAnswerBytes_; }
  /// Settings for this run that take the place of the stored ones; call before load().
  OverlayBag& overrides() { return *overlay_; }
  /// Loads the settings into the control; the identifiers as XML text unless rawXml.
  void load();
  /// Reads the settings files again and loads them into the control; the overrides stay. Files
  /// that cannot be read throw wctp::Error and leave the control as it was (SIGHUP in serve and
  /// poll).
  void reload();
  /// The value of setting in the settings files, without this run's overrides.
  PropertyValue storedSetting(const Setting& setting) const {
    return stored_->ReadProperty(setting.name, setting.defaultValue);
  }
  /// Throws SettingsError when the URL is still the default, which names no gateway.
  void requireGateway() const;
  /// A value typed as text, as it goes into a document.
  Text xml(const Text& text) const;

  /// Ends the run with the exit status.
  void finish(int status);
  bool finished() const { return status_.has_value(); }
  /// Forgets the status, for a further run.
  void restart() { status_.reset(); }
  /// Runs until finish() is called or the deadline passes (status 5); afterEach runs after
  /// every completed handler.
  int run(std::optional<std::chrono::steady_clock::duration> deadline,
          const std::function<void()>& afterEach = {});
  /// While the loop's waits for work have lately been a quarter of spin or less (a server busy
  /// most of the time), run() keeps looking for the next handler for up to spin before it
  /// sleeps: waking a sleeping loop costs the peer as well. Otherwise it sleeps at once. Zero
  /// (the default) never spins.
  void spinBeforeSleeping(std::chrono::microseconds spin) { spin_ = spin; }
  /// A run without a deadline then sleeps until its next handler, rather than waking four times
  /// a second to look at its status: for a loop whose every finish() comes from a handler of its
  /// own (the server), where each wake-up is CPU taken from an idle machine.
  void sleepUntilWork() { wakeToLook_ = false; }
  /// Calls onSignal at SIGINT or SIGTERM.
  void onInterrupt(std::function<void()> onSignal);
  /// Calls reload() at every SIGHUP, then afterReload; a failed reload keeps the old settings.
  void reloadOnHangup(std::function<void()> afterReload = {});
  /// Keeps the version that "auto" found for the gateway in the state directory, for the next
  /// run; a file that cannot be written is said, and the run goes on.
  void keepNegotiatedVersion();

 private:
  void openSettings();
  void waitForHangup();
  /// Runs one handler, waiting for it at most slice (without one, until it comes).
  void runOne(std::optional<std::chrono::steady_clock::duration> slice);
  bool spinPaysOff() const;
  /// Notes how long the loop waited for its next handler.
  void noteWait(std::chrono::steady_clock::duration wait);

  GlobalOptions options_;
  SettingsUse use_;
  asio::io_context io_;
  EventPrinter printer_;
  std::unique_ptr<PropertyBag> stored_;
  std::unique_ptr<OverlayBag> overlay_;
  std::unique_ptr<WctpControl> control_;
  const HttpTransfer* submitTransfer_ = nullptr;  ///< the control's own, alive as long as it is
  // Made at the first wait for them, so a command that waits for none opens no signal pipe.
  std::optional<asio::signal_set> signals_;
  std::optional<asio::signal_set> hangups_;
  std::function<void()> afterReload_;
  std::optional<int> status_;
  std::size_t maxAnswerBytes_ = DefaultMaxAnswerBytes;
  std::chrono::microseconds spin_{0};
  bool wakeToLook_ = true;
  /// The loop's recent waits for work, averaged; it starts long, so that the loop sleeps.
  std::chrono::microseconds typicalWait_ = std::chrono::seconds(1);
  unsigned turns_ = 0;  ///< turns of the loop, for the ones that time their wait
  Text keptVersion_;    ///< the version found for the gateway that this run kept
};

/// Status lines (standard error) as JSON objects from now on.
void jsonStatusLines(bool json);
/// A status line on standard error; under the journal with its priority (an error for a line
/// that ends the command with a failure, a warning for one that goes on despite a fault).
void status(const std::string& line, Priority priority = Priority::Notice);
/// A status line about a failure of kind failure, which a JSON line names as "Failure"; an error
/// under the journal.
void failureStatus(const std::string& line, TransferFailure failure);
/// A line that says what to do, on standard error.
void hint(const std::string& line);
/// The same on the stream to.
void status(std::ostream& to, const std::string& line, Priority priority = Priority::Notice);
void hint(std::ostream& to, const std::string& line);

}  // namespace wctp::cli
