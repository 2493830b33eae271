/*
 * Gives the client's failures a std::error_category of their own, so that they travel as plain
 * std::error_code values, and splits them into passing failures and final ones. The text and the
 * retry decision both cast the stored integer back to ClientError, so a new enumerator needs a
 * case in message and, if another attempt can help, one in isRetryable.
 */
#include "wctp/ClientError.h"

#include <string>

namespace wctp {

namespace {

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "wctp.client"; }

  std::string message(int value) const override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::Resolve:
        return "the gateway's host name could not be resolved";
      case ClientError::Connect:
        return "no connection to the gateway";
      case ClientError::Tls:
        return "TLS handshake or certificate check failed";
      case ClientError::Timeout:
        return "no answer within the request time limit";
      case ClientError::Transport:
        return "the transfer broke off";
      case ClientError::HttpStatus:
        return "HTTP error status without a WCTP outcome";
      case ClientError::HttpUnavailable:
        return "gateway unavailable (HTTP status without a WCTP outcome)";
      case ClientError::NoOutcome:
        return "answer without a WCTP outcome";
      case ClientError::Refused:
        return "refused by the gateway";
      case ClientError::QueueFull:
        return "queue full";
      case ClientError::Cancelled:
        return "cancelled";
      case ClientError::InvalidPage:
        return "invalid page";
    }
    // An error_code can carry any int, so a value without a case keeps its number in the text.
    return "unknown client error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& clientCategory() noexcept {
  // Error codes compare categories by address, so all callers must share this one object.
  static const ClientCategory category;
  return category;
}

bool isRetryable(const std::error_code& error) noexcept {
  // The same integer means something else in another category, so it is cast only after this
  // check.
  if (error.category() != clientCategory()) return false;
  switch (static_cast<ClientError>(error.value())) {
    case ClientError::Resolve:
    case ClientError::Connect:
    case ClientError::Timeout:
    case ClientError::Transport:
    case ClientError::HttpUnavailable:
      return true;
    default:
      return false;
  }
}

}  // namespace wctp
