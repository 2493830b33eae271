/*
 * Serves HTTP, or HTTPS when built with OpenSSL, to the code under test from one background
 * thread. Each accepted connection becomes a Session that lives only as long as a pending handler
 * holds its shared_ptr. Its bytes go through LoopbackRequestReader until a request is complete;
 * Core then records the request and picks the answer, which the session writes before it
 * half-closes and drains. The test's thread reaches the same Core through the gateway's methods,
 * so Core's mutex guards all that the two threads share. The constructors queue the first accept
 * before they start the thread, because an io_context without work returns from run at once.
 */
#include "support/LoopbackGateway.h"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#ifdef WCTP_TEST_HAVE_OPENSSL
#include <asio/ssl.hpp>
#endif

namespace wctp::testing {

/// What the gateway's thread and the test share, under one lock.
struct LoopbackGateway::Core {
  /// Records request and picks its answer.
  LoopbackResponse answer(const LoopbackRequest& request) {
    Responder responder;
    {
      const std::lock_guard lock(mutex);
      received.push_back(request);
      arrived.notify_all();
      if (!queue.empty()) {
        LoopbackResponse next = std::move(queue.front());
        queue.pop_front();
        return next;
      }
      // Copied while the lock is held, so a respondWith on the test's thread cannot change it
      // halfway.
      if (!callback) return standing;
      // A copy, so that respondWith may replace the callback while this one is still running.
      responder = callback;
    }
    return responder(request);  // outside the lock: it may ask the gateway for its requests
  }

  /// A request came in / its answer went out (or its connection ended unanswered).
  void opened() {
    const std::lock_guard lock(mutex);
    // The peak counts the new request too: with two unanswered, a third makes both numbers 3, and
    // the peak stays 3 when answers go out.
    mostAtOnce = std::max(mostAtOnce, ++unanswered);
  }
  void answered() {
    const std::lock_guard lock(mutex);
    --unanswered;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::size_t unanswered = 0;
  std::size_t mostAtOnce = 0;
  std::vector<LoopbackRequest> received;
  std::deque<LoopbackResponse> queue;
  Responder callback;
  LoopbackResponse standing;
};

namespace {

using asio::ip::tcp;

// Plain sockets need no handshake. Having both overloads lets Session treat the two kinds of
// stream alike.
void startStream(tcp::socket&, const std::function<void()>& next) {
  next();
}

#ifdef WCTP_TEST_HAVE_OPENSSL
using TlsStream = asio::ssl::stream<tcp::socket>;

// next holds the session, and the handler holds next, so the stream outlives the handshake. When
// the handshake fails, next is dropped uncalled; that releases the session and closes the
// connection.
void startStream(TlsStream& stream, const std::function<void()>& next) {
  stream.async_handshake(asio::ssl::stream_base::server, [next](const asio::error_code& error) {
    if (!error) next();
  });
}
#endif

/// One connection: reads a request, answers it, then waits for the client to close.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, LoopbackGateway::Core& core)
      : stream_(std::move(stream)), core_(core), delay_(stream_.get_executor()) {}
  // Covers requests whose answer was never written, such as held ones. This can run while the
  // io_context destroys its leftover handlers; the gateway declares core_ before server_, so Core
  // still exists then.
  ~Session() { markAnswered(); }

  // Needs a shared_ptr that already owns the session, so it cannot be called from the constructor.
  void start() {
    startStream(stream_, [self = this->shared_from_this()] { self->readMore(); });
  }

 private:
  void readMore() {
    stream_.async_read_some(
        asio::buffer(buffer_),
        [self = this->shared_from_this()](const asio::error_code& error, std::size_t size) {
          // Starting no further operation lets go of the last reference, which destroys the
          // session.
          if (error) return;  // the client went away
          switch (self->reader_.feed({self->buffer_.data(), size})) {
            case LoopbackRequestReader::Status::Incomplete:
              return self->readMore();
            case LoopbackRequestReader::Status::Complete:
              self->pending_ = true;
              // Counted before answer() records the request, so a test woken by waitForRequests
              // already finds it in mostAtOnce.
              self->core_.opened();
              return self->respondLater(self->core_.answer(self->reader_.take()));
            case LoopbackRequestReader::Status::Malformed:
              // Requests that cannot be framed skip Core: they are neither recorded nor counted,
              // and they use up no queued answer.
              return self->respond(LoopbackResponse::withBody({}, 400));
            case LoopbackRequestReader::Status::TooLarge:
              return self->respond(LoopbackResponse::withBody({}, 413));
          }
        });
  }

  // Runs after the write and again from the destructor; pending_ makes sure that one request
  // lowers the count only once.
  void markAnswered() {
    if (pending_) core_.answered();
    pending_ = false;
  }

  void respondLater(LoopbackResponse response) {
    // hold wins over delay: a held connection starts draining at once.
    if (response.delay.count() <= 0 || response.hold) return respond(response);
    delay_.expires_after(response.delay);
    // The response is captured by value, because the caller's object is gone when the timer fires.
    delay_.async_wait([self = this->shared_from_this(), response](const asio::error_code& error) {
      if (!error) self->respond(response);
    });
  }

