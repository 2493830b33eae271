// The HTTP transfer component on libcurl, driven from the host's io_context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "wctp/platform/HttpTransfer.h"

namespace asio {
class io_context;
}

namespace wctp {

/// Carries one request at a time. The body goes out unchanged as "Content-Type: text/xml"; any
/// complete answer ends in state 12 whatever its HTTP status, a transport failure or the time
/// limit in state 11; a redirect is an answer like any other, never followed. A URL without a
/// scheme goes out as http to RemotePort; a scheme or a port written in the URL wins (so a URL with
/// a scheme uses that scheme's port); only http and https are carried, and Protocol is kept without
/// effect. RequestTimeout 0 or less means no limit. The request is an HttpExchange's.
class CurlHttpTransfer final : public HttpTransfer {
 public:
  /// The largest answer body taken in by default; a longer one ends the request in state 11.
  static constexpr std::size_t DefaultMaxResponseBytes = DefaultMaxAnswerBytes;

  explicit CurlHttpTransfer(asio::io_context& io);
  ~CurlHttpTransfer() override;
  CurlHttpTransfer(const CurlHttpTransfer&) = delete;
  CurlHttpTransfer& operator=(const CurlHttpTransfer&) = delete;

  bool StillExecuting() const override;
  void RequestTimeout(std::int32_t seconds) override;
  void Protocol(std::int16_t protocol) override;
  void RemotePort(std::int16_t port) override;
  void Proxy(const Text& proxy) override;
  Text Proxy() const override;
  /// The files are read at each Execute of an https URL, which throws wctp::Error naming a
  /// file that cannot serve. A failed check is described in words, starting "TLS: ".
  void Tls(const TlsSettings& settings) override;
  void Execute(const Text& url, const Text& verb, const Text& body) override;
  std::int32_t ResponseCode() const override;
  Text ResponseInfo() const override;
  TransferFailure Failure() const override;
  std::int32_t ResponseStatus() const override;
  /// The answer's header block as received, status line first.
  Text GetHeader() override;
  /// Text and byte data types give the same bytes; a size below 1 throws wctp::Error.
  Text GetChunk(std::int16_t size, std::int32_t dataType) override;
  /// The rest of the answer: moved out, not copied, when none of it has been read.
  std::optional<Text> TakeBody() override;
  void Cancel() override;

  /// The CA bundle or directory of later https requests alone (the caFile of Tls).
  void CaFile(const std::string& path);
  /// The largest answer body that later requests take in.
  void MaxResponseBytes(std::size_t bytes);

 private:
  struct Engine;
  std::shared_ptr<Engine> engine_;
};

}  // namespace wctp
