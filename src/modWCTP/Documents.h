// The WCTP documents the control sends: envelope, submissions, queries and polls. What a host may
// use of them too (identifiers, references, the checks of message controls) is in wctp/Documents.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "modWCTP/Versions.h"
#include "wctp/Documents.h"
#include "wctp/Types.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// How a document opens: the version it is written in, which sets its DOCTYPE line and its
/// wctpVersion, and the wctpToken that versions from 1.1 on carry on wctp-Operation (written
/// only when not empty, as attribute text).
struct Envelope {
  ProtocolVersion version = ProtocolVersion::V1_0;
  Text token;
};

/// The answers of a multiple-choice payload: a choice array as the 1.0 methods take it, or pairs.
/// Pairs, when there are any, are written instead of the array.
struct Choices {
  TextArray MCR;
  std::vector<ChoicePair> pairs;

  Choices() = default;
  Choices(TextArray array) : MCR(std::move(array)) {}  // NOLINT: the 1.0 methods pass arrays
  Choices(std::vector<ChoicePair> answers) : pairs(std::move(answers)) {}  // NOLINT
};

/// The choices of MCR, paired with replies in their order when there are any (a missing or empty
/// reply leaves the device to send the choice itself). Fails with error 5 when there are more
/// replies than choices, or replies for an MCR that is no multiple choice (element 0 missing or
/// empty).
Choices PairedChoices(const TextArray& MCR, const std::vector<Text>& replies);

/// What a submission or a lookup carries beyond the sender, the message identifier, the flags and
/// the recipient. Each field is written only when it is not empty, with &, < and " as references;
/// with every field empty a document is exactly what it is without them.
struct SubmitExtras {
  Text securityCode;       ///< wctp-Originator (request form and lookups)
  Text miscInfo;           ///< wctp-Originator and wctp-ClientOriginator
  Text transactionID;      ///< wctp-MessageControl (request form and lookups)
  Text sendResponsesToID;  ///< every message control
  Text deliveryAfter;      ///< wctp-MessageControl and wctp-ClientMessageControl
  Text deliveryBefore;     ///< wctp-MessageControl and wctp-ClientMessageControl
  Text authorizationCode;  ///< wctp-Recipient
};

/// The extras of a document of kind: the sender's securityCode (dropped where the kind has no
/// place for it) and miscInfo, and the message's controls, whose authorizationCode replaces the
/// given one when set. Checked as CheckExtras checks them.
SubmitExtras ExtrasOf(const WctpMessageOptions& controls, ExtrasKind kind, Text securityCode = {},
                      Text miscInfo = {}, Text authorizationCode = {});

/// Fails with error 5 when extras hold a field that a document of kind has no place for, a value
/// with a character XML does not allow, or a delivery time not in the DTD's form.
void CheckExtras(const SubmitExtras& extras, ExtrasKind kind);

/// document with the value of every securityCode and wctpToken attribute replaced by a fixed
/// mask.
Text MaskSecurityCode(const Text& document);

/// value with &, < and " written as references, and tabs and line breaks as character references
/// so that an attribute keeps them.
Text AttributeText(std::string_view value);

/// Fails with error 5, naming what, when value holds a character that XML 1.0 does not allow
/// (a control character other than tab, line feed and carriage return).
void RequireXmlCharacters(std::string_view what, std::string_view value);

/// The three opening lines of every document. Fails with error 5 for a token in a 1.0 document
/// or a token with a character XML does not allow.
Text EnvelopeProlog(const Envelope& envelope = {});
/// The closing line of every document.
Text EnvelopeClosing();

// Every builder writes its document in envelope's version, and fails with error 5 when that
// version does not define what the document needs (choice pairs, a wctpToken, the operation).

/// A wctp-SubmitRequest with a text or multiple-choice payload.
Text BuildSubmitRequest(const Text& Msg, const Text& MsgID, const Text& DeviceID,
                        std::int32_t SubmitFlags, const Choices& MCR, const Text& SenderID,
                        const SubmitExtras& extras = {}, const Envelope& envelope = {});
/// A wctp-SubmitClientMessage (transient form) with a text or multiple-choice payload.
Text BuildSubmitClientMessage(const Text& Msg, const Text& DeviceID, std::int32_t SubmitFlags,
                              const Choices& MCR, const Text& SenderID,
                              const SubmitExtras& extras = {}, const Envelope& envelope = {});
/// A wctp-ClientQuery for the status of a transient message.
Text BuildClientQuery(const Text& DeviceID, const Text& TrackingNumber, const Text& SenderID,
                      const Envelope& envelope = {});

