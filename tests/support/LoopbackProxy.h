// A minimal forward HTTP proxy on 127.0.0.1 for tests: it takes absolute-form requests
// ("POST http://127.0.0.1:PORT/wctp HTTP/1.1"), forwards each to its target and relays the answer
// back, and records every request it was given. Only loopback targets are forwarded; any other
// gets 403. No CONNECT.
//
//   LoopbackProxy proxy;
//   transfer.Proxy(proxy.address());                      // "127.0.0.1:PORT"
//   ...
//   EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:" + port + "/wctp");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/LoopbackHttp.h"

namespace wctp::testing {

class LoopbackProxy {
 public:
  LoopbackProxy();
  /// Stops at once: open connections are closed.
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const;
  /// "127.0.0.1:PORT", the form a proxy setting takes.
  std::string address() const;

  /// Every request the proxy was given, as it arrived (targets in absolute form).
  std::vector<LoopbackRequest> requests() const;
  /// Waits until count requests have arrived or timeout has passed; true when they have.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<LoopbackServerThread> server_;
};

}  // namespace wctp::testing
