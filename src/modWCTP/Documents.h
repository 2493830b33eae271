// The WCTP documents the control sends: envelope, submissions, queries and polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wctp/Types.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// Where every document's DOCTYPE line says the WCTP 1.0 DTD is published.
inline constexpr std::string_view DtdLocation =
    "http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd";

/// The three opening lines of every document.
Text EnvelopeProlog();
/// The closing line of every document.
Text EnvelopeClosing();

/// A wctp-SubmitRequest with a text or multiple-choice payload.
Text BuildSubmitRequest(const Text& Msg, const Text& MsgID, const Text& DeviceID,
                        std::int32_t SubmitFlags, const TextArray& MCR, const Text& SenderID);
/// A wctp-SubmitClientMessage (transient form) with a text or multiple-choice payload.
Text BuildSubmitClientMessage(const Text& Msg, const Text& DeviceID, std::int32_t SubmitFlags,
                              const TextArray& MCR, const Text& SenderID);
/// A wctp-ClientQuery for the status of a transient message.
Text BuildClientQuery(const Text& DeviceID, const Text& TrackingNumber, const Text& SenderID);

/// A wctp-SubmitRequest with a transparent-data payload.
Text BuildBinarySubmitRequest(const ByteArray& bData, const Text& MsgID, const Text& DeviceID,
                              std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                              const Text& SenderID);
/// A wctp-SubmitClientMessage with a transparent-data payload.
Text BuildBinarySubmitClientMessage(const ByteArray& bData, const Text& DeviceID,
                                    std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                                    const Text& SenderID);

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

/// A new message identifier from the local clock, unique within this process.
Text GenerateMsgID(const Clock& clock);

}  // namespace wctp
