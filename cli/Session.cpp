#include "Session.h"

#include <iostream>

#include "GatewayVersions.h"
#include "Hints.h"
#include "XmlText.h"
#include "wctp/Documents.h"
#include "wctp/platform/JsonPropertyBag.h"
#include "wctp/platform/RealPlatform.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::cli {

namespace {

bool jsonStatus = false;

// A status line often carries a text from outside (a gateway's errorText, a file's name): its
// control characters are shown, never sent to the terminal.
void statusLine(std::ostream& to, Priority priority, const char* event, const char* textPrefix,
                const std::string& line, const std::string& failure = "") {
  std::string formatted;
  if (jsonStatus) {
    std::vector<std::pair<std::string, Text>> texts = {{"Message", line}};
    if (!failure.empty()) texts.emplace_back("Failure", failure);
    formatted = LineFormat(true).formatTexts(event, texts);
  } else {
    formatted = "wctp: " + std::string(textPrefix) + withControlsEscaped(line);
  }
  writeLine(to, priority, formatted);
}

}  // namespace

void jsonStatusLines(bool json) {
  jsonStatus = json;
}

void status(const std::string& line, Priority priority) {
  status(std::cerr, line, priority);
}

void failureStatus(const std::string& line, TransferFailure failure) {
  statusLine(std::cerr, Priority::Error, "Status", "", line, failureName(failure));
}

void hint(const std::string& line) {
  hint(std::cerr, line);
}

void status(std::ostream& to, const std::string& line, Priority priority) {
  statusLine(to, priority, "Status", "", line);
}

void hint(std::ostream& to, const std::string& line) {
  statusLine(to, Priority::Info, "Hint", "hint: ", line);
}

namespace {

// Secrets a run does not use are never opened, so it works without the key file.
void lockAwayUnusedSecrets(OverlayBag& overlay, SettingsUse use) {
  if (use != SettingsUse::Polling) overlay.set(settings::PollerPassword.name, Text());
  if (use != SettingsUse::Submitting) overlay.set(settings::SecurityCode.name, Text());
  if (use == SettingsUse::Serving) overlay.set(settings::ClientKeyPassphrase.name, Text());
  if (use == SettingsUse::Serving) overlay.set(settings::WctpToken.name, Text());
}

}  // namespace

Session::Session(const GlobalOptions& options, SettingsUse use)
    : options_(options),
      use_(use),
      printer_(std::cout, std::cerr, LineFormat(options.json).decodingTexts(!options.rawXml)) {
  openSettings();
  overlay_ = std::make_unique<OverlayBag>(*stored_);
  if (!options.url.empty()) overlay_->set(settings::URL.name, Text(options.url));
  if (!options.sender.empty()) overlay_->set(settings::SenderID.name, Text(options.sender));
  if (!options.proxy.empty()) overlay_->set(settings::Proxy.name, Text(options.proxy));
  if (options.timeout >= 0)
    overlay_->set(settings::SubmitTimeout.name, static_cast<std::int32_t>(options.timeout));
  if (options.debug) overlay_->set(settings::DebugFlag.name, true);
  lockAwayUnusedSecrets(*overlay_, use);
  if (!options.securityCodeFile.empty())
    overlay_->set(settings::SecurityCode.name, readSecretFile(options.securityCodeFile).reveal());
  if (!options.caFile.empty()) overlay_->set(settings::CaFile.name, Text(options.caFile));
  if (!options.certFile.empty())
    overlay_->set(settings::ClientCertFile.name, Text(options.certFile));
  if (!options.keyFile.empty()) overlay_->set(settings::ClientKeyFile.name, Text(options.keyFile));
  if (!options.keyPassphraseFile.empty())
    overlay_->set(settings::ClientKeyPassphrase.name,
                  readSecretFile(options.keyPassphraseFile).reveal());
  if (options.insecure) overlay_->set(settings::TlsVerify.name, false);
  if (!options.wctpVersion.empty())
    overlay_->set(settings::WctpVersion.name, Text(options.wctpVersion));
  if (!options.tokenFile.empty())
    overlay_->set(settings::WctpToken.name, readSecretFile(options.tokenFile).reveal());
  maxAnswerBytes_ = cli::maxAnswerBytes(*overlay_);
  WctpOptions limits;
  limits.maxAnswerBytes = maxAnswerBytes_;
  // Whatever the control refuses of what comes in is said, so a gateway's post is never turned
  // away in silence.
  limits.noticeRefusals = true;
  auto components = makeRealComponents(
      io_,
      std::make_shared<SodiumSecretProtector>(keyFilePath(options.secretKeyFile, options.settings)),
      limits);
  submitTransfer_ = components.submit.get();
  control_ = std::make_unique<WctpControl>(std::move(components), printer_, nullptr, limits);
  printer_.showCodesOf(*control_);
}

