// wctp::Client: pages to a WCTP gateway (1.0 to 1.3) as Asio asynchronous operations, many in
// flight.
//
//   asio::io_context io;
//   wctp::Client client(io, {.url = "https://gateway.example/wctp", .senderId = "alarms"});
//   client.async_send(wctp::Page::text("4155551212", "Fire alarm, hall B"),
//                     [](std::error_code error, wctp::SendResult result) { ... });
//   io.run();
//
// Each operation takes any completion token: a callback, asio::use_future, asio::use_awaitable,
// asio::experimental::deferred. Up to ClientOptions::maxInFlight requests run at once on one
// libcurl multi handle on the client's executor; later pages wait in a FIFO queue. Every
// operation completes exactly once, through its handler's associated executor.
//
// Threads: call the client from its executor's thread (use a strand for an io_context run on
// several threads). The execution context must outlive the client. Destroying the client
// completes every unfinished operation with ClientError::Cancelled; a page cancelled while its
// request runs may still have reached the gateway.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "wctp/ClientError.h"
#include "wctp/Events.h"
#include "wctp/Types.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/HttpTransfer.h"

// Everything declared here is the client's public API, which the shared library exports.
#pragma GCC visibility push(default)

namespace wctp {

/// The submit options of a page, as bits (the values of WCTPSubmitFlags).
enum class PageFlags : std::uint32_t {
  None = 0,
  NoResponse = 1,
  NotifyWhenQueued = 2,
  NotifyWhenDelivered = 4,
  NotifyWhenRead = 8,
  Preformatted = 16,
  NoTruncation = 32,
  PriorityLow = 64,
  PriorityHigh = 128,
};
constexpr PageFlags operator|(PageFlags a, PageFlags b) {
  return PageFlags(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr PageFlags operator&(PageFlags a, PageFlags b) {
  return PageFlags(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr PageFlags operator~(PageFlags a) {
  return PageFlags(~static_cast<std::uint32_t>(a) & 0xFFu);
}
constexpr PageFlags& operator|=(PageFlags& a, PageFlags b) {
  return a = a | b;
}
/// True when every bit of wanted is set in flags.
constexpr bool has(PageFlags flags, PageFlags wanted) {
  return (flags & wanted) == wanted;
}

/// How the bytes of a binary page are written into the document.
enum class BinaryEncoding { Base64, Standard };

/// A text page; with choices, a multiple-choice page whose answers the device offers.
struct TextContent {
  std::string text;
  std::vector<std::string> choices;
};

/// A page of transparent data.
struct BinaryContent {
  ByteArray bytes;
  BinaryEncoding encoding = BinaryEncoding::Base64;
  bool flexSuite = false;  ///< type "FLEXSuite" instead of "OPAQUE"
};

/// A WCTP document ready to post as it stands (a notice or a reply passed on); its answer is read
/// as a submission's. The page's flags, controls and transient switch do not apply to it.
struct DocumentContent {
  std::string document;
};

/// One page to one device.
struct Page {
  std::string device;
  std::variant<TextContent, BinaryContent, DocumentContent> content;
  PageFlags flags = PageFlags::None;
  /// The message identifier; when empty the client makes a unique one. Retries keep it.
  std::string messageId;
  /// Sent as a wctp-SubmitClientMessage, answered with a tracking number instead.
  bool transient = false;
  /// The message controls of the 1.0 DTD and the recipient's authorization code; each goes out
  /// only when it is not empty (the transient form has no transactionID). Their replyChoices
  /// send the choices as WCTP 1.2 choice pairs.
  WctpMessageOptions controls;

  static Page text(std::string device, std::string text, PageFlags flags = PageFlags::None) {
    Page page;
    page.device = std::move(device);
    page.content = TextContent{std::move(text), {}};
    page.flags = flags;
    return page;
  }
  static Page binary(std::string device, ByteArray bytes,
                     BinaryEncoding encoding = BinaryEncoding::Base64) {
    Page page;
    page.device = std::move(device);
    page.content = BinaryContent{std::move(bytes), encoding, false};
    return page;
  }
  /// A ready-made document; device names whom it concerns (the outbox lists pages by it).
  static Page document(std::string device, std::string document) {
    Page page;
    page.device = std::move(device);
    page.content = DocumentContent{std::move(document)};
    return page;
  }
};

/// One message to many devices in one document (WCTP 1.2 on).
struct MultiPage {
  std::vector<std::string> devices;
  std::variant<TextContent, BinaryContent> content;
  PageFlags flags = PageFlags::None;
  /// The message identifier; when empty the client makes a unique one.
  std::string messageId;
  /// The gateway is to take the message for every device or for none.
  bool allRequired = false;
  /// The message controls; the authorization code goes to every recipient.
  WctpMessageOptions controls;

  static MultiPage text(std::vector<std::string> devices, std::string text) {
    MultiPage page;
    page.devices = std::move(devices);
    page.content = TextContent{std::move(text), {}};
    return page;
  }
};

/// How a page ended at the gateway; filled as far as the answer went, on failure too.
struct SendResult {
  WCTPSendStatus status = WCTPSubmitFailed;
  std::int32_t code = 0;        ///< the successCode or errorCode of the outcome, 0 when none
  std::int32_t httpStatus = 0;  ///< the HTTP status of the last answer, 0 when none came
  std::string text;             ///< the gateway's text, or what went wrong
  std::string messageId;        ///< the identifier the page went out with (empty for transient)
  std::string trackingNumber;   ///< the tracking number of an accepted transient page
  std::string url;              ///< where the last attempt went
  int attempts = 0;             ///< requests made for the page
  /// What kept the last attempt from an outcome; None when the gateway gave one (or the page
  /// never went out).
  TransferFailure failure = TransferFailure::None;
};

/// How a message to many devices ended: the message's outcome and every recipient's, each with
/// its device as given (recipients the gateway named without their having been sent follow).
struct MultiResult {
  WCTPSendStatus status = WCTPSubmitFailed;
  std::int32_t code = 0;
  std::int32_t httpStatus = 0;
  std::string text;  ///< the gateway's text, or what went wrong
  std::string messageId;
  RecipientResults recipients;
  std::string url;
  int attempts = 0;
  TransferFailure failure = TransferFailure::None;  ///< as in SendResult
};

/// What a gateway says of the WCTP versions it speaks.
struct VersionsResult {
  std::vector<std::string> versions;  ///< those the client knows, lowest first ("1.1", ...)
  std::string highest;  ///< the version to use: the highest listed, "1.0" when none answered
  std::string responder;
  std::string email, phone, www, info;  ///< how to reach the responder
  std::int32_t code = 0;                ///< the last refusal's errorCode
  std::int32_t httpStatus = 0;
  std::string text;  ///< why no version query was answered
  std::string url;
  int attempts = 0;
  TransferFailure failure = TransferFailure::None;  ///< as in SendResult
};

/// The answer to a query about a transient page.
struct QueryResult {
  std::int32_t code = 0;
  std::int32_t httpStatus = 0;
  std::string text;  ///< status notices and text replies, each ending in "\r"
  ByteArray data;    ///< a binary reply
  bool binary = false;
  std::string url;
  int attempts = 0;
  TransferFailure failure = TransferFailure::None;  ///< as in SendResult
};

/// What a gateway says about a device: whether it exists and what it accepts.
struct LookupResult {
  std::int32_t code = 0;
  std::int32_t httpStatus = 0;
  std::string text;       ///< the failure's text
  std::string messageId;  ///< the lookup's own identifier
  std::int32_t maxMessageLength = 0;
  bool mcrSupported = false;
  bool canRespond = false;
  std::string url;
  int attempts = 0;
  TransferFailure failure = TransferFailure::None;  ///< as in SendResult
};

/// Retries of retryable failures (see isRetryable), each after a growing pause with jitter.
struct RetryPolicy {
  int maxAttempts = 1;  ///< rounds over the URLs in all; 1 means no retries
  std::chrono::milliseconds initialDelay{250};
  std::chrono::milliseconds maxDelay{30000};
  double multiplier = 2.0;
  double jitter = 0.5;  ///< the share of each pause drawn at random, 0 to 1

  /// The pause before retry round `round` (1 is the first retry): initialDelay grown by multiplier
  /// each round up to maxDelay, less the jitter's share of it times `share` (0 to 1, at random).
  std::chrono::milliseconds pauseBefore(int round, double share) const;
};

struct ClientOptions {
  std::string url;                        ///< the gateway; without a scheme it is http
  std::vector<std::string> failoverUrls;  ///< tried in order after a retryable failure
  std::string senderId;
  std::string securityCode;  ///< the sender's password on wctp-Originator (not in transient pages)
  std::string miscInfo;      ///< miscInfo on the originator
  std::string proxy;         ///< empty: none (the environment's proxy is not taken)
  TlsSettings tls;           ///< CA certificates, client certificate and key, verification
  std::chrono::milliseconds requestTimeout{30000};     ///< per request; 0 for none
  std::size_t maxAnswerBytes = DefaultMaxAnswerBytes;  ///< a longer answer fails (TooLarge)
  std::size_t maxInFlight = 8;                         ///< requests at once, at least 1
  std::size_t queueLimit = 1000;                       ///< pages waiting beyond those in flight
  RetryPolicy retry;
  /// Texts, devices, identifiers and the sender are XML already and go in as given; by default
  /// they are plain text, written with references where XML needs them.
  bool verbatim = false;
  /// The WCTP version of the documents: "1.0" (the default), "1.1", "1.2", "1.3", or "auto":
  /// ask each gateway once which it speaks and use the highest (std::invalid_argument for any
  /// other value).
  std::string version = "1.0";
  /// The wctpToken on every document of 1.1 and later; empty for none.
  std::string token;
};

/// Receives the events of the client's server and poller as values.
using EventHandler = std::function<void(const Event&)>;

/// The embedded server beside the client: gateways post messages, replies and notices to it.
struct ServerOptions {
  std::uint16_t port = 0;  ///< 0: any free port
  std::int16_t maxServers = 5;
  std::string bindAddress;  ///< empty: every IPv4 interface
};

/// Polling the gateway (the client's URL) for messages addressed to pollerId.
struct PollingOptions {
  std::string pollerId;
  std::string password;
  std::chrono::seconds interval{60};  ///< the longest wait between polls
};

namespace detail {

class ClientRoles;

/// A move-only completion called at most once.
template <class Result>
class Completion {
 public:
  Completion() = default;
  template <class F>
  explicit Completion(F f) : call_(std::make_unique<Model<F>>(std::move(f))) {}

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(std::error_code error, Result result) {
    const auto call = std::move(call_);
    call->invoke(error, std::move(result));
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void invoke(std::error_code error, Result result) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F function) : f(std::move(function)) {}
    void invoke(std::error_code error, Result result) override { f(error, std::move(result)); }
    F f;
  };
  std::unique_ptr<Concept> call_;
};

class ClientCore;
using OperationId = std::uint64_t;

std::shared_ptr<ClientCore> makeCore(const asio::any_io_executor& executor, ClientOptions options);
OperationId startSend(ClientCore& core, Page page, Completion<SendResult> done);
OperationId startQuery(ClientCore& core, std::string device, std::string trackingNumber,
                       Completion<QueryResult> done);
OperationId startLookup(ClientCore& core, std::string device, Completion<LookupResult> done);
OperationId startSendMulti(ClientCore& core, MultiPage page, Completion<MultiResult> done);
OperationId startVersions(ClientCore& core, Completion<VersionsResult> done);
void cancel(ClientCore& core, OperationId id);

/// Wraps handler so that it runs on its own executor with outstanding work held until then, and
/// so that its cancellation slot cancels the operation.
template <class Result, class Handler>
Completion<Result> bindHandler(Handler handler, const asio::any_io_executor& fallback,
                               asio::cancellation_slot& slot) {
  slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler, fallback),
                           asio::execution::outstanding_work.tracked);
  return Completion<Result>([handler = std::move(handler), work = std::move(work), slot](
                                std::error_code error, Result result) mutable {
    // Posted, so that a completion never runs inside the call that caused it.
    asio::post(work,
               [handler = std::move(handler), slot, error, result = std::move(result)]() mutable {
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(error, std::move(result));
               });
  });
}

/// Starts an operation and lets slot cancel it.
template <class Start>
void startCancellable(const std::shared_ptr<ClientCore>& core, asio::cancellation_slot slot,
                      Start start) {
  const OperationId id = start(*core);
  if (slot.is_connected())
    slot.assign([weak = std::weak_ptr<ClientCore>(core), id](asio::cancellation_type) {
      if (const auto alive = weak.lock()) cancel(*alive, id);
    });
}

}  // namespace detail

class Client {
 public:
  /// Throws std::invalid_argument for a maxInFlight of 0 or a version it does not know.
  Client(asio::any_io_executor executor, ClientOptions options);
  Client(asio::io_context& io, ClientOptions options)
      : Client(io.get_executor(), std::move(options)) {}
  /// Completes every unfinished operation with ClientError::Cancelled.
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const asio::any_io_executor& get_executor() const noexcept { return executor_; }

  /// Sends page; completes with (std::error_code, SendResult). A refusal completes with
  /// ClientError::Refused and the gateway's code in the result.
  template <class Token>
  auto async_send(Page page, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, SendResult)>(
        // The core and executor are copied: a deferred operation may start after a move.
        [core = core_, executor = executor_](auto handler, Page sent) {
          asio::cancellation_slot slot;
          auto done = detail::bindHandler<SendResult>(std::move(handler), executor, slot);
          detail::startCancellable(core, slot, [&](detail::ClientCore& started) {
            return detail::startSend(started, std::move(sent), std::move(done));
          });
        },
        token, std::move(page));
  }

  /// Asks the gateway about a transient page; completes with (std::error_code, QueryResult).
  template <class Token>
  auto async_query(std::string device, std::string trackingNumber, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, QueryResult)>(
        [core = core_, executor = executor_](auto handler, std::string asked,
                                             std::string tracking) {
          asio::cancellation_slot slot;
          auto done = detail::bindHandler<QueryResult>(std::move(handler), executor, slot);
          detail::startCancellable(core, slot, [&](detail::ClientCore& started) {
            return detail::startQuery(started, std::move(asked), std::move(tracking),
                                      std::move(done));
          });
        },
        token, std::move(device), std::move(trackingNumber));
  }

