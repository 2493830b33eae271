#include "platform/AsioSocketArray.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wctp {

namespace {

using asio::ip::tcp;

constexpr std::int32_t ElementMissing = 340;
constexpr std::int32_t ElementExists = 360;

/// Bytes asked of a TLS stream per read (one record); plain connections read what is waiting.
constexpr std::size_t TlsReadChunk = 16 * 1024;
/// Connections taken from the backlog and not yet accepted or refused; past it, the rest wait in
/// the listen backlog. A backstop: the control keeps fewer waiting.
constexpr std::size_t MaxPendingRequests = 8192;
/// What a held TLS request reads after its handshake, for PeekData.
constexpr std::size_t ShowLimit = 16 * 1024;
/// Reading pauses while this much received data waits for GetData, so a peer cannot fill memory.
constexpr std::size_t ReceiveLimit = 1024 * 1024;
/// The least room made for one read straight into gathered storage.
constexpr std::size_t LeastGatherRead = 16 * 1024;
/// A connection closed while its peer may still send lingers this long, reading and dropping
/// what comes, so that a reply sent before the close is not lost to a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
constexpr std::size_t LingerBytes = 1024 * 1024;
/// Pause before accepting again after a failed accept (out of descriptors, for instance).
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
/// Connections taken from the backlog in one go before the loop serves the others' reads.
constexpr int AcceptBatch = 32;
/// The array's queued work run in one turn of the loop before the others get theirs.
constexpr std::size_t QueuedPerTurn = 64;

[[noreturn]] void fail(const std::error_code& ec) {
  throw Error(ec.value(), ec.message());
}

std::error_code systemError(int number) {
  return {number, std::system_category()};
}

/// Keeps a child process that the host starts from inheriting the descriptor (and the port).
template <typename Socket>
void keepFromChildren(Socket& socket) {
  if (socket.is_open()) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

/// A descriptor that closes with its owner.
class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueDescriptor() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// The error of a failed socket call: a descriptor that would block says would_block.
std::error_code lastSocketError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return systemError(errno);
}

/// What a non-blocking descriptor holds, up to size bytes; eof once the peer has closed.
std::size_t receiveSome(int fd, char* data, std::size_t size, std::error_code& ec) {
  for (;;) {
    const auto n = ::recv(fd, data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      ec = lastSocketError();
      return 0;
    }
  }
}

/// As much of data as a non-blocking descriptor takes now; MSG_MORE in flags holds it back for
/// what follows.
std::size_t sendSome(int fd, std::string_view data, std::error_code& ec, int flags = 0) {
  for (;;) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      ec = lastSocketError();
      return 0;
    }
  }
}

/// The peer's address as text; an IPv4 one is written here, without the C library's formatting
/// machinery, since every connection needs it.
Text addressText(const asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  Text text;
  for (const unsigned part : address.to_v4().to_bytes()) {
    if (!text.empty()) text += '.';
    if (part >= 100) text += static_cast<char>('0' + part / 100);
    if (part >= 10) text += static_cast<char>('0' + part / 10 % 10);
    text += static_cast<char>('0' + part % 10);
  }
  return text;
}

std::int16_t eventNumber(const std::error_code& ec) {
  const int number = ec.value();
  return number > 0 && number <= std::numeric_limits<std::int16_t>::max()
             ? static_cast<std::int16_t>(number)
             : std::int16_t{0};
}

}  // namespace

struct AsioSocketArray::Shared : std::enable_shared_from_this<Shared> {
  /// The TLS side of a connection, made only for connections that speak it.
  struct Tls {
    Tls(tcp::socket& socket, std::shared_ptr<asio::ssl::context> tlsContext)
        : context(std::move(tlsContext)), stream(socket, *context) {}
    std::shared_ptr<asio::ssl::context> context;  ///< outlives the stream
    asio::ssl::stream<tcp::socket&> stream;
    bool handshaken = false;
    std::vector<char> buffer;  ///< only TLS reads need a buffer of their own
  };

  /// One accepted connection. Its pending writes hold it, so their buffers stay valid however
  /// the element changes meanwhile. An idle plain one is small: no socket object, no TLS state
  /// and no queue until it needs them.
  struct Connection {
    Connection(asio::io_context& io, UniqueDescriptor accepted, tcp protocol,
               const std::shared_ptr<asio::ssl::context>& context, std::uint64_t serial)
        : io(io), descriptor(std::move(accepted)), protocol(protocol), serial(serial) {
      if (context) tls = std::make_unique<Tls>(watched(), context);
    }
    int handle() const {
      return socket && socket->is_open() ? socket->native_handle() : descriptor.get();
    }
    /// The socket, under the loop's watch from its first use on: a connection that is read
    /// through the read watch and answered at once never costs the loop a registration.
    tcp::socket& watched() {
      if (!socket) socket = std::make_unique<tcp::socket>(io);
      if (!socket->is_open() && descriptor.get() >= 0) {
        std::error_code ec;
        socket->assign(protocol, descriptor.get(), ec);
        if (!ec) descriptor.release();
      }
      return *socket;
    }
    std::size_t available() const {
      int waiting = 0;
      return ::ioctl(handle(), FIONREAD, &waiting) == 0 && waiting > 0
                 ? static_cast<std::size_t>(waiting)
                 : 0;
    }
    void close() {
      std::error_code ignored;
      if (socket) socket->close(ignored);
      descriptor.reset();
    }

