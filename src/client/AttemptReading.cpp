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

bool takeOutcome(const AnswerOutcome& read, VersionsResult& result) {
  if (read.kind != Kind::VersionResponse || !read.versions.highest()) {
    // A refusal of the version asked in: it has no versions of its own to show.
    result.code = read.code;
    result.text = plainText(read.text);
    return false;
  }
  const auto& answer = read.versions;
  result.versions.clear();
  for (const auto version : answer.versions()) result.versions.emplace_back(VersionName(version));
  result.highest = result.versions.back();
  result.responder = plainText(answer.responder);
  result.email = plainText(answer.contact.email);
  result.phone = plainText(answer.contact.phone);
  result.www = plainText(answer.contact.www);
  result.info = plainText(answer.contact.info);
  result.code = 0;
  result.text.clear();
  return true;
}

/// What a message to many came to, each recipient as the host named it.
struct MultiOutcome {
  const std::vector<Text>& devices;
  const std::vector<Text>& written;

  bool operator()(const AnswerOutcome& read, MultiResult& result) const {
    if (read.kind != Kind::MultiResponse && read.kind != Kind::Confirmation &&
        read.kind != Kind::OperationFailure)
      return false;
    MultiAnswer answer = read.multi;
    if (read.kind != Kind::MultiResponse) {
      // An outcome of the whole message speaks for every recipient.
      answer = {};
      answer.accepted = read.accepted;
      answer.code = read.code;
      answer.gatewayText = read.gatewayText;
    }
    result.status = read.accepted ? WCTPAccepted : WCTPSubmitFailed;
    result.code = read.code;
    result.recipients = ResultsFor(answer, written);
    for (std::size_t i = 0; i < result.recipients.size(); ++i) {
      auto& recipient = result.recipients[i];
      recipient.RecipientID = i < devices.size() ? devices[i] : plainText(recipient.RecipientID);
      recipient.Msg = plainText(recipient.Msg);
    }
    result.text = plainText(read.gatewayText);
    return true;
  }
};

template <class Result, class Take>
std::error_code read(const HttpResult& attempt, Posted posted, Result& result, const Take& take) {
  result.httpStatus = attempt.status;
  result.failure = attempt.failure;
  if (attempt.failure != TransferFailure::None) {
    result.text = attempt.detail;
    return clientErrorOf(attempt.failure);
  }
  const auto outcome = outcomeOf(attempt.body, posted);
  if (outcome && take(*outcome, result))
    return outcome->accepted ? std::error_code() : ClientError::Refused;
  // An answer to a version query that lists none refuses the version it was asked in.
  if constexpr (std::is_same_v<Result, VersionsResult>) {
    if (outcome) return ClientError::Refused;
  }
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

namespace {

constexpr auto TakeOutcome = [](const AnswerOutcome& read, auto& result) {
  return takeOutcome(read, result);
};

}  // namespace

std::error_code readAttempt(const HttpResult& attempt, Posted posted, SendResult& result) {
  return read(attempt, posted, result, TakeOutcome);
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, QueryResult& result) {
  return read(attempt, posted, result, TakeOutcome);
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, LookupResult& result) {
  return read(attempt, posted, result, TakeOutcome);
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, MultiResult& result,
                            const std::vector<Text>& devices, const std::vector<Text>& written) {
  return read(attempt, posted, result, MultiOutcome{devices, written});
}

std::error_code readAttempt(const HttpResult& attempt, Posted posted, VersionsResult& result) {
  return read(attempt, posted, result, TakeOutcome);
}

}  // namespace wctp::detail