/// A wctp-SubmitRequest with a transparent-data payload. WCTP 1.1 spells the type "FLEXsuite".
Text BuildBinarySubmitRequest(const ByteArray& bData, const Text& MsgID, const Text& DeviceID,
                              std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                              const Text& SenderID, const SubmitExtras& extras = {},
                              const Envelope& envelope = {});
/// A wctp-SubmitClientMessage with a transparent-data payload.
Text BuildBinarySubmitClientMessage(const ByteArray& bData, const Text& DeviceID,
                                    std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                                    const Text& SenderID, const SubmitExtras& extras = {},
                                    const Envelope& envelope = {});

/// A wctp-SendMsgMulti (1.2 on): one text or multiple-choice payload to every one of DeviceIDs,
/// each recipient with the extras' authorizationCode. With allRecipsRequired the gateway is to
/// take the message for all of them or for none. Fails with error 5 without recipients.
Text BuildSendMsgMulti(const Text& Msg, const Text& MsgID, const std::vector<Text>& DeviceIDs,
                       std::int32_t SubmitFlags, const Choices& MCR, bool allRecipsRequired,
                       const Text& SenderID, const SubmitExtras& extras, const Envelope& envelope);
/// The same with a transparent-data payload.
Text BuildBinarySendMsgMulti(const ByteArray& bData, const Text& MsgID,
                             const std::vector<Text>& DeviceIDs, std::int32_t SubmitFlags,
                             bool FLEXSuite, bool Base64, bool allRecipsRequired,
                             const Text& SenderID, const SubmitExtras& extras,
                             const Envelope& envelope);

/// A wctp-LookupSubscriber asking whether DeviceID exists and what it accepts.
Text BuildLookupSubscriber(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                           const SubmitExtras& extras = {}, const Envelope& envelope = {});

/// A wctp-DeviceLocation (1.3) asking where DeviceID is; fixType, when not empty, is the fix
/// wanted: approximate, estimated (the gateway's default) or precise (error 5 for others).
/// The extras are those of a lookup.
Text BuildDeviceLocation(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                         std::string_view fixType, const SubmitExtras& extras,
                         const Envelope& envelope);

/// A wctp-VersionQuery (1.1 on) from inquirer; dateTime, when not empty, is the time of asking
/// (YYYY-MM-DDTHH:MM:SS). In 1.1, which lists nothing unless asked to, it asks for the DTDs.
Text BuildVersionQuery(const Text& inquirer, const Text& dateTime, const Envelope& envelope);

/// A wctp-ReturnToSvc (1.2 on) naming one WCTP address.
Text BuildReturnToSvc(const Text& address, const Envelope& envelope);

/// A wctp-VersionResponse (1.1 on) from responder to inquirer (left out when empty), both
/// verbatim, listing versions as supported, each by its DTD's name and its wctpVersion value;
/// the contact goes in as attribute text. Fails with error 5 without versions.
Text BuildVersionResponse(const Text& responder, const Text& inquirer, const ContactInfo& contact,
                          const std::vector<ProtocolVersion>& versions, const Envelope& envelope);

/// A recipient that a many-recipient message could not go to, and why.
struct FailedRecipient {
  Text recipientID;
  Text errorCode;
  Text errorText;
  bool operator==(const FailedRecipient&) const = default;
};

/// A wctp-SendMsgMultiResponse (1.2 on): the outcome of the whole message (a wctp-Success, or
/// the failure when failure is given), the most recipients the gateway takes, and the recipients
/// it could not take. Values are written as attribute text.
Text BuildSendMsgMultiResponse(std::int32_t maxNumRecips, std::int32_t numValidRecips,
                               const std::vector<FailedRecipient>& failed,
                               const std::optional<FailedRecipient>& failure,
                               const Envelope& envelope);

/// What a poll reports for a received message it could not use: a WCTP error code and its text.
struct ReceiptFailure {
  Text errorCode;
  Text errorText;
  bool operator==(const ReceiptFailure&) const = default;
};

/// A wctp-PollForMessages, acknowledging sequenceNo when it is not empty: with success, or with
/// failure when one is given. The password goes in with "&", "<" and '"' as references.
Text BuildPollForMessages(const Text& pollerID, const Text& password, const Text& sequenceNo,
                          const std::optional<ReceiptFailure>& failure = std::nullopt,
                          const Envelope& envelope = {});

}  // namespace wctp
