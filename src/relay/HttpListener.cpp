/*
 * Accepts connections on one port and carries each through a cycle: read bytes, feed them to the
 * parser, hand the complete request to the handler, write its reply, then begin again or close.
 * Shared holds the acceptor, the limits and the set of open connections, and starts the next
 * accept whenever one ends or a connection closes. A Connection refers back to Shared weakly, so
 * replies and timers that come late find nothing and do nothing. No state here is locked, so the
 * io_context's handlers, the replies and the calls to the listener must not run at the same time.
 */
#include "relay/HttpListener.h"

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <set>

#include "modWCTP/HttpDate.h"
#include "modWCTP/Replies.h"
#include "modWCTP/RequestParser.h"
#include "wctp/platform/SystemClock.h"

namespace wctp::relay {

namespace {

using asio::ip::tcp;

// A status not listed still gets a phrase, "Error", so the status line stays complete.
std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

/// The reply on the wire; keepOpen tells the client the connection stays.
std::string serialized(const HttpReply& reply, bool keepOpen) {
  // The extra header lines go in as they are, so each must bring its own CR LF; the empty line
  // after them ends the header. Content-Length counts the body's bytes.
  std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(reasonOf(reply.status)) +
                     "\r\nDate: " + FormatHttpDate(GmtNow(SystemClock(), SystemTimeZone())) +
                     "\r\nContent-Type: " + reply.contentType +
                     "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                     (keepOpen ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
  wire += reply.headers;
  wire += "\r\n";
  wire += reply.body;
  return wire;
}

/// The client may send another request on the connection: HTTP/1.1, no "Connection: close", and
/// a body framed by its length (a request without one takes whatever follows as its body).
bool staysOpen(const std::string& header) {
  // The version is the last eight characters of the request line: "GET / HTTP/1.0" fails here and
  // its connection closes after the reply.
  const auto lineEnd = header.find("\r\n");
  const auto requestLine = std::string_view(header).substr(0, lineEnd);
  if (requestLine.size() < 8 || requestLine.substr(requestLine.size() - 8) != "HTTP/1.1")
    return false;
  // Header names and the word "close" count in either case, so the search runs on a lowered copy.
  std::string lowered(header);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto at = lowered.find("\r\nconnection:"); at != std::string::npos;
       at = lowered.find("\r\nconnection:", at + 1)) {
    // The search starts two characters on, past the CR LF that begins the match; otherwise it
    // would find that one and the value would be empty.
    const auto valueEnd = lowered.find("\r\n", at + 2);
    if (lowered.substr(at, valueEnd - at).find("close") != std::string::npos) return false;
  }
  return lowered.find("\r\ncontent-length:") != std::string::npos ||
         lowered.find("\r\ntransfer-encoding:") != std::string::npos;
}

}  // namespace

// The listener's state, held by shared_ptr so that a pending accept can keep a weak reference and
// see whether the listener still exists.
struct HttpListener::Shared : std::enable_shared_from_this<Shared> {
  struct Connection;

  Shared(asio::io_context& io, RelayListener where, Limits limits, Handler handler)
      : io(io),
        where(std::move(where)),
        limits(limits),
        handler(std::move(handler)),
        acceptor(io) {}

  void accept();
  void admit(tcp::socket socket);
  void closed(const std::shared_ptr<Connection>& connection);
  bool allowed(const std::string& address) const {
    if (ranges.empty()) return true;
    for (const auto& range : ranges)
      if (range.contains(address)) return true;
    return false;
  }

  asio::io_context& io;
  RelayListener where;
  Limits limits;
  Handler handler;
  std::vector<AddressRange> ranges;
  tcp::acceptor acceptor;
  // Owns the connections: while a handler works on its answer no socket operation need be pending,
  // and this entry alone keeps the connection alive.
  std::set<std::shared_ptr<Connection>> open;
  bool accepting = false;  ///< an accept is pending
  bool stopped = false;
};

// One client's connection and the request under way on it. Reads and writes hold a strong
// reference, as their buffers are members; timers and the handler's Respond hold a weak one, so
// neither keeps a closed connection alive.
struct HttpListener::Shared::Connection : std::enable_shared_from_this<Connection> {
  Connection(const std::shared_ptr<Shared>& owner, tcp::socket socket, std::string peer)
      : owner(owner),
        socket(std::move(socket)),
        timer(owner->io),
        parser(RequestParser::Limits{owner->limits.maxRequestBytes}),
        peer(std::move(peer)) {}

  void start() {
    awaitRequest();
    read();
  }

