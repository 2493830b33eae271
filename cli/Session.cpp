#include "Session.h"

#include <iostream>

#include "platform/JsonPropertyBag.h"

namespace wctp::cli {

void status(const std::string& line) {
  std::cerr << "wctp: " << line << std::endl;
}

Session::Session(const GlobalOptions& options, bool useSettingsFile)
    : printer_(std::cout, std::cerr, LineFormat(options.json)), signals_(io_) {
  if (useSettingsFile) {
    stored_ =
        std::make_unique<JsonPropertyBag>(JsonPropertyBag::open(settingsPath(options.settings)));
  } else {
    stored_ = std::make_unique<EmptyBag>();
  }
  overlay_ = std::make_unique<OverlayBag>(*stored_);
  if (!options.url.empty()) overlay_->set("URL", Text(options.url));
  if (!options.sender.empty()) overlay_->set("SenderID", Text(options.sender));
  if (!options.proxy.empty()) overlay_->set("Proxy", Text(options.proxy));
  if (options.timeout >= 0)
    overlay_->set("SubmitTimeout", static_cast<std::int32_t>(options.timeout));
  if (options.debug) overlay_->set("DebugFlag", true);
  if (!options.securityCodeFile.empty())
    overlay_->set("SecurityCode", Text(readSecretFile(options.securityCodeFile)));
  if (!options.caFile.empty()) overlay_->set("CaFile", Text(options.caFile));
  if (!options.certFile.empty()) overlay_->set("ClientCertFile", Text(options.certFile));
  if (!options.keyFile.empty()) overlay_->set("ClientKeyFile", Text(options.keyFile));
  if (!options.keyPassphraseFile.empty())
    overlay_->set("ClientKeyPassphrase", Text(readSecretFile(options.keyPassphraseFile)));
  if (options.insecure) overlay_->set("TlsVerify", false);
  control_ = std::make_unique<WctpControl>(io_, printer_);
  printer_.showCodesOf(*control_);
}

Session::~Session() {
  // The control's components cancel their work before the loop goes.
  control_.reset();
}

void Session::load() {
  control_->Load(*overlay_);
  if (control_->TlsVerify() == WctpFalse)
    status(
        "warning: TLS verification is off: any server can pose as the gateway (--insecure or "
        "TlsVerify)");
}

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
      status("no outcome in time");
      return 1;
    }
    const auto slice =
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(250));
    io_.run_one_for(slice);
    if (io_.stopped()) io_.restart();
    if (afterEach && !status_) afterEach();
  }
  return *status_;
}

void Session::onInterrupt(std::function<void()> onSignal) {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([handler = std::move(onSignal)](const std::error_code& error, int) {
    if (!error) handler();
  });
}

}  // namespace wctp::cli
