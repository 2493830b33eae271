// The HTTP replies of the embedded server.
#pragma once

#include <cstdint>
#include <string_view>

#include "wctp/Types.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// The header block of a text/xml reply; a Content-Length line only when contentLength > 0.
Text BuildXmlReplyHeader(std::int32_t contentLength, const Clock& clock, const TimeZone& zone);

/// A complete reply saying that only WCTP requests are supported.
Text BuildNotSupportedReply(const Clock& clock, const TimeZone& zone);

/// The fixed wctp-Confirmation of success 200 "Accepted".
Text BuildConfirmation();

/// A wctp-Confirmation carrying a wctp-Failure with errorCode and errorText.
Text BuildFailureConfirmation(std::string_view errorCode, std::string_view errorText);

/// The body length that a request's header block announces; 0 when it cannot be read.
std::int32_t ParseContentLength(const Text& header);

}  // namespace wctp