  void respond(const LoopbackResponse& response) {
    // pending_ stays true here, so a held request counts as unanswered until its connection ends.
    if (response.hold) return drainUntilClosed(stream_, buffer_, this->shared_from_this());
    // Kept in a member because async_write only refers to the bytes, which must stay in place
    // until its handler runs.
    outgoing_ = response.wire();
    asio::async_write(stream_, asio::buffer(outgoing_),
                      [self = this->shared_from_this(), reset = response.reset](
                          const asio::error_code& error, std::size_t) {
                        // Comes before the error check, so a failed write ends the request's count
                        // as well.
                        self->markAnswered();
                        if (error) return;
                        asio::error_code ignored;
                        if (reset) {
                          // No lingering: the close sends a reset in place of the end of the
                          // stream.
                          self->stream_.lowest_layer().set_option(tcp::socket::linger(true, 0),
                                                                  ignored);
                          self->stream_.lowest_layer().close(ignored);
                          return;
                        }
                        // Half-close and read on, so unread bytes never turn the close into a
                        // reset that could cost the client the answer.
                        self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
                        drainUntilClosed(self->stream_, self->buffer_, self);
                      });
  }

  Stream stream_;
  LoopbackGateway::Core& core_;
  LoopbackRequestReader reader_;
  std::array<char, 16384> buffer_{};
  std::string outgoing_;
  asio::steady_timer delay_;
  bool pending_ = false;
};

/// Accepts connections for as long as the server runs; makeStream turns a socket into a stream.
template <class MakeStream>
void acceptNext(tcp::acceptor& acceptor, LoopbackGateway::Core& core, MakeStream makeStream) {
  // acceptor and core are captured by reference and must outlive the loop. Each handler queues the
  // next accept, which returns at once, so the calls do not nest.
  acceptor.async_accept(
      [&acceptor, &core, makeStream](const asio::error_code& error, tcp::socket socket) {
        // A cancelled accept ends the loop; after any other error it goes on with the next
        // connection.
        if (error == asio::error::operation_aborted) return;
        if (!error) {
          using StreamType = decltype(makeStream(std::move(socket)));
          // The socket is moved only here: the decltype above is never evaluated.
          std::make_shared<Session<StreamType>>(makeStream(std::move(socket)), core)->start();
        }
        acceptNext(acceptor, core, makeStream);
      });
}

}  // namespace

LoopbackGateway::LoopbackGateway(std::uint16_t port)
    : core_(std::make_shared<Core>()), server_(std::make_unique<LoopbackServerThread>(port)) {
  // The acceptor has been listening since server_ was built, so a client that connects before
  // run() waits in the backlog.
  acceptNext(server_->acceptor(), *core_, [](tcp::socket socket) { return socket; });
  server_->run();
}

#ifdef WCTP_TEST_HAVE_OPENSSL
LoopbackGateway::LoopbackGateway(const LoopbackTls& tls, const std::string& clientCaPem)
    : core_(std::make_shared<Core>()),
      tls_(true),
      server_(std::make_unique<LoopbackServerThread>()) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(tls.certificatePem));
  context->use_private_key(asio::buffer(tls.privateKeyPem), asio::ssl::context::pem);
  if (!clientCaPem.empty()) {
    context->add_certificate_authority(asio::buffer(clientCaPem));
    // verify_peer alone would let in a client that shows no certificate; the second flag makes
    // that handshake fail.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  // The lambda shares ownership of the context and is copied from accept to accept, which keeps
  // the context alive for later connections.
  acceptNext(server_->acceptor(), *core_,
             [context](tcp::socket socket) { return TlsStream(std::move(socket), *context); });
  server_->run();
}
#else
LoopbackGateway::LoopbackGateway(const LoopbackTls&, const std::string&)
    : core_(std::make_shared<Core>()), tls_(true) {
  throw std::runtime_error("the test support was built without OpenSSL");
}
#endif

LoopbackGateway::~LoopbackGateway() {
  // Joins the thread before any member is destroyed, so no handler or responder is still running
  // when Core goes.
  if (server_) server_->stop();
}

std::uint16_t LoopbackGateway::port() const {
  return server_->port();
}

std::string LoopbackGateway::url(std::string_view path) const {
  // path is appended as it stands, so it has to bring its own leading slash.
  return (tls_ ? "https://127.0.0.1:" : "127.0.0.1:") + std::to_string(port()) + std::string(path);
}

void LoopbackGateway::respondWith(std::string body) {
  respondWith(LoopbackResponse::withBody(std::move(body)));
}

void LoopbackGateway::respondWith(LoopbackResponse response) {
  const std::lock_guard lock(core_->mutex);
  core_->standing = std::move(response);
  // The callback is asked before the standing answer, so it must be cleared for the new one to
  // take effect.
  core_->callback = nullptr;
}

void LoopbackGateway::respondWith(Responder responder) {
  const std::lock_guard lock(core_->mutex);
  // The standing answer stays as it was, and an empty responder falls back to it.
  core_->callback = std::move(responder);
}

void LoopbackGateway::enqueue(std::string body) {
  enqueue(LoopbackResponse::withBody(std::move(body)));
}

void LoopbackGateway::enqueue(LoopbackResponse response) {
  const std::lock_guard lock(core_->mutex);
  core_->queue.push_back(std::move(response));
}

std::vector<LoopbackRequest> LoopbackGateway::requests() const {
  const std::lock_guard lock(core_->mutex);
  // A copy, so the caller can read it without the lock while more requests arrive.
  return core_->received;
}

std::size_t LoopbackGateway::requestCount() const {
  const std::lock_guard lock(core_->mutex);
  return core_->received.size();
}

std::size_t LoopbackGateway::mostAtOnce() const {
  const std::lock_guard lock(core_->mutex);
  return core_->mostAtOnce;
}

bool LoopbackGateway::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // The condition is tested before waiting, so requests that came earlier count and a count of 0
  // returns true at once.
  return core_->arrived.wait_for(lock, timeout, [&] { return core_->received.size() >= count; });
}

}  // namespace wctp::testing
