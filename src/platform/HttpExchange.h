// One HTTP exchange on a libcurl easy handle, shared by every sender of the library: the handle set
// up from a request (the URL rule, the post headers, the proxy, the TLS material, no redirects),
// the answer read under a cap, and the end turned into a typed result.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/TlsMaterial.h"
#include "wctp/Types.h"
#include "wctp/platform/HttpTransfer.h"

namespace wctp {

/// What one exchange asks for.
struct HttpRequest {
  Text url;                      ///< as configured: without a scheme it is http on defaultPort
  std::int16_t defaultPort = 0;  ///< the 16 bits of the port of a URL without scheme; 0: none
  Text verb = "POST";            ///< POST (the body as text/xml), GET, HEAD or another token
  Text proxy;                    ///< empty: none, and none taken from the environment
  std::chrono::milliseconds timeout{0};  ///< the whole exchange's limit; 0 or less: none
  TlsSettings tls;                       ///< for an https URL
  std::size_t maxAnswerBytes = DefaultMaxAnswerBytes;  ///< a longer body fails with TooLarge
};

/// How an exchange ended: a failure with its kind, libcurl's code and its words, or an answer.
struct HttpResult {
  TransferFailure failure = TransferFailure::None;
  std::int32_t code = 0;    ///< libcurl's result code (CURLcode); 0 for an answer
  Text detail;              ///< the failure in words, TLS checks named ("TLS: ..."); "" for answers
  std::int32_t status = 0;  ///< the answer's HTTP status
  Text headers;             ///< the final answer's header block as received, status line first
  Text body;
};

/// A request that cannot go out as asked (nothing was sent), with the kind of the reason.
class RequestRefused : public Error {
 public:
  RequestRefused(TransferFailure kind, const Error& reason) : Error(reason), kind_(kind) {}
  TransferFailure kind() const { return kind_; }

 private:
  TransferFailure kind_;
};

/// Owns one easy handle, reused from exchange to exchange. A driver (a multi handle) carries the
/// transfer between prepare and finish; the exchange itself does no I/O.
class HttpExchange {
 public:
  /// Header text kept of one answer: curl limits single lines, this their sum.
  static constexpr std::size_t MaxHeaderBytes = 1024u * 1024u;

  /// Throws wctp::Error when libcurl cannot make a handle.
  HttpExchange();
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  /// Sets the handle up for request, forgetting the last answer; body is read from where it lies
  /// until the exchange ends. An https URL reads the files of request.tls each time, or with
  /// materialCache only the first time, into it. Throws RequestRefused for a URL that cannot be
  /// used, a verb that is no HTTP token or files that cannot serve.
  void prepare(const HttpRequest& request, std::string_view body,
               std::optional<TlsMaterial>* materialCache = nullptr);
  /// The handle to hand to the driver.
  CURL* handle() const { return easy_.get(); }
  /// The result of the transfer that the driver ended with code; the answer is moved out.
  HttpResult finish(CURLcode code);

  /// Takes one header line of the answer as curl hands it over; false once the block outgrows
  /// MaxHeaderBytes. Each status line starts a new answer (after "100 Continue").
  bool takeHeaderLine(std::string_view line);
  /// Takes a piece of the body; false once the body would outgrow the cap.
  bool takeBodyPiece(std::string_view piece);

 private:
  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  void forgetAnswer();
  void reserveAnnouncedBody();

  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<curl_slist, ListCleanup> postHeaders_;
  TlsSettings tls_;  ///< of the request under way, for the words of a TLS failure
  std::size_t maxAnswerBytes_ = DefaultMaxAnswerBytes;
  Text headers_;
  Text body_;
  bool headersTooLarge_ = false;
  bool bodyTooLarge_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace wctp