  /// Waits for the next request: one that has not begun by the deadline ends the connection
  /// quietly, one begun and not complete gets 408.
  void awaitRequest() {
    const auto shared = owner.lock();
    if (!shared) return;
    timer.expires_after(shared->limits.requestTimeout);
    // A wait that is cancelled or replaced by a new deadline ends with an error and must do
    // nothing.
    timer.async_wait([weak = weak_from_this()](std::error_code error) {
      const auto self = weak.lock();
      if (!self || error) return;
      if (self->begun) {
        self->refuse(408);
      } else {
        self->close();
      }
    });
  }

  void read() {
    socket.async_read_some(asio::buffer(buffer),
                           [self = shared_from_this()](std::error_code error, std::size_t n) {
                             self->onRead(error, n);
                           });
  }

  void onRead(std::error_code error, std::size_t n) {
    // Bytes count only while a request is being read; a read that ends after close() is dropped
    // here.
    if (handed || closing) return;
    if (error) return close();
    take(std::string_view(buffer.data(), n));
  }

  /// Feeds bytes to the request under way; reads on while it is incomplete.
  void take(std::string_view bytes) {
    // Marks the request as begun, which decides between a 408 and a quiet close at the deadline.
    begun = begun || !bytes.empty();
    switch (parser.feed(bytes)) {
      case RequestParser::Status::NeedMore:
        // A client that asked first gets the interim reply once per request, however many reads
        // its body takes.
        if (parser.expectsContinue() && !continued) {
          continued = true;
          asio::async_write(socket, asio::buffer(ContinueReply),
                            [self = shared_from_this()](std::error_code, std::size_t) {});
        }
        return read();
      case RequestParser::Status::Failed:
        return refuse(parser.errorStatus());
      // The parser's unread bytes are the tail of those just fed: of 500 bytes with 120 unread,
      // the part from 380 on is kept.
      case RequestParser::Status::Complete:
        // A client that sent its next request already has it read at once after this one.
        next.assign(bytes.substr(bytes.size() - parser.unreadBytes()));
        return hand();
    }
  }

  // Passes the complete request to the handler and starts the deadline for its answer. No read is
  // started until the answer is out, so requests on one connection are answered in order.
  void hand() {
    handed = true;
    const auto shared = owner.lock();
    if (!shared) return close();
    ++served;
    // The count includes this request: with a limit of 1000, the 1000th gives 1000 < 1000, false,
    // and its reply says "Connection: close".
    keepOpen = staysOpen(parser.header()) && served < shared->limits.maxRequestsPerConnection;
    // Setting a new expiry also cancels the wait for the request, so the one timer now guards the
    // answer.
    timer.expires_after(shared->limits.answerTimeout);
    timer.async_wait([weak = weak_from_this()](std::error_code error) {
      if (const auto self = weak.lock(); self && !error) {
        self->keepOpen = false;
        self->send(replyOf(503, "text/html", "<TITLE>503</TITLE><H1>No answer in time</H1>",
                           "Retry-After: 1\r\n"));
      }
    });
    HttpRequest request;
    const auto& header = parser.header();
    const auto lineEnd = header.find("\r\n");
    // From "POST /wctp HTTP/1.1" the method is what precedes the first space and the target what
    // lies between the two, "/wctp". A line without a space becomes the method, with an empty
    // target.
    const std::string_view line(header.data(), lineEnd == std::string::npos ? 0 : lineEnd);
    const auto space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      const auto target = line.substr(space + 1);
      request.target = std::string(target.substr(0, target.find(' ')));
    }
    request.body = parser.takeBody();
    request.peer = peer;
    request.wctpPost = parser.isWctpPost();
    // The number ties a Respond to its request: one called again after the connection has moved on
    // to the next request no longer matches and is dropped.
    const auto answering = ++answeringRequest;
    shared->handler(std::move(request), [weak = weak_from_this(), answering](HttpReply reply) {
      if (const auto self = weak.lock(); self && self->answeringRequest == answering)
        self->send(std::move(reply));
    });
  }

  // Answers with a short page and ends the connection, since after a failed or unfinished request
  // the start of the next one is not known.
  void refuse(int status) {
    keepOpen = false;
    send(replyOf(status, "text/html",
                 "<TITLE>" + std::to_string(status) + "</TITLE><H1>" +
                     std::string(reasonOf(status)) + "</H1>",
                 status == 503 ? "Retry-After: 1\r\n" : ""));
  }

  void send(HttpReply answer) {
    // The first reply wins, whether from the handler or from the deadline; a later one is dropped.
    if (answered || closing) return;
    answered = true;
    timer.cancel();
    // Kept in a member because the write needs the bytes until it completes.
    wire = serialized(answer, keepOpen);
    asio::async_write(socket, asio::buffer(wire),
                      [self = shared_from_this()](std::error_code error, std::size_t) {
                        if (!error && self->keepOpen) return self->nextRequest();
                        std::error_code ignored;
                        // Ends the sending side first, so the client sees the end of the reply
                        // before the socket is closed.
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                      });
  }

  /// The connection stays for the client's next request.
  void nextRequest() {
    parser = RequestParser(RequestParser::Limits{owner.lock() ? owner.lock()->limits.maxRequestBytes
                                                              : std::size_t{0}});
    // Must be reset before reading on: with handed still set, onRead() would drop the next
    // request's bytes.
    handed = answered = continued = begun = false;
    wire.clear();
    // Comes before take(), which may hand over a complete request at once and set the answer's
    // deadline; the other way round this call would replace that deadline.
    awaitRequest();
    if (next.empty()) return read();
    // next is emptied before the call because take() may fill it again; the old bytes live in the
    // temporary until take() returns.
    take(std::exchange(next, std::string()));
  }

  void close() {
    // Runs once, however many handlers report the end; closing the socket makes a pending read or
    // write finish with an error.
    if (closing) return;
    closing = true;
    timer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (const auto shared = owner.lock()) shared->closed(shared_from_this());
  }

  static constexpr std::string_view ContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

  // Weak, since Shared owns the connections through its set and a strong reference back would form
  // a cycle.
  std::weak_ptr<Shared> owner;
  tcp::socket socket;
  asio::steady_timer timer;
  RequestParser parser;
  std::string peer;
  std::array<char, 16384> buffer{};
  std::string wire;  ///< the reply going out
  std::string next;  ///< bytes of the next request, read with the one before
  std::size_t served = 0;
  std::uint64_t answeringRequest = 0;  ///< the request whose answer is awaited
  // These four belong to one request and are reset in nextRequest(); served and answeringRequest
  // run on for the life of the connection.
  bool continued = false, handed = false, answered = false, begun = false;
  bool keepOpen = false, closing = false;
};