Session::~Session() {
  // The control's components cancel their work before the loop goes.
  control_.reset();
}

// stored_ is assigned only after the new bag has been built, so a file that cannot be opened
// throws without putting a half-made layer in place.
void Session::openSettings() {
  if (use_ != SettingsUse::Defaults) {
    stored_ =
        std::make_unique<LayeredSettings>(settingsPath(options_.settings), systemSettingsPath());
  } else {
    stored_ = std::make_unique<EmptyBag>();
  }
}

void Session::load() {
  for (const auto& setting : settings::all())
    if (setting.secret && overlay_->ReadProperty(setting.name, Text()) != PropertyValue(Text()))
      guardSecretsInMemory();
  try {
    control_->Load(*overlay_);
  } catch (const Error& e) {
    throw SettingsError("a stored setting cannot be used: " + std::string(e.what()));
  }
  const auto proxyValue = overlay_->ReadProperty(settings::Proxy.name, Text());
  // Only submissions go through the proxy: a poller or a server does not stop for it.
  if (const auto* proxy = std::get_if<Text>(&proxyValue);
      use_ == SettingsUse::Submitting && proxy && !proxy->empty() && !isProxyAddress(*proxy))
    throw SettingsError("Proxy '" + *proxy +
                        "' is not a proxy's address: give HOST:PORT or http://HOST:PORT "
                        "(--proxy, or the Proxy setting)");
  if (control_->TlsVerify() == WctpFalse)
    status(
        "warning: TLS verification is off: any server can pose as the gateway (--insecure or "
        "TlsVerify)",
        Priority::Warning);
  // A gateway that "auto" asked in an earlier run is not asked again.
  if (control_->WctpVersion() == "auto") {
    const auto known = GatewayVersions(GatewayVersions::defaultFile()).find(control_->URL());
    // A kept value that names no version is asked again.
    if (IsWctpVersionSetting(known) && known != "auto") control_->NegotiatedVersion(known);
  }
  // The identities are typed as text like every other value (the control writes the message
  // controls and codes as attribute text itself).
  control_->SenderID(xml(control_->SenderID()));
  control_->PollerID(xml(control_->PollerID()));
}

void Session::reload() {
  // The old bag has to stay alive here: the overlay still points at it until rebase(), and the
  // catch block goes back to it.
  auto previous = std::move(stored_);
  try {
    openSettings();
    overlay_->rebase(*stored_);
    load();
  } catch (const std::exception& e) {
    // Undoes both steps in order: the old bag returns to stored_, the overlay points at it again,
    // and load() puts its values back over whatever the failed attempt had set. The caller sees
    // one error type for every cause.
    stored_ = std::move(previous);
    overlay_->rebase(*stored_);
    load();
    throw Error(errc::InvalidCall, e.what());
  }
}

void Session::requireGateway() const {
  if (isUnconfiguredGateway(control_->URL())) throw SettingsError(unconfiguredGatewayMessage());
  // Sent as it stands, "http//host" would ask the name server for a host called "http".
  if (const auto slip = urlSchemeSlip(control_->URL())) throw SettingsError(*slip);
}

Text Session::xml(const Text& text) const {
  return XmlValues(options_.rawXml)(text);
}

// The first status wins; later calls change nothing until restart() clears it.
void Session::finish(int exitStatus) {
  if (!status_) status_ = exitStatus;
}

