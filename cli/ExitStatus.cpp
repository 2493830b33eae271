/*
 * Turns a failure of the control into the process's exit status, and an exit status into a short
 * phrase. exitStatusOf judges an event by the start of its texts first and by its codes after
 * that, and hands libcurl's code to exitStatusOfTransfer when nothing else decides. The functions
 * keep no state, so a result depends on the arguments alone.
 */
#include "ExitStatus.h"

#include <curl/curl.h>

namespace wctp::cli {

// Codes without a case of their own count as an answer that was none: CURLE_GOT_NOTHING gives 7.
// CURLE_OK would do the same, so the caller must know that the transfer failed.
int exitStatusOfTransfer(std::int32_t curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return exitstatus::SettingsOrFile;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return exitstatus::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return exitstatus::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return exitstatus::Tls;
    default:
      // The gateway was reached, but what came back was no answer.
      return exitstatus::HttpError;
  }
}

int exitStatusOf(const ErrorEvent& error) {
  // The control refused the call as made: an unusable URL is a setting, the rest the command's.
  if (error.task.rfind("Internal ", 0) == 0)
    return error.description.rfind("invalid URL", 0) == 0 ? exitstatus::SettingsOrFile
                                                          : exitstatus::Usage;
  // The transfer names a failed certificate or handshake check so.
  if (error.description.rfind("TLS: ", 0) == 0) return exitstatus::Tls;
  // The WCTP code goes before the HTTP status because an event can carry both: resultCode 301 with
  // httpStatus 200 is 1, not 7.
  if (error.resultCode != 0) return exitstatus::Refused;
  if (error.httpStatus != 0) return exitstatus::HttpError;
  // Zero is CURLE_OK, which names no failure to map.
  if (error.number == 0) return exitstatus::HttpError;
  return exitStatusOfTransfer(error.number);
}

std::string exitStatusName(int status) {
  switch (status) {
    case exitstatus::Accepted:
      return "accepted";
    case exitstatus::Refused:
      return "refused by the gateway";
    case exitstatus::Usage:
      return "usage";
    case exitstatus::SettingsOrFile:
      return "settings or file";
    case exitstatus::Unreachable:
      return "gateway unreachable";
    case exitstatus::TimedOut:
      return "timed out";
    case exitstatus::Tls:
      return "TLS failure";
    case exitstatus::HttpError:
      return "HTTP error or no outcome";
  }
  return "failed";
}

}  // namespace wctp::cli
