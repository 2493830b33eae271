// The relay's state and its parts, shared by the files of each part: the posts of senders
// (SenderPosts.cpp), the carriers' notices and the pages passed back (Notices.cpp), the status
// page and metrics (StatusService.cpp), and the life of the whole (Relay.cpp).
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/CodeCheck.h"
#include "relay/HttpListener.h"
#include "relay/Metrics.h"
#include "relay/Operation.h"
#include "relay/RelayDocuments.h"
#include "relay/RelayPages.h"
#include "wctp/Events.h"
#include "wctp/Relay.h"

namespace wctp::relay {

/// Polls a carrier for its notices and replies. A message the relay must pass on is
/// acknowledged only once it is committed: its acknowledgement is held until release is called.
class CarrierPoller {
 public:
  using Handler = std::function<void(const Event& event, std::function<void()> release)>;

  CarrierPoller(asio::io_context& io, const RelayCarrier& carrier, Handler handler);
  ~CarrierPoller();
  void start();
  void stop();

 private:
  void onEvent(const Event& event);

  EventAdapter events_;
  WctpControl control_;
  Handler handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// A notice or reply of a carrier about one of the relay's pages.
struct CarrierMessage {
  std::string source;   ///< "post", "poll"
  std::string carrier;  ///< the poller's carrier; empty for a post
  std::string relayId;  ///< the page's identifier at the carrier
  std::string device;   ///< who it comes from
  Forward::Content content;
};

}  // namespace wctp::relay

namespace wctp {

struct Relay::State : std::enable_shared_from_this<State> {
  using Operation = relay::Operation;
  using Refusal = relay::Refusal;
  using Respond = relay::Respond;

  State(asio::io_context& io, std::unique_ptr<Outbox> outbox, RelayOptions options);

  // --- the life of the whole (Relay.cpp) ---
  void start();
  void stop(std::function<void()> done);
  void reconfigure(RelayOptions next);
  void startWorkers();
  /// Stops every worker and poller; done runs once the requests in flight have ended.
  void stopWorkers(std::function<void()> done);
  void emit(std::string event, std::vector<std::pair<std::string, std::string>> fields);
  /// Wakes the worker of gateway (a carrier's name, or a sender's forward gateway).
  void wake(const std::string& gateway);
  OutboxTime now() const { return outbox->now(); }
  /// A completion that runs fn on this state, on the relay's thread and while the state lives,
  /// with the operation's outcome (the store's own calls complete on its thread).
  template <class Result, class Fn>
  auto back(Fn fn) {
    return [weak = weak_from_this(), loop = &io, fn = std::move(fn)](std::error_code error,
                                                                     Result result) mutable {
      asio::post(*loop, [weak, fn = std::move(fn), error, result = std::move(result)]() mutable {
        if (const auto self = weak.lock()) fn(*self, error, std::move(result));
      });
    };
  }

  /// The same for the outbox's own calls, which complete on the relay's thread already: fn runs
  /// there without a further hop through the queue.
  template <class Result, class Fn>
  auto here(Fn fn) {
    return [weak = weak_from_this(), fn = std::move(fn)](std::error_code error,
                                                         Result result) mutable {
      if (const auto self = weak.lock()) fn(*self, error, std::move(result));
    };
  }

  // --- the senders' posts (SenderPosts.cpp) ---
  void onSenderPost(relay::HttpRequest request, Respond respond);
  void authenticate(const Operation& operation, const std::string& peer,
                    std::function<void(std::optional<Refusal>)> then);
  void submit(Operation operation, Respond respond);
  void answerQuery(Operation operation, Respond respond);
  void lookup(Operation operation, Respond respond);
  void answerVersions(const Operation& operation, Respond respond);
  /// The page of key, or the copy of it that the route's later carriers have now.
  void latestCopy(OutboxKey key, std::function<void(std::optional<OutboxEntry>)> done);
  /// The time a page of recipient may wait at carrier: remaining, or less when the carrier
  /// hands its pages on to a later one.
  std::optional<std::chrono::seconds> timeToLiveAt(const std::string& carrier,
                                                   const std::string& recipient,
                                                   std::chrono::seconds remaining) const;
  /// The answer in the operation's kind: the document a gateway gives for it.
  static std::string answerOf(const Operation& operation, std::optional<Refusal> failure,
                              const std::string& trackingNumber = {});

  // --- the carriers' notices, fail-over and the pages passed back (Notices.cpp) ---
  void onNoticePost(relay::HttpRequest request, Respond respond);
  void onPolled(const std::string& carrier, const Event& event, std::function<void()> release);
  /// Moves the page on and passes the message on to its sender; done(error) once both are
  /// committed (or there is nothing to commit).
  void takeCarrierMessage(relay::CarrierMessage message, std::function<void(std::error_code)> done);
  void forward(const OutboxEntry& page, const relay::PageOrigin& origin,
               relay::Forward::Content content, std::function<void(std::error_code)> done);
  void onCarrierProgress(const std::string& carrier, const OutboxProgress& progress);
  void onForwardProgress(const std::string& sender, const OutboxProgress& progress);
  /// A page that ended refused or expired at a carrier: the route's next carrier takes a copy,
  /// or, after the last, the sender hears of the failure.
  void afterFailure(const OutboxEntry& page, bool replaying = false);
  /// The step after a failure for a page that has no copy yet.
  void handOn(const OutboxEntry& page, bool replaying);
  /// Finishes what a restart may have cut short: the copies and failure notices of pages that
  /// ended at a carrier.
  void recover();

  // --- the status page and /metrics (StatusService.cpp) ---
  void onStatusRequest(relay::HttpRequest request, Respond respond);
  relay::LiveFigures liveFigures() const;
  /// The page of the first of keys that names one, with its copies at later carriers.
  void findFirst(std::vector<std::string> keys, std::function<void(std::vector<OutboxEntry>)> done);
  void findForPage(const std::string& key, std::vector<OutboxEntry> found,
                   std::function<void(std::vector<OutboxEntry>)> done);

  asio::io_context& io;
  RelayOptions options;
  std::unique_ptr<Outbox> outbox;
  relay::CodeCheck codes;
  relay::Metrics metrics;
  std::function<void(const RelayLogLine&)> log;

  struct Carrier {
    RelayCarrier config;
    std::unique_ptr<OutboxWorker> worker;
    std::unique_ptr<Client> lookups;
    std::unique_ptr<relay::CarrierPoller> poller;
  };
  std::map<std::string, Carrier> carriers;
  std::map<std::string, RelaySender> senders;
  std::map<std::string, std::unique_ptr<OutboxWorker>> forwarders;  ///< by sender

  std::unique_ptr<relay::HttpListener> senderPort, noticePort, statusPort;
  bool running = false;
  bool restarting = false;                  ///< the workers are being replaced
  std::optional<RelayOptions> nextOptions;  ///< a reconfiguration that came meanwhile
};

}  // namespace wctp
