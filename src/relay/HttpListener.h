// A small HTTP/1.1 server on Asio for the relay's ports: requests framed by the library's request
// parser within limits of size and time, each answered whenever its handler is ready (after a
// commit, a check of a security code, a look into the store), one after another on a connection
// that the client keeps open.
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

/// A reply: its status, its body and the type of that, and further header lines (each ended by
/// CR LF). The listener adds Date, Content-Length and Connection.
struct HttpReply {
  int status = 200;
  std::string contentType = "text/xml";
  std::string body;
  std::string headers;
};

/// Sends the reply; called at most once. Harmless once the connection or the listener is gone.
using Respond = std::function<void(HttpReply reply)>;

class HttpListener {
 public:
  struct Limits {
    std::size_t maxRequestBytes = 4u * 1024u * 1024u;
    /// From the accept, or the last answer, to the complete request; a connection that has sent
    /// nothing by then is closed quietly.
    std::chrono::seconds requestTimeout{30};
    std::chrono::seconds answerTimeout{120};  ///< from the complete request to the answer
    std::size_t maxRequestsPerConnection = 1000;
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

/// The reply with status and body, of contentType.
inline HttpReply replyOf(int status, std::string contentType, std::string body,
                         std::string headers = {}) {
  return {status, std::move(contentType), std::move(body), std::move(headers)};
}
/// A WCTP document as the reply.
inline HttpReply xmlReply(std::string document) {
  return replyOf(200, "text/xml", std::move(document));
}
/// The reply of a port for WCTP posts to anything else.
inline HttpReply notAWctpPostReply() {
  return replyOf(404, "text/html",
                 "<TITLE>Not Found</TITLE><H1>This port takes WCTP posts to /wctp</H1>");
}

}  // namespace wctp::relay
