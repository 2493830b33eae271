// The ways an operation of wctp::Client can fail, as std::error_code values of their own category.
#pragma once

#include <system_error>

// Everything declared here is the client's public API, which the shared library exports.
#pragma GCC visibility push(default)

namespace wctp {

enum class ClientError {
  Resolve = 1,      ///< the gateway's host name could not be resolved
  Connect,          ///< no connection to the gateway
  Tls,              ///< the TLS handshake or a certificate check failed
  Timeout,          ///< no complete answer within the request time limit
  Transport,        ///< the connection broke or the answer could not be read
  HttpStatus,       ///< an HTTP error status and no WCTP outcome in the answer
  HttpUnavailable,  ///< the same with 408, 429 or 5xx: the gateway may take the page later
  NoOutcome,        ///< an answer that carries no WCTP outcome
  Refused,          ///< the gateway refused the page (its code is in the result)
  QueueFull,        ///< the queue of waiting pages is at its bound
  Cancelled,        ///< cancelled by the host, or the client went away first
  InvalidPage,      ///< the page cannot be sent as it stands (no device, a bad URL)
};

/// The category of ClientError values; its name is "wctp.client".
const std::error_category& clientCategory() noexcept;

inline std::error_code make_error_code(ClientError e) noexcept {
  return {static_cast<int>(e), clientCategory()};
}

/// True for failures that a later attempt may not meet: resolve, connect, time-out, a broken
/// transfer, and HTTP 408, 429 and 5xx without an outcome. Everything else is permanent.
bool isRetryable(const std::error_code& error) noexcept;

}  // namespace wctp

#pragma GCC visibility pop

template <>
struct std::is_error_code_enum<wctp::ClientError> : std::true_type {};
