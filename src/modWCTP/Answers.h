// Reading a gateway's answer to a posted submission or query: which outcome it carries, its code,
// its text and what a query brought back. The control raises its events from it; the client
// completes its operations from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/Steps.h"
#include "wctp/Types.h"

namespace wctp {

/// What a submission posted, by the first element inside its operation; a failure outside a
/// confirmation answers that operation.
enum class Posted { Other, Submission, TransientSubmission, Query };

/// The kind of document that was posted.
Posted PostedOperation(const Text& document);

/// The outcome an answer carries.
struct AnswerOutcome {
  enum class Kind {
    Confirmation,      ///< wctp-Confirmation: a submission's outcome
    ClientResponse,    ///< wctp-SubmitClientResponse: a transient submission's outcome
    QueryResponse,     ///< wctp-ClientQueryResponse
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
};

/// Gives the failure mode for the reading routine named (ProcessConfirmation, ...).
using AnswerSteps = std::function<Steps(const char* routine)>;

/// Told the outcome's code as soon as it is read, before the steps that follow it report.
using CodeRead = std::function<void(std::int32_t code)>;

/// The outcome of answer to a document of kind posted; nullopt when it carries none. Each reading
/// step runs in the mode that steps gives its routine.
std::optional<AnswerOutcome> ReadAnswer(const Text& answer, Posted posted, const AnswerSteps& steps,
                                        const CodeRead& codeRead = {});

}  // namespace wctp
