// The documents the relay writes: its answers to senders, and the notices and replies it passes
// on to them, each in the version given (the one the sender wrote in). Every value is plain text,
// written with references where XML needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/Operation.h"
#include "wctp/Client.h"

namespace wctp::relay {

/// A wctp-Confirmation of success, or of the failure with code and text.
std::string confirmationDocument(std::optional<Refusal> failure = std::nullopt,
                                 ProtocolVersion version = ProtocolVersion::V1_0);
/// A wctp-SubmitClientResponse with the tracking number, or the failure.
std::string clientResponseDocument(const std::string& trackingNumber,
                                   std::optional<Refusal> failure = std::nullopt,
                                   ProtocolVersion version = ProtocolVersion::V1_0);

/// One status of a transient page as a query answers it.
struct ClientStatus {
  std::string device, sender;
  NoticeContent notice;
};
/// A wctp-ClientQueryResponse with the statuses (wctp-NoMessages for none), or the failure.
std::string clientQueryResponseDocument(const std::vector<ClientStatus>& statuses,
                                        std::optional<Refusal> failure = std::nullopt,
                                        ProtocolVersion version = ProtocolVersion::V1_0);

/// A wctp-LookupResponse answering the lookup (in its version), with what the carrier told or
/// its failure.
std::string lookupResponseDocument(const Operation& lookup, const LookupResult& result,
                                   std::optional<Refusal> failure);
/// The wctp-VersionResponse to a query: every version the relay reads, in the query's version
/// (1.1 at least, the first that has the document).
std::string versionResponseDocument(const Operation& query);

/// What a notice or reply passed on to a sender says.
struct Forward {
  std::string responseTo;  ///< the sender's own message identifier
  std::string messageId;   ///< the forward's own identifier
  std::string device;      ///< the recipient the page went to
  std::string sender;      ///< the sender it goes back to
  /// A notice, or the device's reply.
  using Content = std::variant<NoticeContent, Payload>;
  Content content;
};
/// The wctp-StatusInfo or wctp-MessageReply of forward.
std::string forwardDocument(const Forward& forward,
                            ProtocolVersion version = ProtocolVersion::V1_0);

}  // namespace wctp::relay
