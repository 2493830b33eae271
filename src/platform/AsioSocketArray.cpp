#include "platform/AsioSocketArray.h"

#include <fcntl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace wctp {

namespace {

using asio::ip::tcp;

constexpr std::int32_t ElementMissing = 340;
constexpr std::int32_t ElementExists = 360;

/// Bytes asked of the socket per read.
constexpr std::size_t ReadChunk = 64 * 1024;
/// Reading pauses while this much received data waits for GetData, so a peer cannot fill memory.
constexpr std::size_t ReceiveLimit = 1024 * 1024;
/// Pause before accepting again after a failed accept (out of descriptors, for instance).
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);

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

Text peerAddress(const tcp::socket& socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? Text{} : peer.address().to_string();
}

std::int16_t eventNumber(const std::error_code& ec) {
  const int number = ec.value();
  return number > 0 && number <= std::numeric_limits<std::int16_t>::max()
             ? static_cast<std::int16_t>(number)
             : std::int16_t{0};
}

}  // namespace

struct AsioSocketArray::Shared : std::enable_shared_from_this<Shared> {
  /// One accepted connection. Its pending reads and writes hold it, so their buffers stay valid
  /// however the element changes meanwhile.
  struct Connection {
    explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
    void close() {
      std::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    tcp::socket socket;
    std::vector<char> readBuffer = std::vector<char>(ReadChunk);
    bool reading = false;
    std::deque<Text> unsent;  ///< the front one is being written while `writing`
    bool writing = false;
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
    bool arrivalPosted = false;
    Text remoteAddress;
  };

  /// A connection taken from the backlog, waiting for the control to Accept it.
  struct Request {
    tcp::socket socket;
    Text address;
    std::int16_t listenerIndex;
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
    if (element.listener) element.listener->close();
    if (element.connection) element.connection->close();
    element.listener.reset();
    element.connection.reset();
    std::erase_if(requests,
                  [index](const auto& entry) { return entry.second.listenerIndex == index; });
    element.state = StateClosed;
    element.received.clear();
    element.arrivalPosted = false;
    renew(element);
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

  bool current(std::int16_t index, std::uint64_t generation) const {
    const auto it = elements.find(index);
    return owner && it != elements.end() && it->second.generation == generation;
  }