    asio::io_context& io;
    std::unique_ptr<tcp::socket> socket;  ///< made at the first asynchronous write
    UniqueDescriptor descriptor;          ///< the connection until it is watched
    tcp protocol;
    /// Tells this connection's read-watch events from those of an earlier one on the same
    /// descriptor number.
    std::uint64_t serial;
    std::int16_t index = 0;  ///< the element that holds it; 0 while it is a held request
    std::unique_ptr<Tls> tls;
    bool inReadWatch = false;  ///< its descriptor is in the read watch's set
    bool reading = false;
    /// Reading goes on once the data-arrival notice has run: a request answered and closed by
    /// then needs no further read.
    bool readAfterNotice = false;
    /// The front one is being written while `writing`; the others stay where they are meanwhile.
    std::list<Text> unsent;
    bool writing = false;
    /// What is queued is the last to send: the sending side ends once it has gone out.
    bool lastQueued = false;
    bool sendingEnded = false;
  };

  /// A listening socket and its retry timer.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    void close() {
      std::error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
    }

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool failing = false;  ///< a failed accept has been reported; quiet until one succeeds
    bool paused = false;   ///< accepting waits until a pending request leaves
  };

  struct Element {
    std::int32_t localPort = 0;
    std::int16_t state = StateClosed;
    /// Renewed whenever the control closes, destroys, re-creates or re-uses the element: an
    /// event posted under an older value is dropped.
    std::uint64_t generation = 0;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> connection;
    Text received;
    /// Received data is gathered into storage that GatherData lent, up to this size.
    std::size_t gatherUntil = 0;
    bool arrivalPosted = false;
    Text remoteAddress;
    Text localAddress;                        ///< where Listen binds; empty for any IPv4
    std::shared_ptr<asio::ssl::context> tls;  ///< set by UseTls on a listener
  };

  /// A connection taken from the backlog, waiting for the control to Accept it.
  struct Request {
    Request(UniqueDescriptor accepted, tcp protocol, Text address, std::int16_t listenerIndex)
        : descriptor(std::move(accepted)),
          protocol(protocol),
          address(std::move(address)),
          listenerIndex(listenerIndex) {}
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;
    /// A request closed before it was accepted takes its handshake down with it.
    ~Request() {
      if (secured) secured->close();
    }

    UniqueDescriptor descriptor;  ///< the connection, until a TLS one starts its handshake
    tcp protocol;
    Text address;
    std::int16_t listenerIndex;
    /// A connection of a TLS listener, handshaken while it is held: made once the peer has sent
    /// its first bytes, so that one that sends nothing costs no TLS state.
    std::shared_ptr<Connection> secured;
    bool tls = false;
    bool inReadWatch = false;  ///< its descriptor is in the read watch's set
    bool held = false;         ///< kept open after its ConnectionRequest
    bool gone = false;         ///< its handshake failed, or its peer closed without sending
    /// What PeekData has read (of a TLS one, after its handshake); the connection's first data
    /// once it is accepted.
    Text shown;
  };

  Shared(asio::io_context& context, AsioSocketArray& array) : io(context), owner(&array) {
    renew(elements[0]);
  }

  // --- Elements ---

  template <typename Elements>
  static auto& existingIn(Elements& all, std::int16_t index) {
    const auto it = all.find(index);
    if (it == all.end()) throw Error(ElementMissing, "Control array element does not exist");
    return it->second;
  }

  Element& existing(std::int16_t index) { return existingIn(elements, index); }
  const Element& existing(std::int16_t index) const { return existingIn(elements, index); }

  void renew(Element& element) { element.generation = nextGeneration++; }

  /// Ends what the element holds (listener, connection, waiting requests) and drops its events.
  void closeElement(std::int16_t index, Element& element) {
    if (element.connection) element.connection->close();
    element.connection.reset();
    // Only a listener has requests waiting: a connection's close need not look through them.
    if (element.listener) {
      element.listener->close();
      element.listener.reset();
      std::erase_if(requests,
                    [index](const auto& entry) { return entry.second.listenerIndex == index; });
      resumeAccepting();
    }
    element.state = StateClosed;
    element.received.clear();
    element.gatherUntil = 0;
    element.arrivalPosted = false;
    renew(element);
  }

  /// Closes the element's connection once the peer has stopped sending (or after LingerTime):
  /// closing with unread data would reset the connection and could destroy the reply.
  void closeLingering(std::int16_t index, Element& element) {
    auto connection = element.connection;
    // Only unread bytes make the close a reset: without any, the connection closes at once.
    if (!connection || connection->tls || element.state != StateConnected ||
        connection->available() == 0)
      return closeElement(index, element);
    element.connection.reset();
    closeElement(index, element);
    ::shutdown(connection->handle(), SHUT_WR);
    auto timer = std::make_shared<asio::steady_timer>(io, LingerTime);
    lingering.insert(connection);
    timer->async_wait([weak = weak_from_this(), connection](std::error_code) {
      if (const auto self = weak.lock()) self->endLingering(connection);
    });
    drain(connection, timer, 0);
  }

  void drain(const std::shared_ptr<Connection>& connection,
             const std::shared_ptr<asio::steady_timer>& timer, std::size_t drained) {
    connection->watched().async_wait(tcp::socket::wait_read, [weak = weak_from_this(), connection,
                                                              timer, drained](std::error_code ec) {
      const auto self = weak.lock();
      if (!self || !self->lingering.count(connection)) return;
      std::size_t n = 0;
      if (!ec)
        n = receiveSome(connection->handle(), self->scratch.data(), self->scratch.size(), ec);
      if (ec == asio::error::would_block) ec = {};
      if (ec || drained + n >= LingerBytes) {
        timer->cancel();
        return self->endLingering(connection);
      }
      self->drain(connection, timer, drained + n);
    });
  }

  void endLingering(const std::shared_ptr<Connection>& connection) {
    connection->close();
    lingering.erase(connection);
  }

  /// The element while it still holds this connection.
  Element* holding(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    const auto it = elements.find(index);
    return it != elements.end() && it->second.connection == connection ? &it->second : nullptr;
  }

  Element* holding(std::int16_t index, const std::shared_ptr<Listener>& listener) {
    const auto it = elements.find(index);
    return it != elements.end() && it->second.listener == listener ? &it->second : nullptr;
  }

  // --- Events: always posted, delivered only while the element is the one that raised them ---

  const Handlers& handlers() const { return owner->handlers(); }

  /// Queues work for the loop. The array's work runs in order, a turn of it per handler of the
  /// loop: the events of one request (taken, read, answered, closed) follow one another without
  /// a trip through the loop's reactor between each two.
  template <typename Work>
  void later(Work work) {
    // Made a std::function here, so the queue's own members are not made anew for each kind
    // of work (and exported with it, as the standard library's templates are).
    queued.push_back(std::function<void()>(std::move(work)));
    if (!turnPosted) postTurn();
  }

  void postTurn() {
    turnPosted = true;
    asio::post(io, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->runQueued();
    });
  }

  /// Runs the queued work, what it queues included, up to a bound: the loop's reactor and
  /// other work get their turn between two of these.
  void runQueued() {
    struct EndOfTurn {
      Shared& self;
      ~EndOfTurn() {
        self.turnPosted = false;
        // A handler that threw leaves the rest for the next turn.
        if (!self.queued.empty()) self.postTurn();
      }
    } end{*this};
    for (std::size_t ran = 0; ran < QueuedPerTurn && !queued.empty(); ++ran) {
      const auto work = std::move(queued.front());
      queued.pop_front();
      work();
    }
  }

  bool current(std::int16_t index, std::uint64_t generation) const {
    const auto it = elements.find(index);
    return owner && it != elements.end() && it->second.generation == generation;
  }

  template <typename Deliver>
  void post(std::int16_t index, Deliver deliver) {
    const auto generation = elements.at(index).generation;
    later([weak = weak_from_this(), index, generation, deliver = std::move(deliver)] {
      const auto self = weak.lock();
      if (self && self->current(index, generation)) deliver(*self);
    });
  }

  void postDataArrival(std::int16_t index, Element& element) {
    if (element.arrivalPosted) return;  // one notice covers everything received until it runs
    element.arrivalPosted = true;
    post(index, [index](Shared& self) {
      auto& receiver = self.elements.at(index);
      receiver.arrivalPosted = false;
      const auto connection = receiver.connection;
      if (!receiver.received.empty()) {
        const auto waiting = std::min<std::size_t>(receiver.received.size(),
                                                   std::numeric_limits<std::int32_t>::max());
        if (const auto handler = self.handlers().DataArrival)
          handler(index, static_cast<std::int32_t>(waiting));
      }
      if (connection && connection->readAfterNotice) self.continueReadingLater(index, connection);
    });
  }

  /// Reading goes on after what the notice's handler queued (a reply's completion, say) has run.
  void continueReadingLater(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    later([weak = weak_from_this(), index, connection] {
      const auto self = weak.lock();
      if (!self || !connection->readAfterNotice) return;
      connection->readAfterNotice = false;
      if (auto* element = self->holding(index, connection)) self->resumeReading(index, *element);
    });
  }

  void postSendComplete(std::int16_t index) {
    post(index, [index](Shared& self) {
      if (const auto handler = self.handlers().SendComplete) handler(index);
    });
  }

  void postClose(std::int16_t index) {
    post(index, [index](Shared& self) {
      if (const auto handler = self.handlers().Close) handler(index);
    });
  }

  void postError(std::int16_t index, const std::error_code& ec) {
    post(index, [index, number = eventNumber(ec), description = ec.message()](Shared& self) {
      bool cancelDisplay = false;  // nothing is displayed either way
      if (const auto handler = self.handlers().Error)
        handler(index, number, description, cancelDisplay);
    });
  }

  void postConnectionRequest(std::int16_t index, std::int32_t requestId) {
    // Posted unconditionally: the request is closed at delivery even when its listener is gone.
    const auto generation = elements.at(index).generation;
    later([weak = weak_from_this(), index, generation, requestId] {
      if (const auto self = weak.lock())
        self->deliverConnectionRequest(index, generation, requestId);
    });
  }

  void deliverConnectionRequest(std::int16_t index, std::uint64_t generation,
                                std::int32_t requestId) {
    // A request that the handler leaves alone is closed once it has returned.
    struct CloseUntaken {
      Shared& self;
      std::int32_t id;
      ~CloseUntaken() {
        const auto left = self.requests.find(id);
        if (left != self.requests.end() && !left->second.held) self.dropRequest(left);
      }
    } closeUntaken{*this, requestId};
    const auto request = requests.find(requestId);
    if (request == requests.end() || !current(index, generation)) return;
    elements.at(index).remoteAddress = request->second.address;
    if (const auto handler = handlers().ConnectionRequest) handler(index, requestId);
  }

  // --- Listening ---

  void listen(std::int16_t index) {
    auto& element = existing(index);
    if (element.state == StateListening && boundPort(*element.listener) == element.localPort)
      return;
    closeElement(index, element);
    if (element.localPort < 0 || element.localPort > std::numeric_limits<std::uint16_t>::max())
      fail(systemError(EINVAL));

    auto listener = std::make_shared<Listener>(io);
    std::error_code ec;
    const auto address = element.localAddress.empty()
                             ? asio::ip::address(asio::ip::address_v4::any())
                             : asio::ip::make_address(element.localAddress, ec);
    if (ec) fail(ec);
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(element.localPort));
    listener->acceptor.open(endpoint.protocol(), ec);
    keepFromChildren(listener->acceptor);
    if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (!ec) listener->acceptor.non_blocking(true, ec);
    if (!ec) ec = openReadWatch();
    if (ec) fail(ec);

    // Port 0 asked for any free port; keep the one bound so that listening again reuses it.
    element.localPort = boundPort(*listener);
    element.listener = listener;
    element.state = StateListening;
    waitForConnections(index, listener);
  }

  static std::int32_t boundPort(const Listener& listener) {
    std::error_code ignored;
    return listener.acceptor.local_endpoint(ignored).port();
  }

  void waitForConnections(std::int16_t index, const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_wait(tcp::acceptor::wait_read,
                                  [weak = weak_from_this(), index, listener](std::error_code ec) {
                                    const auto self = weak.lock();
                                    if (!self || !self->holding(index, listener)) return;
                                    if (ec) return self->acceptFailed(index, listener, ec);
                                    self->acceptWaiting(index, listener);
                                  });
  }

  /// Takes the connections waiting in the backlog, a batch at a time, each non-blocking and kept
  /// from child processes by the accept itself. A quiet listener (no request pending) takes one
  /// and waits again: a backlog seldom holds a second then, and the accept that finds it empty
  /// costs the kernel a socket made and freed; waiting again re-arms the descriptor, which
  /// reports a backlog that still holds connections at once.
  void acceptWaiting(std::int16_t index, const std::shared_ptr<Listener>& listener) {
    const int batch = requests.empty() ? 1 : AcceptBatch;
    for (int taken = 0; taken < batch; ++taken) {
      if (requests.size() >= MaxPendingRequests) {
        listener->paused = true;
        pausedListeners.push_back(index);
        return;
      }
      tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(listener->acceptor.native_handle(), peer.data(), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitForConnections(index, listener);
        return acceptFailed(index, listener, systemError(errno));
      }
      peer.resize(length);
      listener->failing = false;
      const auto requestId = freshRequestId();
      auto& request = requests
                          .emplace(requestId, Request(UniqueDescriptor(fd), peer.protocol(),
                                                      addressText(peer.address()), index))
                          .first->second;
      // A TLS connection is handshaken before it is accepted, so that one that never finishes
      // its handshake holds no element.
      if (elements.at(index).tls) {
        request.tls = true;
        if (watchForRead(request.descriptor.get(), requestKey(requestId), request.inReadWatch))
          request.gone = true;
      }
      postConnectionRequest(index, requestId);
    }
    if (batch == 1) return waitForConnections(index, listener);
    // A full batch: the connections already taken are served before the backlog is read again.
    later([weak = weak_from_this(), index, listener] {
      const auto self = weak.lock();
      if (self && self->holding(index, listener)) self->acceptWaiting(index, listener);
    });
  }

  /// A pending request left: listeners that paused at the bound accept again.
  void resumeAccepting() {
    if (pausedListeners.empty() || requests.size() >= MaxPendingRequests) return;
    for (const auto index : std::exchange(pausedListeners, {})) {
      const auto it = elements.find(index);
      if (it == elements.end() || !it->second.listener || !it->second.listener->paused) continue;
      it->second.listener->paused = false;
      acceptWaiting(index, it->second.listener);
    }
  }

  void dropRequest(std::map<std::int32_t, Request>::iterator request) {
    requests.erase(request);
    resumeAccepting();
  }

  Request& pendingRequest(std::int32_t requestId) {
    const auto request = requests.find(requestId);
    if (request == requests.end())
      throw Error(errc::InvalidCall, "No connection request " + std::to_string(requestId) +
                                         " is waiting to be accepted");
    return request->second;
  }

  Text peek(std::int32_t requestId, std::size_t limit) {
    const auto it = requests.find(requestId);
    if (it == requests.end() || limit == 0) return {};
    auto& request = it->second;
    // A plain one is read for good, no further than the limit: the connection that is then
    // accepted needs no second read of the same bytes. A TLS one reads while it is held.
    if (!request.tls && !request.gone && request.shown.size() < limit) {
      const auto wanted = std::min(limit - request.shown.size(), scratch.size());
      const auto n = ::recv(request.descriptor.get(), scratch.data(), wanted, MSG_DONTWAIT);
      if (n > 0) request.shown.append(scratch.data(), static_cast<std::size_t>(n));
      // A peer that closes without a byte has nothing left to be served.
      if (n == 0 && request.shown.empty()) request.gone = true;
    }
    return request.shown.substr(0, limit);
  }

  Readiness readiness(std::int32_t requestId) const {
    const auto it = requests.find(requestId);
    if (it == requests.end() || it->second.gone) return Readiness::Gone;
    const auto& secured = it->second.secured;
    if (it->second.tls && (!secured || !secured->tls->handshaken)) return Readiness::Securing;
    return Readiness::Ready;
  }

  // --- TLS requests, handshaken while they are held ---

  /// The request still holds this connection.
  Request* heldWith(std::int32_t requestId, const std::shared_ptr<Connection>& connection) {
    const auto it = requests.find(requestId);
    return it != requests.end() && it->second.secured == connection ? &it->second : nullptr;
  }

  /// The peer of a held TLS request has sent its first bytes: its handshake starts.
  void startHandshake(std::int32_t requestId, Request& request) {
    if (request.secured || request.gone) return;
    // The listener may have dropped its certificate since: nothing can be spoken then.
    const auto& context = elements.at(request.listenerIndex).tls;
    if (!context) {
      request.gone = true;
      return;
    }
    request.secured = std::make_shared<Connection>(io, std::move(request.descriptor),
                                                   request.protocol, context, nextSerial++);
    secure(requestId, request.secured);
  }

  void secure(std::int32_t requestId, const std::shared_ptr<Connection>& connection) {
    connection->reading = true;
    connection->tls->stream.async_handshake(
        asio::ssl::stream_base::server,
        [weak = weak_from_this(), requestId, connection](std::error_code ec) {
          connection->reading = false;
          if (const auto self = weak.lock()) self->secured(requestId, connection, ec);
        });
  }

  void secured(std::int32_t requestId, const std::shared_ptr<Connection>& connection,
               const std::error_code& ec) {
    if (!ec) {
      connection->tls->handshaken = true;
      connection->tls->buffer.resize(TlsReadChunk);
    }
    if (auto* request = heldWith(requestId, connection)) {
      if (ec) {
        request->gone = true;
        connection->close();
      } else {
        showNext(requestId, connection);
      }
      return postRequestSettled(requestId);
    }
    // Accepted while the handshake ran: the element goes on from here.
    auto* element = connection->index > 0 ? holding(connection->index, connection) : nullptr;
    if (!element) return;
    if (ec) return connectionFailed(connection->index, *element, ec);
    if (!connection->unsent.empty()) writeNext(connection->index, connection);
    readNext(connection->index, connection);
  }

  /// A held TLS connection's first bytes are read, up to ShowLimit, for PeekData; the rest waits
  /// until it is accepted.
  void showNext(std::int32_t requestId, const std::shared_ptr<Connection>& connection) {
    connection->reading = true;
    auto& tls = *connection->tls;
    tls.stream.async_read_some(
        asio::buffer(tls.buffer),
        [weak = weak_from_this(), requestId, connection](std::error_code ec, std::size_t n) {
          connection->reading = false;
          if (const auto self = weak.lock()) self->shown(requestId, connection, ec, n);
        });
  }

  void shown(std::int32_t requestId, const std::shared_ptr<Connection>& connection,
             const std::error_code& ec, std::size_t n) {
    const std::string_view bytes(connection->tls->buffer.data(), n);
    if (auto* request = heldWith(requestId, connection)) {
      request->shown.append(bytes);
      if (ec && request->shown.empty()) {
        request->gone = true;
        connection->close();
      } else if (!ec && request->shown.size() < ShowLimit) {
        showNext(requestId, connection);
      }
      return;
    }
    // Accepted while the read ran: what it brought is the element's.
    auto* element = connection->index > 0 ? holding(connection->index, connection) : nullptr;
    if (!element) return;
    element->received.append(bytes);
    read(connection->index, connection, ec, n);
  }

  void postRequestSettled(std::int32_t requestId) {
    later([weak = weak_from_this(), requestId] {
      const auto self = weak.lock();
      if (!self || !self->owner || !self->requests.count(requestId)) return;
      if (const auto handler = self->handlers().RequestSettled) handler(requestId);
    });
  }

  void acceptFailed(std::int16_t index, const std::shared_ptr<Listener>& listener,
                    const std::error_code& ec) {
    // The failed connection stays in the backlog: retrying at once would spin.
    if (!listener->failing) postError(index, ec);
    listener->failing = true;
    listener->retry.expires_after(AcceptRetryDelay);
    listener->retry.async_wait([weak = weak_from_this(), index, listener](std::error_code waited) {
      const auto self = weak.lock();
      if (self && !waited && self->holding(index, listener)) self->acceptWaiting(index, listener);
    });
  }

  std::int32_t freshRequestId() {
    do {
      lastRequestId =
          lastRequestId == std::numeric_limits<std::int32_t>::max() ? 1 : lastRequestId + 1;
    } while (requests.count(lastRequestId) != 0);
    return lastRequestId;
  }

  // --- Connections ---

  void accept(std::int16_t index, std::int32_t requestId) {
    auto& element = existing(index);
    auto& request = pendingRequest(requestId);
    // Taken before its peer has said anything: the handshake goes on in the element.
    if (request.tls) startHandshake(requestId, request);
    auto connection = request.secured
                          ? std::move(request.secured)
                          : std::make_shared<Connection>(io, std::move(request.descriptor),
                                                         request.protocol, nullptr, nextSerial++);
    const bool failed = request.gone;
    Text address = std::move(request.address);
    Text shown = std::move(request.shown);
    dropRequest(requests.find(requestId));

    // Whatever the element held before is stale: the control hands it a new connection.
    closeElement(index, element);
    element.connection = connection;
    element.remoteAddress = std::move(address);
    element.state = StateConnected;
    connection->index = index;
    // A TLS request whose peer went before its handshake ended has nothing more to say.
    if (failed && connection->tls && shown.empty()) {
      element.state = StatePeerClosed;
      return postClose(index);
    }
    element.received = std::move(shown);
    // A handshake or a read still under way goes on into the element once it ends.
    if (connection->reading) {
      if (!element.received.empty()) postDataArrival(index, element);
      return;
    }
    // What the peek has read already is the first data: it needs no read of its own.
    if (element.received.empty()) return readFirst(index, connection);
    read(index, connection, {}, element.received.size());
  }

  void readNext(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    connection->reading = true;
    if (connection->tls) {
      auto& tls = *connection->tls;
      tls.stream.async_read_some(
          asio::buffer(tls.buffer),
          [weak = weak_from_this(), index, connection](std::error_code ec, std::size_t n) {
            connection->reading = false;
            const auto self = weak.lock();
            if (!self) return;
            if (auto* element = self->holding(index, connection))
              element->received.append(connection->tls->buffer.data(), n);
            self->read(index, connection, ec, n);
          });
      return;
    }
    // An idle connection holds no buffer and no operation: the read watch says when bytes are
    // there, and then they are read.
    if (const auto ec = watchForRead(index, *connection)) {
      connection->reading = false;
      connectionFailed(index, existing(index), ec);
    }
  }

  // --- The read watch ---

  /// The read watch's key of a connection: the element and the connection's serial.
  static std::uint64_t readKey(std::int16_t index, std::uint64_t serial) {
    return serial << 16 | static_cast<std::uint16_t>(index);
  }

  /// The read watch's key of a held request: the top bit tells it from a connection's.
  static std::uint64_t requestKey(std::int32_t requestId) {
    return std::uint64_t{1} << 63 | static_cast<std::uint32_t>(requestId);
  }

  /// Puts the connection's descriptor into the read watch's set for one report.
  std::error_code watchForRead(std::int16_t index, Connection& connection) {
    return watchForRead(connection.handle(), readKey(index, connection.serial),
                        connection.inReadWatch);
  }

  /// Puts fd into the read watch's set for one report under key; inSet says whether it is there
  /// already.
  std::error_code watchForRead(int fd, std::uint64_t key, bool& inSet) {
    if (const auto ec = openReadWatch()) return ec;
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    wanted.data.u64 = key;
    if (::epoll_ctl(readWatch.native_handle(), inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd,
                    &wanted) != 0)
      return systemError(errno);
    inSet = true;
    if (!readWatchWaiting) waitForReadWatch();
    return {};
  }

  /// Made with the first listener, so that the array's descriptors are all there once it
  /// listens.
  std::error_code openReadWatch() {
    if (readWatch.is_open()) return {};
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return systemError(errno);
    std::error_code ec;
    readWatch.assign(set, ec);
    if (ec) ::close(set);
    return ec;
  }

  void waitForReadWatch() {
    readWatchWaiting = true;
    readWatch.async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this()](std::error_code ec) {
                           const auto self = weak.lock();
                           if (!self) return;
                           self->readWatchWaiting = false;
                           if (!ec) self->takeReadReports();
                         });
  }

  /// Reads the connections that the watch reports. A full batch may leave more behind: they
  /// are taken on the next turn of the loop, after the others' work.
  void takeReadReports() {
    std::array<epoll_event, 64> reports{};
    const int n = ::epoll_wait(readWatch.native_handle(), reports.data(),
                               static_cast<int>(reports.size()), 0);
    for (int i = 0; i < n; ++i) readReported(reports[static_cast<std::size_t>(i)].data.u64);
    if (n == static_cast<int>(reports.size())) {
      readWatchWaiting = true;
      return later([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        self->readWatchWaiting = false;
        self->takeReadReports();
      });
    }
    waitForReadWatch();
  }

  void readReported(std::uint64_t key) {
    if (key & requestKey(0)) {
      const auto request = requests.find(static_cast<std::int32_t>(key & 0xFFFFFFFF));
      if (request != requests.end()) startHandshake(request->first, request->second);
      return;
    }
    const auto index = static_cast<std::int16_t>(key & 0xFFFF);
    const auto it = elements.find(index);
    if (it == elements.end()) return;
    auto& element = it->second;
    // A report for a connection that has gone since, or one that no longer waits, is stale.
    const auto connection = element.connection;
    if (!connection || connection->tls || readKey(index, connection->serial) != key ||
        !connection->reading)
      return;
    connection->reading = false;
    std::error_code ec;
    const auto n = readWaiting(*connection, element, ec);
    if (ec == asio::error::would_block) return readNext(index, connection);
    read(index, connection, ec, n);
  }

  /// A connection just accepted has usually sent its request already: it is read at once.
  void readFirst(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    std::error_code ec;
    const auto n = readWaiting(*connection, existing(index), ec);
    if (ec == asio::error::would_block) return readNext(index, connection);
    read(index, connection, ec, n);
  }

  /// Reads what the socket holds onto the end of received, within the receive limit, through
  /// the one scratch buffer that every connection shares.
  std::size_t readWaiting(Connection& connection, Element& element, std::error_code& ec) {
    auto& received = element.received;
    if (element.gatherUntil > received.size()) return readStraight(connection, element, ec);
    const auto room = ReceiveLimit - std::min(ReceiveLimit, received.size());
    const auto wanted = std::clamp<std::size_t>(room, 1, scratch.size());
    const auto n = receiveSome(connection.handle(), scratch.data(), wanted, ec);
    received.append(scratch.data(), n);
    return n;
  }

  /// Reads onto the end of gathered storage in place, sized by what the socket holds so that
  /// little room is made only to be shrunk again.
  static std::size_t readStraight(Connection& connection, Element& element, std::error_code& ec) {
    auto& into = element.received;
    const auto wanted = std::min(element.gatherUntil - into.size(),
                                 std::max(connection.available(), LeastGatherRead));
    const auto before = into.size();
    into.resize(before + wanted);
    const auto n = receiveSome(connection.handle(), into.data() + before, wanted, ec);
    into.resize(before + n);
    return n;
  }

  static std::size_t receiveLimit(const Element& element) {
    return std::max(ReceiveLimit, element.gatherUntil);
  }

  void gather(std::int16_t index, Text storage, std::size_t until) {
    auto& element = existing(index);
    storage.append(element.received);
    if (storage.capacity() < until) storage.reserve(until);
    element.received = std::move(storage);
    element.gatherUntil = until;
    resumeReading(index, element);
  }

  void read(std::int16_t index, const std::shared_ptr<Connection>& connection,
            const std::error_code& ec, std::size_t n) {
    auto* element = holding(index, connection);
    if (!element) return;
    if (n > 0) postDataArrival(index, *element);
    // A TLS peer that closes without its close-notify has still ended its side.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      element->state = StatePeerClosed;
      postClose(index);
    } else if (ec) {
      connectionFailed(index, *element, ec);
    } else if (n > 0) {
      connection->readAfterNotice = true;
    } else if (element->received.size() < receiveLimit(*element)) {
      readNext(index, connection);
    }
  }

  /// GetData made room, or a notice has run: read again unless a read is under way or due.
  void resumeReading(std::int16_t index, Element& element) {
    const auto& connection = element.connection;
    if (connection && element.state == StateConnected && !connection->reading &&
        !connection->readAfterNotice && element.received.size() < receiveLimit(element))
      readNext(index, connection);
  }

  void send(std::int16_t index, const Text& data, bool last) {
    auto& element = existing(index);
    if (!element.connection) fail(systemError(ENOTCONN));
    const auto& connection = element.connection;
    if (connection->lastQueued) fail(systemError(EPIPE));
    if (!data.empty()) connection->unsent.push_back(data);
    // A TLS stream would need its close-notify first: it ends with the connection instead.
    if (last && !connection->tls) connection->lastQueued = true;
    if (connection->writing) return;  // the write under way ends with SendComplete
    if (connection->unsent.empty()) {
      endSendingIfLast(*connection);
      return postSendComplete(index);
    }
    // Before the handshake there is no channel to write on; it starts the write once done.
    if (connection->tls && !connection->tls->handshaken) return;
    writeNext(index, connection);
  }

  void writeNext(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    connection->writing = true;
    if (!connection->tls) {
      writeWaiting(*connection);
      // Still "writing" until the completion runs: data sent meanwhile joins this SendComplete.
      if (connection->unsent.empty())
        return later([weak = weak_from_this(), index, connection] {
          connection->writing = false;
          if (const auto self = weak.lock()) self->flushed(index, connection);
        });
    }
    auto done = [weak = weak_from_this(), index, connection](std::error_code ec, std::size_t) {
      connection->writing = false;
      if (const auto self = weak.lock()) self->written(index, connection, ec);
    };
    const auto data = asio::buffer(connection->unsent.front());
    if (connection->tls)
      asio::async_write(connection->tls->stream, data, std::move(done));
    else
      asio::async_write(connection->watched(), data, std::move(done));
  }

  /// A plain connection usually takes a reply whole at once: written here, it spares the loop a
  /// round trip. What does not fit (or fails) is left for the asynchronous write.
  static void writeWaiting(Connection& connection) {
    while (!connection.unsent.empty()) {
      auto& front = connection.unsent.front();
      // The last piece waits for the end of sending, which then leaves in the same segment.
      const bool joinsEnd = connection.lastQueued && connection.unsent.size() == 1;
      std::error_code ec;
      const auto n = sendSome(connection.handle(), front, ec, joinsEnd ? MSG_MORE : 0);
      if (ec || n < front.size()) {
        front.erase(0, n);
        return;
      }
      connection.unsent.pop_front();
    }
    endSendingIfLast(connection);
  }

  /// Everything queued has gone out: after the last of it the peer is told that nothing follows.
  static void endSendingIfLast(Connection& connection) {
    if (!connection.lastQueued || !connection.unsent.empty() || connection.sendingEnded) return;
    connection.sendingEnded = true;
    ::shutdown(connection.handle(), SHUT_WR);
  }

  /// Everything queued had gone out; what was queued since goes out now.
  void flushed(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    if (!owner || !holding(index, connection)) return;
    if (!connection->unsent.empty()) return writeNext(index, connection);
    endSendingIfLast(*connection);
    if (const auto handler = handlers().SendComplete) handler(index);
  }

  void written(std::int16_t index, const std::shared_ptr<Connection>& connection,
               const std::error_code& ec) {
    auto* element = holding(index, connection);
    if (!element) return;
    if (ec) return connectionFailed(index, *element, ec);
    connection->unsent.pop_front();
    if (!connection->unsent.empty()) return writeNext(index, connection);
    endSendingIfLast(*connection);
    postSendComplete(index);
  }

  /// A reset or another failure: the element counts as closed; events already posted still come.
  void connectionFailed(std::int16_t index, Element& element, const std::error_code& ec) {
    element.connection->close();
    element.connection.reset();
    element.state = StateClosed;
    postError(index, ec);
  }

  asio::io_context& io;
  AsioSocketArray* owner;  ///< null once the array is gone
  /// An epoll set of idle plain connections, watched by the loop as one descriptor.
  asio::posix::stream_descriptor readWatch{io};
  bool readWatchWaiting = false;
  std::uint64_t nextSerial = 1;
  std::set<std::shared_ptr<Connection>> lingering;
  std::vector<std::int16_t> pausedListeners;  ///< stopped accepting at MaxPendingRequests
  /// Where plain connections read, one at a time: an idle connection holds no buffer.
  std::array<char, 64 * 1024> scratch{};
  std::map<std::int16_t, Element> elements;
  std::map<std::int32_t, Request> requests;
  std::uint64_t nextGeneration = 1;
  std::int32_t lastRequestId = 0;
  std::deque<std::function<void()>> queued;  ///< the array's work for the loop, in order
  bool turnPosted = false;                   ///< a turn of it is posted to the loop
};

