#include "platform/CurlMulti.h"

#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "wctp/Types.h"

namespace wctp {

namespace {

/// curl_global_init is not thread-safe; a function-local static runs it exactly once.
void initialiseCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw Error(errc::OutOfMemory, curl_easy_strerror(result));
}

}  // namespace

/// One socket of curl's: the descriptor Asio waits on (curl owns the fd, so it is released,
/// never closed), the directions curl wants, and whether curl still uses it.
struct CurlMulti::Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t fd)
      : descriptor(executor), socket(fd) {}
  ~Watch() { release(); }

  void release() {
    alive = false;
    if (descriptor.is_open()) descriptor.release();
  }
  bool wants(Direction direction) const {
    return (wanted & (direction == Direction::In ? CURL_POLL_IN : CURL_POLL_OUT)) != 0;
  }
  bool& pending(Direction direction) {
    return direction == Direction::In ? readPending : writePending;
  }

  asio::posix::stream_descriptor descriptor;
  const curl_socket_t socket;
  int wanted = 0;
  bool alive = true;
  bool readPending = false;
  bool writePending = false;
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& io, DoneHandler onDone) {
  return create(io.get_executor(), std::move(onDone));
}

std::shared_ptr<CurlMulti> CurlMulti::create(const asio::any_io_executor& executor,
                                             DoneHandler onDone) {
  initialiseCurlOnce();
  return std::shared_ptr<CurlMulti>(new CurlMulti(executor, std::move(onDone)));
}

CurlMulti::CurlMulti(const asio::any_io_executor& executor, DoneHandler onDone)
    : executor_(executor), timer_(executor), multi_(curl_multi_init()), onDone_(std::move(onDone)) {
  if (!multi_) throw Error(errc::OutOfMemory, "curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti() {
  for (CURL* easy : added_) curl_multi_remove_handle(multi_, easy);
  // curl_multi_cleanup still calls onSocket for the sockets it closes: watches_ is alive here.
  curl_multi_cleanup(multi_);
  for (auto& entry : watches_) entry.second->release();
}

void CurlMulti::add(CURL* easy) {
  const CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) throw Error(errc::InvalidCall, curl_multi_strerror(code));
  added_.insert(easy);
}

void CurlMulti::remove(CURL* easy) {
  if (added_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
}

// --- curl's callbacks: they only record what curl wants; curl is never called from here ---

int CurlMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& multi = *static_cast<CurlMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    multi.unwatch(socket);
    return 0;
  }
  try {
    multi.watch(socket, what);
    return 0;
  } catch (const std::exception&) {
    multi.unwatch(socket);
    return -1;  // curl fails the transfer instead of waiting on a socket nobody watches
  }
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self) {
  static_cast<CurlMulti*>(self)->armTimer(timeoutMs);
  return 0;
}

void CurlMulti::watch(curl_socket_t socket, int what) {
  auto found = watches_.find(socket);
  if (found == watches_.end()) {
    auto fresh = std::make_shared<Watch>(executor_, socket);
    fresh->descriptor.assign(socket);
    found = watches_.emplace(socket, std::move(fresh)).first;
  }
  const auto& watch = found->second;
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  for (const auto direction : {Direction::In, Direction::Out})
    if (watch->wants(direction)) arm(watch, direction);
}

void CurlMulti::unwatch(curl_socket_t socket) {
  const auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  found->second->release();  // cancels its waits before curl closes the fd
  watches_.erase(found);
}

void CurlMulti::armTimer(long timeoutMs) {
  if (timeoutMs < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error) return;
    if (const auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

// --- loop code ---

namespace {

/// True when fd is ready in that direction now. Asio's reactor is edge-triggered, so readiness
/// that curl left unconsumed would otherwise never be reported again.
bool readyNow(curl_socket_t fd, bool forReading) {
  pollfd entry{fd, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

void CurlMulti::arm(const std::shared_ptr<Watch>& watch, Direction direction) {
  if (!watch->alive || watch->pending(direction)) return;
  watch->pending(direction) = true;
  auto completion = [weak = weak_from_this(), watch, direction](const asio::error_code& error) {
    watch->pending(direction) = false;
    if (error || !watch->alive) return;
    if (const auto self = weak.lock()) self->onReady(watch, direction);
  };
  if (readyNow(watch->socket, direction == Direction::In)) {
    asio::post(executor_, [completion] { completion({}); });
  } else {
    watch->descriptor.async_wait(direction == Direction::In
                                     ? asio::posix::stream_descriptor::wait_read
                                     : asio::posix::stream_descriptor::wait_write,
                                 std::move(completion));
  }
}

void CurlMulti::onReady(const std::shared_ptr<Watch>& watch, Direction direction) {
  act(watch->socket, direction == Direction::In ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  if (watch->alive && watch->wants(direction)) arm(watch, direction);
}

void CurlMulti::act(curl_socket_t socket, int events) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(multi_, socket, events, &running);
  if (code != CURLM_OK && code != CURLM_BAD_SOCKET) return failAll(code);
  drainFinished();
}

void CurlMulti::drainFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message is invalid once its handle is removed: take what it says first.
    CURL* const easy = message->easy_handle;
    const CURLcode result = message->data.result;
    remove(easy);
    onDone_(easy, result);
  }
}

void CurlMulti::failAll(CURLMcode code) {
  const CURLcode result =
      code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_ABORTED_BY_CALLBACK;
  const std::vector<CURL*> failed(added_.begin(), added_.end());
  for (CURL* easy : failed) {
    remove(easy);
    onDone_(easy, result);
  }
}

}  // namespace wctp
