#include "client/AttemptReading.h"

#include "modWCTP/TextDecoding.h"

namespace wctp::detail {

namespace {

using Kind = AnswerOutcome::Kind;

/// 408, 429 and 5xx say the gateway may take the page later.
bool unavailableStatus(std::int32_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

/// The outcome in answer, read without reports: a step that fails leaves its part empty.
std::optional<AnswerOutcome> outcomeOf(const Text& answer, Posted posted) {
  return ReadAnswer(answer, posted, [](const char*) { return Steps::skipSilently(); });
}

/// The gateway's text with its references decoded; as it stands when they cannot be.
Text plainText(const Text& text) {
  Text decoded = text;
  return Steps::skipSilently()([&] { DecodeXmlEntities(decoded); }) ? decoded : text;
}

// Each takes what an outcome says for its kind of operation; false when the outcome is none of
// its own (a query's answer to a page).

bool takeOutcome(const AnswerOutcome& read, SendResult& result) {
  if (read.kind == Kind::QueryResponse || read.kind == Kind::LookupResponse) return false;
  result.status = read.accepted ? WCTPAccepted : WCTPSubmitFailed;
  result.code = read.code;
  result.trackingNumber = read.trackingNumber;
  result.text = plainText(read.gatewayText);
  return true;
}

bool takeOutcome(const AnswerOutcome& read, LookupResult& result) {
  if (read.kind != Kind::LookupResponse && read.kind != Kind::OperationFailure) return false;
  result.code = read.code;
  result.maxMessageLength = read.maxMessageLength;
  result.mcrSupported = read.mcrSupported;
  result.canRespond = read.canRespond;
  result.text = plainText(read.accepted ? Text() : read.gatewayText);
  return true;
}

bool takeOutcome(const AnswerOutcome& read, QueryResult& result) {
  if (read.kind != Kind::QueryResponse && read.kind != Kind::OperationFailure) return false;
  result.code = read.code;
  result.data = read.bytes;
  result.binary = read.binary;
  result.text = read.text;
  return true;
}

template <class Result>
std::error_code read(const HttpResult& attempt, Posted posted, Result& result) {
  result.httpStatus = attempt.status;
  result.failure = attempt.failure;
  if (attempt.failure != TransferFailure::None) {
    result.text = attempt.detail;
    return clientErrorOf(attempt.failure);
  }
  if (const auto outcome = outcomeOf(attempt.body, posted);
      outcome && takeOutcome(*outcome, result))
    return outcome->accepted ? std::error_code() : ClientError::Refused;
  const auto status = attempt.status;
  result.failure = TransferFailure::NoOutcome;
  result.text = noOutcomeSummary(status, attempt.headers, attempt.body);
  if (status >= 200 && status <= 299) return ClientError::NoOutcome;
  return unavailableStatus(status) ? ClientError::HttpUnavailable : ClientError::HttpStatus;
}

}  // namespace

std::error_code clientErrorOf(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::Resolve:
      return ClientError::Resolve;
    case TransferFailure::Connect:
      return ClientError::Connect;
    case TransferFailure::Timeout:
      return ClientError::Timeout;
    case TransferFailure::InvalidRequest:
      return ClientError::InvalidPage;
    case TransferFailure::TlsFiles:
    case TransferFailure::TlsVerification:
    case TransferFailure::TlsHostName:
    case TransferFailure::TlsClientCertificate:
    case TransferFailure::TlsHandshake:
      return ClientError::Tls;
    case TransferFailure::TooLarge:
    case TransferFailure::NoOutcome:
      return ClientError::NoOutcome;
    case TransferFailure::None:
    case TransferFailure::Transport:
      break;
  }
  return ClientError::Transport;
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, SendResult& result) {
  return read(attempt, posted, result);
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, QueryResult& result) {
  return read(attempt, posted, result);
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, LookupResult& result) {
  return read(attempt, posted, result);
}

}  // namespace wctp::detail