AsioSocketArray::AsioSocketArray(asio::io_context& io)
    : shared_(std::make_shared<Shared>(io, *this)) {}

AsioSocketArray::~AsioSocketArray() {
  // Close every descriptor now; operations still pending find the state gone and do nothing.
  shared_->owner = nullptr;
  for (auto& [index, element] : shared_->elements) shared_->closeElement(index, element);
  shared_->requests.clear();
  for (const auto& connection : shared_->lingering) connection->close();
  shared_->lingering.clear();
  std::error_code ignored;
  shared_->readWatch.close(ignored);
}

void AsioSocketArray::Create(std::int16_t index) {
  if (index < 0) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  if (shared_->elements.count(index) != 0) throw Error(ElementExists, "Object already loaded");
  shared_->renew(shared_->elements[index]);
}

void AsioSocketArray::Destroy(std::int16_t index) {
  auto& element = shared_->existing(index);
  if (index == 0) throw Error(errc::InvalidCall, "The listener element cannot be destroyed");
  shared_->closeElement(index, element);
  shared_->elements.erase(index);
}

std::int16_t AsioSocketArray::UBound() const {
  return shared_->elements.rbegin()->first;
}

std::int32_t AsioSocketArray::LocalPort(std::int16_t index) const {
  const auto& element = shared_->existing(index);
  if (element.connection) {
    tcp::endpoint local;
    auto length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(element.connection->handle(), local.data(), &length) == 0) {
      local.resize(length);
      return local.port();
    }
  }
  return element.localPort;
}

