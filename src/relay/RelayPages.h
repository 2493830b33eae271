// What the relay keeps with the pages it stores: the identifiers it gives them towards the
// carriers and the senders, and the page's origin (who sent it, under which identifier, and
// until when it may be delivered through any carrier).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wctp/Outbox.h"

namespace wctp::relay {

/// The gateway name of the pages passed on to sender (OutboxPage::gateway).
std::string forwardGateway(std::string_view senderId);
/// The sender of a forward gateway; nothing for a carrier's.
std::optional<std::string> senderOfGateway(std::string_view gateway);

/// The identifier under which the relay sends a sender's page: the same for the same sender
/// and identifier, so that a page posted again is the page stored, and unlike any other
/// sender's (two senders may well use the same identifiers).
std::string relayMessageId(std::string_view senderId, std::string_view senderMessageId);
/// The identifier of the page's copy for the route's carrier number (2 and up).
std::string successorId(std::string_view firstId, int number);
/// The first identifier and the copy's number (1 for the first itself).
std::pair<std::string, int> splitSuccessorId(std::string_view id);
/// The identifier of a notice or reply passed on: one for each page and document.
std::string forwardMessageId(std::string_view relayId, std::string_view document);

/// Who handed a page over, kept as the page's origin.
struct PageOrigin {
  std::string sender;
  std::string messageId;  ///< the sender's own identifier (empty for a transient page)
  OutboxTime deadline;    ///< when the page expires, whichever carrier has it
  std::string version;    ///< the WCTP version the sender wrote

  std::string text() const;
  /// The origin written in text; nothing for another origin (a page the relay did not take).
  static std::optional<PageOrigin> of(std::string_view text);
};

}  // namespace wctp::relay
