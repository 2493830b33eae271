// The WCTP documents the control sends: envelope, submissions, queries and polls. What a host may
// use of them too (identifiers, references, the checks of message controls) is in wctp/Documents.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wctp/Documents.h"
#include "wctp/Types.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// Where every document's DOCTYPE line says the WCTP 1.0 DTD is published.
inline constexpr std::string_view DtdLocation =
    "http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd";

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

/// document with the value of every securityCode attribute replaced by a fixed mask.
Text MaskSecurityCode(const Text& document);

/// value with &, < and " written as references, and tabs and line breaks as character references
/// so that an attribute keeps them.
Text AttributeText(std::string_view value);

/// Fails with error 5, naming what, when value holds a character that XML 1.0 does not allow
/// (a control character other than tab, line feed and carriage return).
void RequireXmlCharacters(std::string_view what, std::string_view value);

/// The three opening lines of every document.
Text EnvelopeProlog();
/// The closing line of every document.
Text EnvelopeClosing();

/// A wctp-SubmitRequest with a text or multiple-choice payload.
Text BuildSubmitRequest(const Text& Msg, const Text& MsgID, const Text& DeviceID,
                        std::int32_t SubmitFlags, const TextArray& MCR, const Text& SenderID,
                        const SubmitExtras& extras = {});
/// A wctp-SubmitClientMessage (transient form) with a text or multiple-choice payload.
Text BuildSubmitClientMessage(const Text& Msg, const Text& DeviceID, std::int32_t SubmitFlags,
                              const TextArray& MCR, const Text& SenderID,
                              const SubmitExtras& extras = {});
/// A wctp-ClientQuery for the status of a transient message.
Text BuildClientQuery(const Text& DeviceID, const Text& TrackingNumber, const Text& SenderID);

/// A wctp-SubmitRequest with a transparent-data payload.
Text BuildBinarySubmitRequest(const ByteArray& bData, const Text& MsgID, const Text& DeviceID,
                              std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                              const Text& SenderID, const SubmitExtras& extras = {});
/// A wctp-SubmitClientMessage with a transparent-data payload.
Text BuildBinarySubmitClientMessage(const ByteArray& bData, const Text& DeviceID,
                                    std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                                    const Text& SenderID, const SubmitExtras& extras = {});

/// A wctp-LookupSubscriber asking whether DeviceID exists and what it accepts.
Text BuildLookupSubscriber(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                           const SubmitExtras& extras = {});

/// What a poll reports for a received message it could not use: a WCTP error code and its text.
struct ReceiptFailure {
  Text errorCode;
  Text errorText;
  bool operator==(const ReceiptFailure&) const = default;
};

/// A wctp-PollForMessages, acknowledging sequenceNo when it is not empty: with success, or with
/// failure when one is given. The password goes in with "&", "<" and '"' as references.
Text BuildPollForMessages(const Text& pollerID, const Text& password, const Text& sequenceNo,
                          const std::optional<ReceiptFailure>& failure = std::nullopt);

}  // namespace wctp
