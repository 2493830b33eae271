// The program's exit statuses, which let a script tell "retry later" (4, 5, 7) from "fix the
// page" (1).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "wctp/Types.h"
#include "wctp/platform/HttpTransfer.h"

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

/// The task of the Error events of the submit channel: a failed transfer, an answer without an
/// outcome, a refused ready-made document.
inline constexpr const char* SubmitTask = "WCTPSubmit";

/// What an Error event of the control means for the exit status. A failed request carries the
/// kind of its failure; an answer without an outcome its HTTP status; a refusal of a ready-made
/// document its WCTP code.
struct ErrorEvent {
  Text task;
  std::int32_t number = 0;
  Text description;
  std::int32_t httpStatus = 0;                      ///< LastHttpStatus when it was raised
  std::int32_t resultCode = 0;                      ///< LastResultCode when it was raised
  TransferFailure failure = TransferFailure::None;  ///< the submit transfer's, when it was raised
};
/// What failed: the transfer's kind, NoOutcome for an answer without an outcome, None for a
/// refusal and for an Error of the control's own (it refused the call as made).
TransferFailure failureOf(const ErrorEvent& error);
/// By the failure's kind; else 1 for a refusal, 2 for an Error of the control's own.
int exitStatusOf(const ErrorEvent& error);

/// The exit status of a request that failed for failure (None: 0).
int exitStatusOf(TransferFailure failure);

/// The exit status of a page of wctp::Client that completed with error after meeting failure:
/// by the failure's kind, else 1 (refused by the gateway, or a page that cannot go as it stands).
int exitStatusOf(std::error_code error, TransferFailure failure);

/// Of two exit statuses, the more serious, for a command that ends many pages: first what no
/// page gets past until the setup is mended (3 settings or file, 6 TLS, 2 usage), then what
/// mends with the page (1 refused), then what may pass on a later try (7 HTTP error or no
/// outcome, 5 time-out, 4 unreachable), and 0 last.
int moreSerious(int a, int b);

/// A short name of the status for messages: "refused", "unreachable", "timed out"...
std::string exitStatusName(int status);

/// The name of a failure's kind in status lines and results: "resolve", "tls-host-name",
/// "timeout"... ("" for None).
std::string failureName(TransferFailure failure);

}  // namespace wctp::cli
