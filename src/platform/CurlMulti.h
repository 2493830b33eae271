// A libcurl multi handle driven from an io_context with curl_multi_socket_action: curl's sockets
// are watched with Asio descriptors, its timeout with a steady_timer, and finished transfers are
// handed to a callback from loop code, never from inside one of curl's callbacks.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace wctp {

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  /// Called once for each easy handle that has finished, with curl's result; the handle has
  /// been removed already.
  using DoneHandler = std::function<void(CURL* easy, CURLcode result)>;

  /// A multi handle bound to io. Pending waits hold it weakly, so none outlives it.
  static std::shared_ptr<CurlMulti> create(asio::io_context& io, DoneHandler onDone);
  /// The same on any executor; its waits and posts all run there.
  static std::shared_ptr<CurlMulti> create(const asio::any_io_executor& executor,
                                           DoneHandler onDone);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  /// Starts driving easy; throws wctp::Error when curl refuses it.
  void add(CURL* easy);
  /// Stops driving easy (no DoneHandler call follows for it). Harmless when it is not added.
  void remove(CURL* easy);

 private:
  struct Watch;
  enum class Direction { In, Out };

  CurlMulti(const asio::any_io_executor& executor, DoneHandler onDone);

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);

  void watch(curl_socket_t socket, int what);
  void unwatch(curl_socket_t socket);
  void arm(const std::shared_ptr<Watch>& watch, Direction direction);
  void onReady(const std::shared_ptr<Watch>& watch, Direction direction);
  void armTimer(long timeoutMs);
  void act(curl_socket_t socket, int events);
  void drainFinished();

  void failAll(CURLMcode code);

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  /// curl's sockets and what it waits for on each; still filled while curl_multi_cleanup runs.
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::set<CURL*> added_;
  CURLM* multi_ = nullptr;
  DoneHandler onDone_;
};

}  // namespace wctp
