/*
 * Acts as a plain HTTP forward proxy that connects only to loopback addresses. Each accepted
 * client gets a session that reads one absolute-form request, records it, works out its
 * destination, rewrites it to origin form and sends it upstream, then copies the answer back in
 * chunks until the target closes. A request it can't frame, won't forward or can't deliver is
 * answered with an error status instead. The handlers run on one server thread and hold their
 * session alive by a shared pointer; the recorded requests are shared with the test under a mutex.
 */
#include "support/LoopbackProxy.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace wctp::testing {

struct LoopbackProxy::Core {
  void record(const LoopbackRequest& request) {
    const std::lock_guard lock(mutex);
    received.push_back(request);
    arrived.notify_all();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<LoopbackRequest> received;
};

namespace {

using asio::ip::tcp;

/// Where an absolute-form target points.
struct Destination {
  tcp::endpoint endpoint;
  std::string path;  ///< origin form: "/wctp"
};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

/// The loopback destination of target, or nullopt when it is not an http URL on loopback.
std::optional<Destination> loopbackDestination(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  // substr clamps to the target's length, so a short or origin-form target such as "/wctp" just
  // fails the comparison.
  if (lowered(target.substr(0, scheme.size())) != scheme) return std::nullopt;
  target.remove_prefix(scheme.size());
  const auto slash = std::min(target.find('/'), target.size());
  const std::string_view authority = target.substr(0, slash);
  const std::string path = slash < target.size() ? std::string(target.substr(slash)) : "/";

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" closes at 4,
    // giving host "::1" and port "8080".
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned short number = 80;
  if (!port.empty()) {
    // Parsing into an unsigned short rejects ports above 65535, and the end check rejects trailing
    // characters as in "80a"; an empty port keeps 80.
    const auto [last, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || last != port.data() + port.size()) return std::nullopt;
  }
  asio::error_code bad;
  // make_address takes only numeric addresses, so no name is looked up and every name but
  // localhost is refused.
  const auto address = lowered(host) == "localhost"
                           ? asio::ip::address(asio::ip::address_v4::loopback())
                           : asio::ip::make_address(std::string(host), bad);
  if (bad || !address.is_loopback()) return std::nullopt;
  return Destination{{address, number}, path};
}

/// The request as the target gets it: origin-form, one request per connection.
std::string forwarded(const LoopbackRequest& request, const std::string& path) {
  std::string out = request.method + " " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    const auto key = lowered(name);
    // These concern only the client's hop to the proxy. The Connection: close added below asks the
    // target to close after its answer, which is how relayAnswer finds the end.
    if (key == "connection" || key == "proxy-connection" || key == "keep-alive" ||
        key == "proxy-authorization")
      continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += request.body;
  return out;
}

/// One client connection: its request goes to the target, whose answer comes back unchanged.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(tcp::socket client, LoopbackProxy::Core& core)
      : client_(std::move(client)), upstream_(client_.get_executor()), core_(core) {}

  void start() { readRequest(); }

 private:
  void readRequest() {
    client_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
          if (error) return;
          switch (self->reader_.feed({self->buffer_.data(), size})) {
            case LoopbackRequestReader::Status::Incomplete:
              return self->readRequest();
            case LoopbackRequestReader::Status::Complete:
              return self->forward(self->reader_.take());
            case LoopbackRequestReader::Status::Malformed:
              return self->refuse(400);
            case LoopbackRequestReader::Status::TooLarge:
              return self->refuse(413);
          }
        });
  }

  void forward(const LoopbackRequest& request) {
    // Recorded before the destination check, so a request refused with 403 still shows up with its
    // original target and headers.
    core_.record(request);
    const auto destination = loopbackDestination(request.target);
    if (!destination) return refuse(403);
    outgoing_ = forwarded(request, destination->path);
    upstream_.async_connect(
        destination->endpoint, [self = shared_from_this()](const asio::error_code& error) {
          if (error) return self->refuse(502);
          asio::async_write(self->upstream_, asio::buffer(self->outgoing_),
                            [self](const asio::error_code& failed, std::size_t) {
                              if (failed) return self->refuse(502);
                              self->relayAnswer();
                            });
        });
  }

  void relayAnswer() {
    upstream_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
          if (error) return self->finish();  // the target closed: the answer is complete
          // The next read starts only after this write is done, because both use buffer_ and
          // reading earlier would overwrite bytes still being sent.
          asio::async_write(self->client_, asio::buffer(self->buffer_.data(), size),
                            [self](const asio::error_code& failed, std::size_t) {
                              if (!failed) self->relayAnswer();
                            });
        });
  }

  void refuse(int status) {
    auto refusal = LoopbackResponse::withBody({}, status);
    refusal.contentType = "text/plain";
    // No write is in progress whenever a refusal starts, so outgoing_ can be overwritten.
    outgoing_ = refusal.wire();
    asio::async_write(client_, asio::buffer(outgoing_),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (!error) self->finish();
                      });
  }

  void finish() {
    asio::error_code ignored;
    // After a refusal the upstream socket may never have been opened; closing it then does
    // nothing.
    upstream_.close(ignored);
    // Only the sending side closes, telling the client the answer has ended while its remaining
    // bytes are still read.
    client_.shutdown(tcp::socket::shutdown_send, ignored);
    drainUntilClosed(client_, buffer_, shared_from_this());
  }

  tcp::socket client_;
  tcp::socket upstream_;
  LoopbackProxy::Core& core_;
  LoopbackRequestReader reader_;
  std::array<char, 16384> buffer_{};
  std::string outgoing_;
};

void acceptNext(tcp::acceptor& acceptor, LoopbackProxy::Core& core) {
  acceptor.async_accept([&acceptor, &core](const asio::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) std::make_shared<ProxySession>(std::move(socket), core)->start();
    acceptNext(acceptor, core);
  });
}

}  // namespace

LoopbackProxy::LoopbackProxy()
    : core_(std::make_shared<Core>()), server_(std::make_unique<LoopbackServerThread>()) {
  acceptNext(server_->acceptor(), *core_);
  server_->run();
}

LoopbackProxy::~LoopbackProxy() {
  // Joins the server's thread, so no handler runs while the members are destroyed.
  server_->stop();
}

std::uint16_t LoopbackProxy::port() const {
  return server_->port();
}

std::string LoopbackProxy::address() const {
  return "127.0.0.1:" + std::to_string(port());
}

std::vector<LoopbackRequest> LoopbackProxy::requests() const {
  const std::lock_guard lock(core_->mutex);
  return core_->received;
}

bool LoopbackProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // The predicate is tested before waiting, so requests that arrived before the call are counted
  // as well.
  return core_->arrived.wait_for(lock, timeout, [&] { return core_->received.size() >= count; });
}

}  // namespace wctp::testing
