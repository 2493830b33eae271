// What the loopback servers share: the request and response records, a reader that frames one
// HTTP/1.1 request, and a thread that runs an io_context with a listener on 127.0.0.1.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wctp::testing {

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

/// One request as a loopback server received it.
struct LoopbackRequest {
  std::string method;
  std::string target;       ///< as in the request line: "/wctp", or "http://..." at a proxy
  std::string version;      ///< "HTTP/1.1"
  LoopbackHeaders headers;  ///< in order, names and values as sent (values trimmed)
  std::string body;         ///< exactly the bytes announced by Content-Length

  /// The value of the first header called name, in any case; empty when there is none.
  std::string header(std::string_view name) const;
  /// True when a header called name (in any case) was sent.
  bool hasHeader(std::string_view name) const;
};

/// One answer of the loopback gateway. It always goes out with Content-Length and
/// "Connection: close", and the connection closes after it.
struct LoopbackResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/xml";
  LoopbackHeaders headers;  ///< further header lines
  /// When set, these bytes are sent instead, exactly as they stand (for broken answers).
  std::optional<std::string> raw;
  /// When true nothing is sent: the connection is held open until the client or the server goes.
  bool hold = false;
  /// When true the connection is reset (RST) once the answer's bytes are out, instead of closed.
  bool reset = false;
  /// How long the answer waits before it goes out (a slow gateway).
  std::chrono::milliseconds delay{0};

  /// An answer with body and status.
  static LoopbackResponse withBody(std::string body, int status = 200) {
    LoopbackResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
  /// An answer that never comes.
  static LoopbackResponse noAnswer() {
    LoopbackResponse silent;
    silent.hold = true;
    return silent;
  }
  /// The bytes of this answer on the wire.
  std::string wire() const;
};

/// Frames one request from the bytes of a connection: the header block up to the empty line,
/// then a body of Content-Length bytes (no length: no body).
class LoopbackRequestReader {
 public:
  enum class Status { Incomplete, Complete, Malformed, TooLarge };

  static constexpr std::size_t MaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t MaxBodyBytes = 256u * 1024u * 1024u;

  /// Takes the next bytes; Complete once the whole request is in.
  Status feed(std::string_view bytes);
  /// The request once feed has said Complete.
  LoopbackRequest take() { return std::move(request_); }

 private:
  Status parseHeaderBlock(std::size_t end);

  std::string buffer_;
  std::optional<std::size_t> bodyStart_;
  std::size_t contentLength_ = 0;
  LoopbackRequest request_;
};

/// A port of 127.0.0.1 on which nothing listens (it was bound a moment ago and released).
std::uint16_t closedPort();

/// An io_context on its own thread with an acceptor on 127.0.0.1 (port 0: any free port).
/// Destruction stops the loop and joins the thread: handlers must not block.
class LoopbackServerThread {
 public:
  explicit LoopbackServerThread(std::uint16_t port = 0);
  ~LoopbackServerThread();
  LoopbackServerThread(const LoopbackServerThread&) = delete;
  LoopbackServerThread& operator=(const LoopbackServerThread&) = delete;

  asio::io_context& io() { return io_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  std::uint16_t port() const { return port_; }
  /// Starts the thread; the first accept must be pending already.
  void run();
  /// Stops the loop and joins the thread; harmless when repeated.
  void stop();

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// Reads and drops whatever arrives until the peer closes, keeping the session (held by the
/// handler) and with it the connection alive until then.
template <class Stream, class Session>
void drainUntilClosed(Stream& stream, std::array<char, 16384>& buffer,
                      std::shared_ptr<Session> session) {
  stream.async_read_some(asio::buffer(buffer),
                         [&stream, &buffer, session](const asio::error_code& error, std::size_t) {
                           if (!error) drainUntilClosed(stream, buffer, session);
                         });
}

}  // namespace wctp::testing