void AsioSocketArray::LocalPort(std::int16_t index, std::int32_t port) {
  // Checked by Listen, so that a bad port leaves the element closed rather than on an old port.
  shared_->existing(index).localPort = port;
}

void AsioSocketArray::Listen(std::int16_t index) {
  shared_->listen(index);
}

// Data queued but not yet written is dropped; the control closes after SendComplete.
void AsioSocketArray::Close(std::int16_t index) {
  shared_->closeLingering(index, shared_->existing(index));
}

std::int16_t AsioSocketArray::State(std::int16_t index) const {
  return shared_->existing(index).state;
}

Text AsioSocketArray::RemoteHostIP(std::int16_t index) const {
  return shared_->existing(index).remoteAddress;
}

void AsioSocketArray::Accept(std::int16_t index, std::int32_t requestId) {
  shared_->accept(index, requestId);
}

Text AsioSocketArray::GetData(std::int16_t index) {
  auto& element = shared_->existing(index);
  Text data = std::move(element.received);
  element.received.clear();
  element.gatherUntil = 0;
  shared_->resumeReading(index, element);
  return data;
}

void AsioSocketArray::GatherData(std::int16_t index, Text storage, std::size_t until) {
  shared_->gather(index, std::move(storage), until);
}

void AsioSocketArray::SendData(std::int16_t index, const Text& data) {
  shared_->send(index, data, false);
}