int Session::run(std::optional<std::chrono::steady_clock::duration> deadline,
                 const std::function<void()>& afterEach) {
  const auto until = deadline ? std::chrono::steady_clock::now() + *deadline
                              : std::chrono::steady_clock::time_point::max();
  while (!status_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      status("no outcome in time", Priority::Error);
      return exitstatus::TimedOut;
    }
    // A loop that looks at nothing between handlers sleeps until the next one, however long.
    if (!deadline && !afterEach && !wakeToLook_) {
      runOne(std::nullopt);
    } else {
      runOne(std::min<std::chrono::steady_clock::duration>(until - now,
                                                           std::chrono::milliseconds(250)));
    }
    if (io_.stopped()) io_.restart();
    if (afterEach && !status_) afterEach();
  }
  keepNegotiatedVersion();
  return *status_;
}

void Session::keepNegotiatedVersion() {
  const auto found = control_->NegotiatedVersion();
  if (found.empty() || found == keptVersion_) return;
  const GatewayVersions versions(GatewayVersions::defaultFile());
  try {
    if (versions.find(control_->URL()) != found) versions.keep(control_->URL(), found);
    keptVersion_ = found;
  } catch (const std::exception& e) {
    status("the version found was not kept: " + std::string(e.what()));
  }
}

void Session::runOne(std::optional<std::chrono::steady_clock::duration> slice) {
  using Clock = std::chrono::steady_clock;
  const bool spinning = spinPaysOff();
  // Telling work already waiting from work waited for takes a look (a system call) before
  // each wait. Only a loop that may spin needs it, and while it does not spin, a look on one
  // turn in eight tells soon enough that the server has grown busy.
  constexpr unsigned LookEvery = 8;
  const bool timing = spinning || (spin_.count() > 0 && ++turns_ % LookEvery == 0);
  if (!timing) {
    if (slice)
      io_.run_one_for(*slice);
    else
      io_.run_one();
    return;
  }
  // Work already waiting is no wait at all.
  if (io_.poll_one() != 0) return;
  const auto waitFrom = Clock::now();
  bool ran = false;
  if (spinning) {
    const auto until = waitFrom + spin_;
    do {
      ran = io_.poll_one() != 0;
    } while (!ran && Clock::now() < until);
  }
  // Without a slice the loop blocks until work comes; a timed wait would wake every second.
  if (!ran) ran = (slice ? io_.run_one_for(*slice) : io_.run_one()) != 0;
  if (ran || slice) noteWait(ran ? Clock::now() - waitFrom : *slice);
}

bool Session::spinPaysOff() const {
  // Looking costs the CPU time spent on it; it saves a wake-up only when the work comes within
  // a small part of the spin. Waits that long mean a server busy most of the time.
  return spin_.count() > 0 && typicalWait_ <= spin_ / 4;
}

void Session::noteWait(std::chrono::steady_clock::duration wait) {
  // A moving average: a single long wait, or a few short ones, change little.
  typicalWait_ += (std::chrono::duration_cast<std::chrono::microseconds>(wait) - typicalWait_) / 4;
}

void Session::onInterrupt(std::function<void()> onSignal) {
  if (!signals_) signals_.emplace(io_);
  signals_->add(SIGINT);
  signals_->add(SIGTERM);
  // One wait takes one signal. A cancelled wait, as when the session ends, arrives with an error
  // and does not reach the handler.
  signals_->async_wait([handler = std::move(onSignal)](const std::error_code& error, int) {
    if (!error) handler();
  });
}

void Session::reloadOnHangup(std::function<void()> afterReload) {
  afterReload_ = std::move(afterReload);
  if (!hangups_) hangups_.emplace(io_);
  hangups_->add(SIGHUP);
  waitForHangup();
}

void Session::waitForHangup() {
  hangups_->async_wait([this](const std::error_code& error, int) {
    if (error) return;
    try {
      reload();
      status("settings re-read");
      if (afterReload_) afterReload_();
    } catch (const std::exception& e) {
      status("the settings were not re-read, the previous ones stay: " + std::string(e.what()),
             Priority::Warning);
    }
    waitForHangup();
  });
}

}  // namespace wctp::cli
