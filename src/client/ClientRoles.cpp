/*
 * Runs the server and the poller of a client on one WctpControl, made when the first of them
 * starts, with its events going to events_. Each start puts the client's options on the control
 * again before it switches its role on, and a stop does nothing while there is no control. A
 * handler can be set before either role has started, as events_ does not depend on the control.
 */
#include "client/ClientRoles.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace wctp::detail {

namespace {

/// The settings a control takes only through Load, over the defaults of the rest.
class SettingsBag final : public PropertyBag {
 public:
  explicit SettingsBag(std::map<Text, PropertyValue> values) : values_(std::move(values)) {}
  PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) override {
    const auto found = values_.find(name);
    return found == values_.end() ? defaultValue : found->second;
  }
  // The bag only supplies values to a Load, so writes are dropped.
  void WriteProperty(const Text&, const PropertyValue&, const PropertyValue&) override {}

 private:
  std::map<Text, PropertyValue> values_;
};

}  // namespace

ClientRoles::ClientRoles(const asio::any_io_executor& executor, const ClientOptions& options)
    : executor_(executor), options_(options) {}

void ClientRoles::onEvent(EventHandler handler) {
  events_.onEvent(std::move(handler));
}

WctpControl& ClientRoles::control() {
  if (control_) return *control_;
  // The control's platform runs on an io_context: the executor must belong to one.
  const auto* const ioExecutor = executor_.target<asio::io_context::executor_type>();
  // target gives null for every other executor type, and that includes a strand over an
  // io_context.
  if (ioExecutor == nullptr)
    throw std::logic_error("the server and the poller of wctp::Client need an io_context");
  control_ = std::make_unique<WctpControl>(ioExecutor->context(), events_);
  applyOptions();
  return *control_;
}

void applyConnection(WctpControl& control, const ClientOptions& options) {
  control.URL(options.url);
  control.CaFile(options.tls.caFile);
  control.ClientCertFile(options.tls.clientCertFile);
  control.ClientKeyFile(options.tls.clientKeyFile);
  control.ClientKeyPassphrase(options.tls.clientKeyPassphrase);
  control.TlsVerify(options.tls.verify ? WctpTrue : WctpFalse);
  control.WctpVersion(options.version);
  control.WctpToken(options.token);
  // Rounded up to whole seconds: 1500 ms becomes 2, and 200 ms becomes 1 instead of 0. The clamp
  // keeps the value within the 16 bits of the cast.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.requestTimeout).count();
  control.SubmitTimeout(static_cast<std::int16_t>(std::clamp<std::int64_t>(seconds, 0, 32767)));
}

void ClientRoles::applyOptions() {
  auto& c = *control_;
  applyConnection(c, options_);
  c.SenderID(options_.senderId);
  c.SecurityCode(options_.securityCode);
  c.MiscInfo(options_.miscInfo);
  if (polling_) {
    c.PollerID(polling_->pollerId);
    c.pollerpassword(polling_->password);
    c.MinPollInterval(static_cast<std::int32_t>(polling_->interval.count()));
  }
}

std::uint16_t ClientRoles::startServer(const ServerOptions& server) {
  auto& c = control();
  // A running host sets the number of connection slots only through its settings.
  SettingsBag settings({{"MaxServers", static_cast<std::int32_t>(server.maxServers)}});
  c.Load(settings);
  // The Load above put the settings missing from the bag back to their defaults, so the client's
  // options, and the poller's if it has started, must go on again.
  applyOptions();
  c.ServerBindAddress(server.bindAddress);
  c.WCTPServer(WCTPServerStart, server.port);
  // The port comes from the control, not from the request; 0 means that nothing is listening.
  return c.ServerListening() ? static_cast<std::uint16_t>(c.ServerLocalPort()) : 0;
}

void ClientRoles::stopServer() {
  if (control_) control_->WCTPServer(WCTPServerStop, 0);
}

bool ClientRoles::startPolling(const PollingOptions& polling) {
  // Stored first, because applyOptions reads it, both here and at a later startServer.
  polling_ = polling;
  auto& c = control();
  // A control made earlier for the server does not have these polling options yet.
  applyOptions();
  return c.WCTPPolling(WCTPPollingStart) != 0;
}

void ClientRoles::stopPolling() {
  if (control_) control_->WCTPPolling(WCTPPollingStop);
}

}  // namespace wctp::detail
