// Reading a gateway's answer to a posted submission or query: which outcome it carries, its code,
// its text and what a query brought back. The control raises its events from it; the client
// completes its operations from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Steps.h"
#include "modWCTP/Versions.h"
#include "wctp/Types.h"
#include "wctp/platform/HttpTransfer.h"

namespace wctp {

// ---- The answers that came with the versions after 1.0 ------------------------------------
//
// Each reader reads its document's one operation; a failing step (an attribute without its
// closing quote, an element without its end tag) runs in step's mode and leaves what it was to
// set as it was. Attribute values are taken as they stand, references included.

/// One DTD that a wctp-VersionResponse lists.
struct DtdSupport {
  Text dtdName;
  Text verToken;
  Text supportType;  ///< Supported (also when the answer leaves it out), Deprecated, NotSupported
  Text supportUntil;
  Text replacement;
  /// The version it stands for, by its verToken or else its name; nullopt when unknown.
  std::optional<ProtocolVersion> version;
};

/// A wctp-VersionResponse: who answered, how to reach them, and the DTDs they speak.
struct VersionAnswer {
  bool accepted = false;  ///< it lists DTDs rather than a wctp-Failure
  std::int32_t code = 0;  ///< the failure's errorCode
  Text text;              ///< the failure's "errorText ... content"
  Text responder;
  Text inquirer;
  Text dateTimeOfRsp;
  Text invalidAfter;
  ContactInfo contact;
  std::vector<DtdSupport> dtds;

  /// The known versions listed as supported or deprecated, lowest first, each once.
  std::vector<ProtocolVersion> versions() const;
  /// The highest of them; nullopt when it lists none the control knows.
  std::optional<ProtocolVersion> highest() const;
};

VersionAnswer ReadVersionResponse(const Text& answer, const Steps& step);

/// A wctp-SendMsgMultiResponse: the outcome of the message and the recipients it failed for.
struct MultiAnswer {
  bool accepted = false;  ///< a wctp-Success
  std::int32_t code = 0;
  Text text;  ///< "successText ... content" or "errorText ... content"
  Text gatewayText;
  std::int32_t maxNumRecips = 0;
  std::optional<std::int32_t> numValidRecips;
  std::optional<std::int32_t> numInvalidRecips;
  RecipientResults failed;  ///< each wctp-FailedRecipient, in the answer's order
};

MultiAnswer ReadSendMsgMultiResponse(const Text& answer, const Steps& step);

/// Every recipient's result, in the order of recipients (as they stood in the document sent):
/// one the answer lists as failed carries its own code and text; any other shares the message's
/// status, code and gateway text. Failed recipients that were not sent follow, so nothing the
/// gateway said is lost.
RecipientResults ResultsFor(const MultiAnswer& answer, const std::vector<Text>& recipients);

/// A wctp-DeviceLocationResponse: where the device is, or why the gateway cannot say.
struct LocationAnswer {
  bool accepted = false;  ///< it carries wctp-LocationData
  std::int32_t code = 0;  ///< the failure's errorCode
  Text text;              ///< the failure's "errorText ... content"
  Text originalMsgId;     ///< responseToMessageID
  Text transactionID;
  Text senderID;  ///< the originator
  Text deviceID;  ///< the recipient
  Text status;    ///< ok, invalid, noalt, nolonglat or stale
  Text fixType;   ///< approximate, estimated or precise
  Text fixTimeStamp;
  Text longitude;
  Text latitude;
  Text altitude;
};

LocationAnswer ReadDeviceLocationResponse(const Text& answer, const Steps& step);

/// The multiple-choice payload of a received message: its text and its answers in order, both
/// trimmed; a plain wctp-Choice is a pair without a reply.
struct MultipleChoice {
  Text messageText;
  std::vector<ChoicePair> choices;
};

/// The first wctp-MCR of document; nullopt when it has none.
std::optional<MultipleChoice> ReadMultipleChoice(const Text& document, const Steps& step);

/// The recipientID of every wctp-Recipient of document, in order, as they stand.
std::vector<Text> RecipientsOf(const Text& document);

/// True when the first element inside document's operation is element (given without "<").
bool OperationIs(const Text& document, std::string_view element);

/// What a submission posted, by the first element inside its operation; a failure outside a
/// confirmation answers that operation. A wctp-ReturnToSvc is answered as a submission is; a
/// version query of the host's own counts as Other (only the control's own asking has
/// VersionQuery, which VersionQuery() sets).
enum class Posted {
  Other,
  Submission,
  TransientSubmission,
  Query,
  Lookup,
  VersionQuery,
  Multi,
  Location
};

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
    VersionResponse,   ///< wctp-VersionResponse (1.1 on)
    MultiResponse,     ///< wctp-SendMsgMultiResponse (1.2 on)
    LocationResponse,  ///< wctp-DeviceLocationResponse (1.3)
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
  // The answers of the later versions, each read whole; its kind says which one holds.
  VersionAnswer versions;
  MultiAnswer multi;
  LocationAnswer location;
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
