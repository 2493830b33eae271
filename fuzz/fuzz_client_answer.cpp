// wctp::Client's reading of one attempt's answer: the outcome of a page, a query or a lookup, and
// the summary of an answer without one.
//
// Input: one setup byte (bits 0-2: the kind of document posted; bits 3-4: page, query or
// lookup; bit 5: a transport failure in place of an answer), two bytes of HTTP status (0 to 999),
// one byte giving the header block's length in fours, the header block, then the body.
#include "Harness.h"
#include "client/AttemptReading.h"

namespace wctp::fuzz {
namespace {

constexpr std::array<Posted, 5> PostedKinds = {Posted::Submission, Posted::TransientSubmission,
                                               Posted::Query, Posted::Lookup, Posted::Other};

bool isControl(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code < 0x20 || code == 0x7F;
}

/// The checks every kind of result shares.
template <class Result>
void checkResult(const HttpResult& attempt, const std::error_code& error, const Result& result) {
  check(result.httpStatus == attempt.status, "the result's HTTP status is not the answer's");
  if (attempt.failure != TransferFailure::None) {
    check(result.failure == attempt.failure, "a transport failure lost its kind");
    check(error && error != ClientError::Refused, "a transport failure read as an outcome");
    check(result.text == attempt.detail, "a transport failure lost its words");
    return;
  }
  const bool noOutcome = error == ClientError::NoOutcome || error == ClientError::HttpStatus ||
                         error == ClientError::HttpUnavailable;
  check(noOutcome || !error || error == ClientError::Refused,
        "an answer ended in an error that only a transport gives: " + error.message());
  check((result.failure == TransferFailure::NoOutcome) == noOutcome,
        "the failure's kind does not match an answer without an outcome");
  if (!noOutcome) return;
  check(result.text.size() <= 200, "the summary of an answer is longer than 200 characters");
  check(std::none_of(result.text.begin(), result.text.end(), isControl),
        "the summary of an answer holds a control character");
  check(result.text == noOutcomeSummary(attempt.status, attempt.headers, attempt.body),
        "the client sums an answer up otherwise than the control");
  const bool available = attempt.status == 408 || attempt.status == 429 ||
                         (attempt.status >= 500 && attempt.status <= 599);
  const bool successful = attempt.status >= 200 && attempt.status <= 299;
  check(!successful || error == ClientError::NoOutcome, "a 2xx answer without outcome misread");
  check(successful || available == (error == ClientError::HttpUnavailable),
        "408, 429 and 5xx are not told from other statuses");
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const Text bytes = asText(data, size);
  InputReader input(bytes);
  const std::uint8_t setup = input.byte();
  const Posted posted = PostedKinds[(setup & 7u) % PostedKinds.size()];
  const unsigned job = ((setup >> 3) & 3u) % 3u;
  HttpResult attempt;
  attempt.status = ((input.byte() << 8) | input.byte()) % 1000;
  attempt.headers = input.take(std::size_t{input.byte()} * 4u);
  attempt.body = input.rest();
  if ((setup & 32u) != 0) {
    attempt.failure = TransferFailure::Transport;
    attempt.code = 56;
    attempt.detail = "Recv failure: Connection reset by peer";
  }

  if (job == 0) {
    SendResult result;
    const auto error = detail::readAttempt(attempt, posted, result);
    checkResult(attempt, error, result);
    check((result.status == WCTPAccepted) == !error, "a page accepted with an error, or not");
  } else if (job == 1) {
    QueryResult result;
    checkResult(attempt, detail::readAttempt(attempt, posted, result), result);
  } else {
    LookupResult result;
    const auto error = detail::readAttempt(attempt, posted, result);
    checkResult(attempt, error, result);
    check(error || result.text.empty(), "an accepted lookup carries a failure's text");
  }
  return 0;
}
