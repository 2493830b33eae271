// Reading a gateway's answer to a posted submission or query: which outcome it carries, its code,
// its text and what a query brought back. The control raises its events from it; the client
// completes its operations from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/Steps.h"
#include "wctp/Types.h"
#include "wctp/platform/HttpTransfer.h"

namespace wctp {

/// What a submission posted, by the first element inside its operation; a failure outside a
/// confirmation answers that operation.
enum class Posted { Other, Submission, TransientSubmission, Query, Lookup };

/// The kind of document that was posted.
Posted PostedOperation(const Text& document);

/// The outcome an answer carries.
struct AnswerOutcome {
  enum class Kind {
    Confirmation,      ///< wctp-Confirmation: a submission's outcome
    ClientResponse,    ///< wctp-SubmitClientResponse: a transient submission's outcome
    QueryResponse,     ///< wctp-ClientQueryResponse
    LookupResponse,    ///< wctp-LookupResponse
    OperationFailure,  ///< a wctp-Failure as the operation's first element
  };

  Kind kind = Kind::Confirmation;
  /// A success element was read (for a query: the answer holds no wctp-Failure).
  bool accepted = false;
  /// The successCode or errorCode of the outcome element, 0 when none was read.
  std::int32_t code = 0;
  /// The text as the control's outcome events show it ("attribute ... content", or the entries of
  /// a query answer).
  Text text;
  /// The successText or errorText attribute alone.
  Text gatewayText;
  Text trackingNumber;
  ByteArray bytes;
  bool binary = false;
  // A lookup's answer: the lookup it answers (empty when the gateway left it out) and the device.
  Text originalMsgId;
  Text deviceID;
  std::int32_t maxMessageLength = 0;
  bool mcrSupported = false;
  bool canRespond = false;
};

/// Told the outcome's code as soon as it is read, before the steps that follow it report.
using CodeRead = std::function<void(std::int32_t code)>;

/// Gives the failure mode for the reading routine named (ProcessConfirmation, ...).
using AnswerSteps = std::function<Steps(const char* routine)>;

/// The outcome of a wctp-LookupResponse document, whether it answers a lookup or arrived by a poll
/// or the server; codeRead hears the code of a failure.
AnswerOutcome ReadLookupResponse(const Text& answer, const Steps& step,
                                 const CodeRead& codeRead = {});

/// The outcome of answer to a document of kind posted; nullopt when it carries none. Each reading
/// step runs in the mode that steps gives its routine.
std::optional<AnswerOutcome> ReadAnswer(const Text& answer, Posted posted, const AnswerSteps& steps,
                                        const CodeRead& codeRead = {});

/// ReadAnswer for a reader done with answer: the outcome's text may be made inside answer's own
/// storage, leaving answer empty, so a long outcome is not copied. Without an outcome, answer is
/// left as it was.
std::optional<AnswerOutcome> ReadAnswerInPlace(Text& answer, Posted posted,
                                               const AnswerSteps& steps,
                                               const CodeRead& codeRead = {});

// What an answer without an outcome is reported as, by the control's channels and the client alike.

/// The status line of an answer's header block; "HTTP status N" when the block holds none.
Text statusLine(std::int32_t status, std::string_view headers);
/// What a redirect adds to its status line: " (Location: URL)", or " (no Location)"; "" for any
/// other status.
Text redirectLocation(std::int32_t status, std::string_view headers);
/// The same two read off a transfer after state 12 (headers that cannot be read count as none).
Text statusLine(HttpTransfer& transfer);
Text redirectLocation(HttpTransfer& transfer);
/// The answer fit for one line: the status (with its redirect note) and the start of the body,
/// control characters blanked, 200 characters at most.
Text answerSummary(const Text& status, const Text& body);
/// answerSummary of an answer as it came: its status, header block and body.
Text noOutcomeSummary(std::int32_t status, std::string_view headers, const Text& body);

}  // namespace wctp
