// An HTTP transfer component: one POST at a time, its outcome announced later on the control's
// thread through StateChanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "wctp/Types.h"

namespace wctp {

/// How https requests check the gateway and show themselves to it.
struct TlsSettings {
  Text caFile;               ///< PEM bundle or directory of CA certificates; empty: the system's
  Text clientCertFile;       ///< PEM client certificate; empty: none
  Text clientKeyFile;        ///< PEM key of the client certificate; empty: in clientCertFile
  Text clientKeyPassphrase;  ///< passphrase of an encrypted key; empty: none
  bool verify = true;        ///< check the gateway's certificate and host name

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

/// The longest answer body a request takes in unless told otherwise: the real transfers, the client
/// and the program all read under this cap; a longer answer fails with TransferFailure::TooLarge.
inline constexpr std::size_t DefaultMaxAnswerBytes = 16u * 1024u * 1024u;

/// What kept a request from an answer with an outcome. The transfer tells the kinds up to
/// TooLarge; NoOutcome is the readers' verdict on an answer that came.
enum class TransferFailure {
  None,                  ///< an answer came (or nothing has failed)
  InvalidRequest,        ///< a URL that cannot be used, or a verb that is no token: nothing sent
  TlsFiles,              ///< a CA, certificate or key file that cannot serve: nothing sent
  Resolve,               ///< the gateway's or the proxy's host name did not resolve
  Connect,               ///< no connection to the gateway or the proxy
  TlsVerification,       ///< the gateway's certificate is not trusted
  TlsHostName,           ///< the gateway's certificate does not name the host of the URL
  TlsClientCertificate,  ///< the gateway wants a client certificate, or refused the one given
  TlsHandshake,          ///< any other TLS failure
  Timeout,               ///< no complete answer within the time limit
  Transport,             ///< the transfer broke off: a reset, or the answer cut short
  TooLarge,              ///< the answer outgrew its cap
  NoOutcome,             ///< an answer without an outcome, or bytes that are no HTTP answer
};

/// True for the kinds of a failed TLS handshake or certificate check.
constexpr bool isTlsFailure(TransferFailure failure) {
  return failure == TransferFailure::TlsVerification || failure == TransferFailure::TlsHostName ||
         failure == TransferFailure::TlsClientCertificate ||
         failure == TransferFailure::TlsHandshake;
}

class WCTP_API HttpTransfer {
 public:
  /// State numbers of StateChanged that the control acts on.
  static constexpr std::int16_t StateError = 11;
  static constexpr std::int16_t StateResponseCompleted = 12;
  /// Protocol code for plain HTTP.
  static constexpr std::int16_t ProtocolHttp = 4;
  /// GetChunk data type asking for text.
  static constexpr std::int32_t DataTypeText = 0;

  using StateChangedHandler = std::function<void(std::int16_t state)>;

  virtual ~HttpTransfer() = default;

  /// True from the start of a request until it has ended.
  virtual bool StillExecuting() const = 0;
  /// Seconds after which a request is abandoned and ends in state 11.
  virtual void RequestTimeout(std::int32_t seconds) = 0;
  /// Protocol of later requests (ProtocolHttp); a scheme written in the URL wins.
  virtual void Protocol(std::int16_t protocol) = 0;
  /// Port of later requests; a port written in the URL wins.
  virtual void RemotePort(std::int16_t port) = 0;
  /// Proxy of every later request; empty for none.
  virtual void Proxy(const Text& proxy) = 0;
  virtual Text Proxy() const = 0;
  /// TLS settings of every later https request; a transfer without TLS ignores them.
  virtual void Tls(const TlsSettings& /*settings*/) {}
  /// Starts the request and returns at once; throws Error when it cannot be started.
  virtual void Execute(const Text& url, const Text& verb, const Text& body) = 0;
  /// The failure's code after state 11.
  virtual std::int32_t ResponseCode() const = 0;
  /// The failure's description after state 11.
  virtual Text ResponseInfo() const = 0;
  /// What the last request met: its failure's kind after state 11 or after an Execute that threw,
  /// None after an answer and from a transfer that does not tell.
  virtual TransferFailure Failure() const { return TransferFailure::None; }
  /// The HTTP status of the answer after state 12 (200, 404, ...); 0 when there is none.
  virtual std::int32_t ResponseStatus() const { return 0; }
  /// All header lines of the answer.
  virtual Text GetHeader() = 0;
  /// The next piece of the body, at most size characters; empty once all is read.
  virtual Text GetChunk(std::int16_t size, std::int32_t dataType) = 0;
  /// The unread rest of the body at once, handed over instead of copied out in pieces; nullopt
  /// (the default) when it is to be read through GetChunk. Afterwards GetChunk gives the empty
  /// text.
  virtual std::optional<Text> TakeBody() { return std::nullopt; }
  /// Ends the transfer and frees the component for the next request.
  virtual void Cancel() = 0;

  /// Sets the handler of StateChanged, which is never called from inside a call of the control.
  void onStateChanged(StateChangedHandler handler) { stateChanged_ = std::move(handler); }

 protected:
  void raiseStateChanged(std::int16_t state) {
    // A copy runs, so the handler may destroy this component.
    if (const auto handler = stateChanged_) handler(state);
  }

 private:
  StateChangedHandler stateChanged_;
};

}  // namespace wctp
