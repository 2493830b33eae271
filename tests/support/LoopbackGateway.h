// A small HTTP/1.1 server on 127.0.0.1 standing in for a WCTP gateway: it records each request
// and answers it as the test says.
//
//   LoopbackGateway gw;                 // listens on a free port at once
//   gw.respondWith(confirmationXml);    // every request gets this body (200, text/xml)
//   control.URL(gw.url());              // "127.0.0.1:PORT/wctp"
//   ...
//   ASSERT_TRUE(gw.waitForRequests(1));
//   EXPECT_EQ(gw.requests()[0].body, expectedDocument);
//
// Answers are taken in this order: the queue (enqueue), else the callback (respondWith a
// function), else the standing answer (respondWith a body or a LoopbackResponse; at first 200
// with an empty body). LoopbackResponse::noAnswer() reads the request and then holds the
// connection. Every answer carries Content-Length and "Connection: close".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackHttp.h"
#include "support/LoopbackTls.h"

namespace wctp::testing {

class LoopbackGateway {
 public:
  /// Computes the answer to a request; runs on the gateway's own thread.
  using Responder = std::function<LoopbackResponse(const LoopbackRequest&)>;

  /// Plain HTTP on 127.0.0.1:port (0: any free port).
  explicit LoopbackGateway(std::uint16_t port = 0);
  /// HTTPS with the given certificate (see LoopbackTls.h); throws when TLS is not built in.
  /// With clientCaPem not empty, a client must show a certificate issued by that CA: the
  /// handshake of one without fails.
  explicit LoopbackGateway(const LoopbackTls& tls, const std::string& clientCaPem = {});
  /// Stops at once: open connections are closed, nothing more is answered.
  ~LoopbackGateway();
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;

  std::uint16_t port() const;
  /// The address of path: "127.0.0.1:PORT/wctp" (with "https://" in front for TLS).
  std::string url(std::string_view path = "/wctp") const;

  /// Every later request gets body with status 200 and text/xml (unless queued answers remain).
  void respondWith(std::string body);
  /// Every later request gets response (unless queued answers remain).
  void respondWith(LoopbackResponse response);
  /// Every later request is answered by responder (unless queued answers remain).
  void respondWith(Responder responder);
  /// The next request not yet answered from the queue gets body (200, text/xml).
  void enqueue(std::string body);
  void enqueue(LoopbackResponse response);
  /// From now on requests are read and never answered.
  void neverAnswer() { respondWith(LoopbackResponse::noAnswer()); }

  /// Every complete request received so far, in order of arrival.
  std::vector<LoopbackRequest> requests() const;
  std::size_t requestCount() const;
  /// The most requests that were ever received and not yet answered at one time.
  std::size_t mostAtOnce() const;
  /// Waits until count requests have arrived or timeout has passed; true when they have.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  bool tls_ = false;
  std::unique_ptr<LoopbackServerThread> server_;
};

}  // namespace wctp::testing
