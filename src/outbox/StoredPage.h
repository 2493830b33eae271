// A page in the stored form of the outbox: one JSON text of everything that goes into its
// document, so that two pages of the same content have the same text.
#pragma once

#include <string>
#include <string_view>

#include "wctp/Client.h"

namespace wctp::outbox {

/// The page's content (all but device and identifier) as stored.
std::string storedContent(const Page& page);
/// The page of device, messageId and a stored content; throws std::invalid_argument for a text
/// that is not one.
Page pageOfStored(std::string device, std::string messageId, std::string_view content);

}  // namespace wctp::outbox
