// The WCTP operations posted to the relay, read into values: what in-house senders submit, query
// and look up, and the notices and replies that carriers post back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "modWCTP/Versions.h"
#include "wctp/Client.h"

namespace wctp::relay {

/// The operation a document carries.
enum class OperationKind {
  Submit,        ///< wctp-SubmitRequest
  SubmitClient,  ///< wctp-SubmitClientMessage (transient)
  ClientQuery,   ///< wctp-ClientQuery
  Lookup,        ///< wctp-LookupSubscriber
  VersionQuery,  ///< wctp-VersionQuery
  StatusInfo,    ///< wctp-StatusInfo (a notice)
  MessageReply,  ///< wctp-MessageReply (a device's reply)
};

/// What a notice says: the carrier's notification type, or its failure.
struct NoticeContent {
  std::string type;  ///< "QUEUED", "DELIVERED", "READ" as written; empty for a failure
  std::int32_t errorCode = 0;
  std::string errorText;
};

/// What a page or a device's reply carries.
using Payload = std::variant<TextContent, BinaryContent>;

/// One posted operation, every value plain text (references decoded).
struct Operation {
  OperationKind kind = OperationKind::Submit;
  /// The version it is written in (1.0 when it names none); the relay answers in it.
  ProtocolVersion version = ProtocolVersion::V1_0;
  std::string token;  ///< wctpToken of the envelope (1.1 on)
  // The originator (for a query: senderID).
  std::string senderId, securityCode, miscInfo;
  // The message controls.
  std::string messageId;
  PageFlags flags = PageFlags::None;
  WctpMessageOptions controls;
  // The recipient.
  std::string recipientId;
  /// The page's payload (submissions and replies).
  Payload payload;
  std::string trackingNumber;  ///< ClientQuery
  std::string inquirer;        ///< VersionQuery
  // Notices and replies.
  std::string responseToMessageId;
  NoticeContent notice;

  /// The page a submission asks for, with the sender's identifier as its message identifier.
  Page page() const;
};

/// A document the relay cannot take, with the WCTP error a gateway gives for it.
struct Refusal {
  std::int32_t code = 301;
  std::string text;
};

/// WCTP's error codes for documents and their content, as the relay gives them.
namespace wctpError {
inline constexpr std::int32_t OperationNotSupported = 300;
inline constexpr std::int32_t CannotParse = 301;
inline constexpr std::int32_t NotValid = 302;
/// As the control answers a version it does not speak.
inline constexpr std::int32_t VersionNotSupported = 300;
inline constexpr std::int32_t InvalidSender = 401;
inline constexpr std::int32_t InvalidSecurityCode = 402;
inline constexpr std::int32_t InvalidRecipient = 403;
inline constexpr std::int32_t InvalidDateTime = 405;
inline constexpr std::int32_t MessageNotFound = 500;
inline constexpr std::int32_t InternalError = 604;
}  // namespace wctpError

/// The operation of a posted document, or why it cannot be taken.
std::variant<Operation, Refusal> readOperation(std::string_view document);

}  // namespace wctp::relay
