// The server and poller roles of a wctp::Client: a WctpControl on the client's io_context whose
// events reach the host as Event values.
#pragma once

#include <memory>
#include <optional>

#include "wctp/Client.h"

namespace wctp::detail {

/// The client's gateway, TLS material, version, token and time limit on control.
void applyConnection(WctpControl& control, const ClientOptions& options);

class ClientRoles {
 public:
  ClientRoles(const asio::any_io_executor& executor, const ClientOptions& options);

  void onEvent(EventHandler handler);
  std::uint16_t startServer(const ServerOptions& server);
  void stopServer();
  bool startPolling(const PollingOptions& polling);
  void stopPolling();

 private:
  /// The control, made at the first role started.
  WctpControl& control();
  /// The client's options, and the poller's once it started, on the control.
  void applyOptions();

  asio::any_io_executor executor_;
  const ClientOptions& options_;
  EventAdapter events_;
  std::unique_ptr<WctpControl> control_;
  std::optional<PollingOptions> polling_;
};

}  // namespace wctp::detail
