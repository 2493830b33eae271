// The HTTP replies of the embedded server.
#pragma once

#include <cstdint>
#include <string_view>

#include "modWCTP/Versions.h"
#include "wctp/Types.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// The header block of a text/xml reply; a Content-Length line only when contentLength > 0.
Text BuildXmlReplyHeader(std::int32_t contentLength, const Clock& clock, const TimeZone& zone);

/// A complete reply saying that only WCTP requests are supported.
Text BuildNotSupportedReply(const Clock& clock, const TimeZone& zone);

/// A complete text/xml reply carrying document, its Content-Length before the Connection line.
Text BuildXmlReply(const Text& document, const Clock& clock, const TimeZone& zone);

/// A complete reply with an HTTP error status (400, 408, 413, 501, 503) and a short HTML page;
/// 503 says Retry-After.
Text BuildErrorReply(int status, const Clock& clock, const TimeZone& zone);

/// The interim reply to a request that expects "100 Continue".
Text BuildContinueReply();

/// The fixed wctp-Confirmation of success 200 "Accepted", in version.
Text BuildConfirmation(ProtocolVersion version = ProtocolVersion::V1_0);

/// A wctp-Confirmation carrying a wctp-Failure with errorCode and errorText, in version.
Text BuildFailureConfirmation(std::string_view errorCode, std::string_view errorText,
                              ProtocolVersion version = ProtocolVersion::V1_0);

/// The body length that a request's header block announces; 0 when it cannot be read.
std::int32_t ParseContentLength(const Text& header);

}  // namespace wctp
