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

}  // namespace

std::string httpReply(int status, std::string_view contentType, std::string_view body,
                      std::string_view extraHeaders) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
                      "\r\nDate: " + FormatHttpDate(GmtNow(SystemClock(), SystemTimeZone())) +
                      "\r\nContent-Type: " + std::string(contentType) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n";
  reply += extraHeaders;
  reply += "\r\n";
  reply += body;
  return reply;
}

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
  std::set<std::shared_ptr<Connection>> open;
  bool accepting = false;  ///< an accept is pending
  bool stopped = false;
};

struct HttpListener::Shared::Connection : std::enable_shared_from_this<Connection> {
  Connection(const std::shared_ptr<Shared>& owner, tcp::socket socket, std::string peer)
      : owner(owner),
        socket(std::move(socket)),
        timer(owner->io),
        parser(RequestParser::Limits{owner->limits.maxRequestBytes}),
        peer(std::move(peer)) {}

  void start() {
    armTimer(owner.lock()->limits.requestTimeout, 408);
    read();
  }

  void armTimer(std::chrono::seconds after, int status) {
    timer.expires_after(after);
    timer.async_wait([weak = weak_from_this(), status](std::error_code error) {
      if (const auto self = weak.lock(); self && !error) self->refuse(status);
    });
  }

  void read() {
    socket.async_read_some(asio::buffer(buffer),
                           [self = shared_from_this()](std::error_code error, std::size_t n) {
                             self->onRead(error, n);
                           });
  }

  void onRead(std::error_code error, std::size_t n) {
    if (answered || handed) return;
    if (error) return close();
    const auto status = parser.feed(std::string_view(buffer.data(), n));
    switch (status) {
      case RequestParser::Status::NeedMore:
        if (parser.expectsContinue() && !continued) {
          continued = true;
          asio::async_write(socket, asio::buffer(ContinueReply),
                            [self = shared_from_this()](std::error_code, std::size_t) {});
        }
        return read();
      case RequestParser::Status::Failed:
        return refuse(parser.errorStatus());
      case RequestParser::Status::Complete:
        return hand();
    }
  }

  void hand() {
    handed = true;
    const auto shared = owner.lock();
    if (!shared) return close();
    armTimer(shared->limits.answerTimeout, 503);
    HttpRequest request;
    const auto& header = parser.header();
    const auto lineEnd = header.find("\r\n");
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
    parser = RequestParser();
    shared->handler(std::move(request), [weak = weak_from_this()](std::string reply) {
      if (const auto self = weak.lock()) self->send(std::move(reply));
    });
  }

  void refuse(int status) {
    send(httpReply(status, "text/html",
                   "<TITLE>" + std::to_string(status) + "</TITLE><H1>" +
                       std::string(reasonOf(status)) + "</H1>",
                   status == 503 ? "Retry-After: 1\r\n" : ""));
  }

  void send(std::string text) {
    if (answered) return;
    answered = true;
    timer.cancel();
    reply = std::move(text);
    asio::async_write(socket, asio::buffer(reply),
                      [self = shared_from_this()](std::error_code, std::size_t) {
                        std::error_code ignored;
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                      });
  }

  void close() {
    timer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (const auto shared = owner.lock()) shared->closed(shared_from_this());
  }

  static constexpr std::string_view ContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

  std::weak_ptr<Shared> owner;
  tcp::socket socket;
  asio::steady_timer timer;
  RequestParser parser;
  std::string peer;
  std::array<char, 16384> buffer{};
  std::string reply;
  bool continued = false, handed = false, answered = false;
};

void HttpListener::Shared::accept() {
  if (stopped || accepting || !acceptor.is_open() || open.size() >= where.maxConnections) return;
  accepting = true;
  acceptor.async_accept([weak = weak_from_this()](std::error_code error, tcp::socket socket) {
    const auto self = weak.lock();
    if (!self) return;
    self->accepting = false;
    if (error == asio::error::operation_aborted) return;
    if (!error) self->admit(std::move(socket));
    self->accept();
  });
}

void HttpListener::Shared::admit(tcp::socket socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return;
  auto address = endpoint.address().to_string();
  // A peer the port does not take is closed before it has sent anything.
  if (!allowed(address)) return;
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
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(error, named("cannot listen"));
  }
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
