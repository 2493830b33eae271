// A small HTTP/1.1 server on Asio for the relay's ports: one request per connection, framed by
// the library's request parser within limits of size and time, answered whenever its handler
// is ready (after a commit, a check of a security code, a look into the store).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modWCTP/AddressRange.h"
#include "wctp/Relay.h"

namespace wctp::relay {

/// One complete request.
struct HttpRequest {
  std::string method;  ///< as sent ("POST")
  std::string target;  ///< the request target ("/wctp", "/?q=abc")
  std::string body;
  std::string peer;  ///< the peer's address
  bool wctpPost = false;
};

/// Sends the whole reply (status line, header block and body) and ends the connection; called at
/// most once. Harmless once the connection or the listener is gone.
using Respond = std::function<void(std::string reply)>;

class HttpListener {
 public:
  struct Limits {
    std::size_t maxRequestBytes = 4u * 1024u * 1024u;
    std::chrono::seconds requestTimeout{30};  ///< from the accept to the complete request
    std::chrono::seconds answerTimeout{120};  ///< from the complete request to the answer
  };
  using Handler = std::function<void(HttpRequest request, Respond respond)>;

  HttpListener(asio::io_context& io, const RelayListener& where, Limits limits, Handler handler);
  /// Closes the port and every connection.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  /// Binds and listens; throws std::system_error naming the address and port.
  void start();
  /// Takes no more connections; those open are answered.
  void stop();
  std::uint16_t port() const { return port_; }
  /// Connections open now.
  std::size_t connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
};

/// A complete reply with status (and its reason), content type, body and further header lines.
std::string httpReply(int status, std::string_view contentType, std::string_view body,
                      std::string_view extraHeaders = {});

}  // namespace wctp::relay
