// The program's exit statuses, which let a script tell "retry later" (4, 5, 7) from "fix the
// page" (1).
#pragma once

#include <cstdint>
#include <string>

#include "wctp/Types.h"

namespace wctp::cli {

namespace exitstatus {
inline constexpr int Accepted = 0;
inline constexpr int Refused = 1;         ///< the gateway refused: a WCTP failure
inline constexpr int Usage = 2;           ///< the command line cannot be carried out as given
inline constexpr int SettingsOrFile = 3;  ///< a setting, the settings file or a named file
inline constexpr int Unreachable = 4;     ///< the gateway's name did not resolve, or no connection
inline constexpr int TimedOut = 5;
inline constexpr int Tls = 6;
inline constexpr int HttpError = 7;  ///< an HTTP error status, or an answer without an outcome
}  // namespace exitstatus

/// What an Error event of the control means for the exit status. A failed transfer carries
/// libcurl's code and no HTTP status; an answer without an outcome its HTTP status; a refusal
/// of a ready-made document its WCTP code.
struct ErrorEvent {
  Text task;
  std::int32_t number = 0;
  Text description;
  std::int32_t httpStatus = 0;  ///< LastHttpStatus when it was raised
  std::int32_t resultCode = 0;  ///< LastResultCode when it was raised
};
int exitStatusOf(const ErrorEvent& error);

/// The exit status of a failed transfer with libcurl's code.
int exitStatusOfTransfer(std::int32_t curlCode);

/// A short name of the status for messages: "refused", "unreachable", "timed out"...
std::string exitStatusName(int status);

}  // namespace wctp::cli