void AsioSocketArray::SendLast(std::int16_t index, const Text& data) {
  shared_->send(index, data, true);
}

Text AsioSocketArray::LocalAddress(std::int16_t index) const {
  return shared_->existing(index).localAddress;
}

void AsioSocketArray::LocalAddress(std::int16_t index, const Text& address) {
  shared_->existing(index).localAddress = address;
}

void AsioSocketArray::UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) {
  auto& element = shared_->existing(index);
  if (certificateFile.empty() && keyFile.empty()) {
    element.tls.reset();
    return;
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->use_certificate_chain_file(certificateFile, ec);
  if (!ec) context->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) throw Error(ec.value(), "TLS certificate or key: " + ec.message());
  element.tls = std::move(context);
}

void AsioSocketArray::Hold(std::int32_t requestId) {
  shared_->pendingRequest(requestId).held = true;
}

void AsioSocketArray::Refuse(std::int32_t requestId) {
  shared_->pendingRequest(requestId);
  shared_->dropRequest(shared_->requests.find(requestId));
}

Text AsioSocketArray::PeekData(std::int32_t requestId, std::size_t limit) const {
  return shared_->peek(requestId, limit);
}

SocketArray::Readiness AsioSocketArray::RequestReadiness(std::int32_t requestId) const {
  return shared_->readiness(requestId);
}

}  // namespace wctp