void HttpListener::Shared::accept() {
  // At most one accept is pending. At maxConnections none is started, and further clients wait in
  // the system's queue until closed() calls here again.
  if (stopped || accepting || !acceptor.is_open() || open.size() >= where.maxConnections) return;
  accepting = true;
  acceptor.async_accept([weak = weak_from_this()](std::error_code error, tcp::socket socket) {
    const auto self = weak.lock();
    if (!self) return;
    self->accepting = false;
    // Closing the acceptor aborts the pending accept, and the chain of accepts ends here.
    if (error == asio::error::operation_aborted) return;
    if (!error) self->admit(std::move(socket));
    self->accept();
  });
}

void HttpListener::Shared::admit(tcp::socket socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  // The peer may be gone already; the socket then closes as it goes out of scope.
  if (error) return;
  auto address = endpoint.address().to_string();
  // A peer the port does not take is closed before it has sent anything.
  if (!allowed(address)) return;
  // An answer is one write, and the sender waits for it: it goes out at once, not held back.
  socket.set_option(tcp::no_delay(true), error);
  auto connection =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(address));
  open.insert(connection);
  connection->start();
}

void HttpListener::Shared::closed(const std::shared_ptr<Connection>& connection) {
  open.erase(connection);
  accept();  // a connection fewer: there may be room again
}

HttpListener::HttpListener(asio::io_context& io, const RelayListener& where, Limits limits,
                           Handler handler)
    : shared_(std::make_shared<Shared>(io, where, limits, std::move(handler))) {
  for (const auto& text : where.allow)
    if (const auto range = AddressRange::parse(text)) shared_->ranges.push_back(*range);
}

HttpListener::~HttpListener() {
  stop();
  // Closes the sockets directly, not through Connection::close(), which would call back into
  // closed() and accept(). Operations still pending complete later with an error and find no
  // owner.
  for (const auto& connection : std::set(shared_->open)) {
    connection->timer.cancel();
    std::error_code ignored;
    connection->socket.close(ignored);
  }
  shared_->open.clear();
}

void HttpListener::start() {
  const auto& where = shared_->where;
  std::error_code error;
  const auto address =
      asio::ip::make_address(where.address.empty() ? "0.0.0.0" : where.address, error);
  const auto named = [&](const std::string& what) {
    return where.address + " port " + std::to_string(where.port) + ": " + what;
  };
  if (error) throw std::system_error(error, named("not an address"));
  auto& acceptor = shared_->acceptor;
  const tcp::endpoint endpoint(address, where.port);
  // Each step runs only if those before it succeeded, so error keeps the first failure for the
  // exception.
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(error, named("cannot listen"));
  }
  // Read back from the socket: with port 0 configured the system picks one, and port() then gives
  // the real number.
  port_ = acceptor.local_endpoint().port();
  shared_->stopped = false;
  shared_->accept();
}

void HttpListener::stop() {
  shared_->stopped = true;
  std::error_code ignored;
  shared_->acceptor.close(ignored);
}

std::size_t HttpListener::connections() const {
  return shared_->open.size();
}

}  // namespace wctp::relay
