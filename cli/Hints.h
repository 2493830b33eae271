// Messages that say what went wrong and what to do about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"

namespace wctp::cli {

/// The known name closest to given (by edits), when it is close enough to be a slip.
std::optional<std::string> nearestName(const std::string& given,
                                       const std::vector<std::string>& known);

/// What is wrong with url when its scheme lacks its "://" ("http//host"), with the fix.
std::optional<std::string> urlSchemeSlip(const std::string& url);

/// Hints for a failed request to url: a scheme without its colon, TLS spoken to a plain port,
/// the default gateway never changed.
std::vector<std::string> requestHints(const std::string& url, const ErrorEvent& error,
                                      int exitStatus);

/// The line that names a refusal: its WCTP code and the gateway's text.
std::string refusalMessage(std::int32_t code, const std::string& gatewayText);

/// text with its ASCII letters in lower case, for names compared without regard to case.
std::string lowerCase(std::string_view text);

/// True when url is the default of a new control, which names no real gateway.
bool isUnconfiguredGateway(const std::string& url);

/// What to say when no gateway is configured.
std::string unconfiguredGatewayMessage();

}  // namespace wctp::cli