  /// Asks the gateway whether device exists and what it accepts; completes with
  /// (std::error_code, LookupResult).
  template <class Token>
  auto async_lookup(std::string device, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, LookupResult)>(
        [core = core_, executor = executor_](auto handler, std::string asked) {
          asio::cancellation_slot slot;
          auto done = detail::bindHandler<LookupResult>(std::move(handler), executor, slot);
          detail::startCancellable(core, slot, [&](detail::ClientCore& started) {
            return detail::startLookup(started, std::move(asked), std::move(done));
          });
        },
        token, std::move(device));
  }

  /// Sends one message to every device of page (WCTP 1.2 on); completes with
  /// (std::error_code, MultiResult). ClientError::Refused when the gateway refused the message
  /// as a whole; recipients it refused alone show in the result. In a version without the
  /// document, ClientError::InvalidPage.
  template <class Token>
  auto async_send_multi(MultiPage page, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, MultiResult)>(
        [core = core_, executor = executor_](auto handler, MultiPage message) {
          asio::cancellation_slot slot;
          auto done = detail::bindHandler<MultiResult>(std::move(handler), executor, slot);
          detail::startCancellable(core, slot, [&](detail::ClientCore& started) {
            return detail::startSendMulti(started, std::move(message), std::move(done));
          });
        },
        token, std::move(page));
  }

  /// Asks the gateway which WCTP versions it speaks, in 1.3 and then in each older version it
  /// refuses, down to 1.1; completes with (std::error_code, VersionsResult). ClientError::Refused
  /// when it answers no version query (highest is then "1.0"). With version "auto" the answer
  /// is kept for the gateway's URL.
  template <class Token>
  auto async_versions(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, VersionsResult)>(
        [core = core_, executor = executor_](auto handler) {
          asio::cancellation_slot slot;
          auto done = detail::bindHandler<VersionsResult>(std::move(handler), executor, slot);
          detail::startCancellable(core, slot, [&](detail::ClientCore& started) {
            return detail::startVersions(started, std::move(done));
          });
        },
        token);
  }

  /// Completes every unfinished operation with ClientError::Cancelled; later ones run as usual.
  void cancelAll();

  // The server and the poller run a WctpControl on the client's executor, which must then be
  // an io_context's own executor (std::logic_error otherwise); the handler runs on its thread.

  /// Receives every event of the server and the poller (messages, replies, notices, errors).
  void onEvent(EventHandler handler);
  /// Starts the embedded server; the port it listens on, 0 when it could not listen.
  std::uint16_t startServer(const ServerOptions& server = {});
  void stopServer();
  /// Starts polling; false when polling could not start.
  bool startPolling(const PollingOptions& polling);
  void stopPolling();

 private:
  detail::ClientRoles& roles();

  asio::any_io_executor executor_;
  std::shared_ptr<detail::ClientCore> core_;
  std::unique_ptr<ClientOptions> options_;  ///< kept for the roles
  std::unique_ptr<detail::ClientRoles> roles_;
};

}  // namespace wctp

#pragma GCC visibility pop