  template <typename Deliver>
  void post(std::int16_t index, Deliver deliver) {
    const auto generation = elements.at(index).generation;
    asio::post(io, [weak = weak_from_this(), index, generation, deliver = std::move(deliver)] {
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
      if (receiver.received.empty()) return;
      const auto waiting =
          std::min<std::size_t>(receiver.received.size(), std::numeric_limits<std::int32_t>::max());
      if (const auto handler = self.handlers().DataArrival)
        handler(index, static_cast<std::int32_t>(waiting));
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
    asio::post(io, [weak = weak_from_this(), index, generation, requestId] {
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
      ~CloseUntaken() { self.requests.erase(id); }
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
    const tcp::endpoint endpoint(tcp::v4(), static_cast<std::uint16_t>(element.localPort));
    std::error_code ec;
    listener->acceptor.open(endpoint.protocol(), ec);
    keepFromChildren(listener->acceptor);
    if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) fail(ec);

    // Port 0 asked for any free port; keep the one bound so that listening again reuses it.
    element.localPort = boundPort(*listener);
    element.listener = listener;
    element.state = StateListening;
    acceptNext(index, listener);
  }

  static std::int32_t boundPort(const Listener& listener) {
    std::error_code ignored;
    return listener.acceptor.local_endpoint(ignored).port();
  }

  void acceptNext(std::int16_t index, const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept(
        [weak = weak_from_this(), index, listener](std::error_code ec, tcp::socket socket) {
          if (const auto self = weak.lock()) self->accepted(index, listener, ec, std::move(socket));
        });
  }

  void accepted(std::int16_t index, const std::shared_ptr<Listener>& listener,
                const std::error_code& ec, tcp::socket socket) {
    if (!holding(index, listener)) return;  // closed meanwhile; the socket closes here
    if (ec) return acceptFailed(index, listener, ec);
    listener->failing = false;
    keepFromChildren(socket);
    const auto requestId = freshRequestId();
    Text address = peerAddress(socket);
    requests.emplace(requestId, Request{std::move(socket), std::move(address), index});
    postConnectionRequest(index, requestId);
    acceptNext(index, listener);
  }

  void acceptFailed(std::int16_t index, const std::shared_ptr<Listener>& listener,
                    const std::error_code& ec) {
    // The failed connection stays in the backlog: retrying at once would spin.
    if (!listener->failing) postError(index, ec);
    listener->failing = true;
    listener->retry.expires_after(AcceptRetryDelay);
    listener->retry.async_wait([weak = weak_from_this(), index, listener](std::error_code waited) {
      const auto self = weak.lock();
      if (self && !waited && self->holding(index, listener)) self->acceptNext(index, listener);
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
    const auto request = requests.find(requestId);
    if (request == requests.end())
      throw Error(errc::InvalidCall, "No connection request " + std::to_string(requestId) +
                                         " is waiting to be accepted");
    auto connection = std::make_shared<Connection>(std::move(request->second.socket));
    Text address = std::move(request->second.address);
    requests.erase(request);

    // Whatever the element held before is stale: the control hands it a new connection.
    closeElement(index, element);
    element.connection = connection;
    element.remoteAddress = std::move(address);
    element.state = StateConnected;
    readNext(index, connection);
  }

  void readNext(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    connection->reading = true;
    connection->socket.async_read_some(
        asio::buffer(connection->readBuffer),
        [weak = weak_from_this(), index, connection](std::error_code ec, std::size_t n) {
          connection->reading = false;
          if (const auto self = weak.lock()) self->read(index, connection, ec, n);
        });
  }

  void read(std::int16_t index, const std::shared_ptr<Connection>& connection,
            const std::error_code& ec, std::size_t n) {
    auto* element = holding(index, connection);
    if (!element) return;
    if (n > 0) {
      element->received.append(connection->readBuffer.data(), n);
      postDataArrival(index, *element);
    }
    if (ec == asio::error::eof) {
      element->state = StatePeerClosed;
      postClose(index);
    } else if (ec) {
      connectionFailed(index, *element, ec);
    } else if (element->received.size() < ReceiveLimit) {
      readNext(index, connection);
    }
  }

  /// GetData made room: read again if the limit paused reading.
  void resumeReading(std::int16_t index, Element& element) {
    const auto& connection = element.connection;
    if (connection && element.state == StateConnected && !connection->reading &&
        element.received.size() < ReceiveLimit)
      readNext(index, connection);
  }

  void send(std::int16_t index, const Text& data) {
    auto& element = existing(index);
    if (!element.connection) fail(systemError(ENOTCONN));
    const auto& connection = element.connection;
    if (!data.empty()) connection->unsent.push_back(data);
    if (connection->writing) return;  // the write under way ends with SendComplete
    if (connection->unsent.empty()) return postSendComplete(index);
    writeNext(index, connection);
  }

  void writeNext(std::int16_t index, const std::shared_ptr<Connection>& connection) {
    connection->writing = true;
    asio::async_write(
        connection->socket, asio::buffer(connection->unsent.front()),
        [weak = weak_from_this(), index, connection](std::error_code ec, std::size_t) {
          connection->writing = false;
          if (const auto self = weak.lock()) self->written(index, connection, ec);
        });
  }

  void written(std::int16_t index, const std::shared_ptr<Connection>& connection,
               const std::error_code& ec) {
    auto* element = holding(index, connection);
    if (!element) return;
    if (ec) return connectionFailed(index, *element, ec);
    connection->unsent.pop_front();
    if (connection->unsent.empty()) return postSendComplete(index);
    writeNext(index, connection);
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
  std::map<std::int16_t, Element> elements;
  std::map<std::int32_t, Request> requests;
  std::uint64_t nextGeneration = 1;
  std::int32_t lastRequestId = 0;
};

AsioSocketArray::AsioSocketArray(asio::io_context& io)
    : shared_(std::make_shared<Shared>(io, *this)) {}

AsioSocketArray::~AsioSocketArray() {
  // Close every descriptor now; operations still pending find the state gone and do nothing.
  shared_->owner = nullptr;
  for (auto& [index, element] : shared_->elements) shared_->closeElement(index, element);
  shared_->requests.clear();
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
    std::error_code ec;
    const auto local = element.connection->socket.local_endpoint(ec);
    if (!ec) return local.port();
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
  shared_->closeElement(index, shared_->existing(index));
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
  shared_->resumeReading(index, element);
  return data;
}

void AsioSocketArray::SendData(std::int16_t index, const Text& data) {
  shared_->send(index, data);
}

}  // namespace wctp
