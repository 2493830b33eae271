#include "ExitStatus.h"

namespace wctp::cli {

int exitStatusOf(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::None:
      return exitstatus::Accepted;
    case TransferFailure::InvalidRequest:
    case TransferFailure::TlsFiles:
      return exitstatus::SettingsOrFile;
    case TransferFailure::Resolve:
    case TransferFailure::Connect:
      return exitstatus::Unreachable;
    case TransferFailure::Timeout:
      return exitstatus::TimedOut;
    case TransferFailure::TlsVerification:
    case TransferFailure::TlsHostName:
    case TransferFailure::TlsClientCertificate:
    case TransferFailure::TlsHandshake:
      return exitstatus::Tls;
    case TransferFailure::Transport:
    case TransferFailure::TooLarge:
    case TransferFailure::NoOutcome:
      break;
  }
  // The gateway was reached, but what came back was no answer with an outcome.
  return exitstatus::HttpError;
}

TransferFailure failureOf(const ErrorEvent& error) {
  if (error.failure != TransferFailure::None) return error.failure;
  // An answer came: with a WCTP code it was refused, without one it carried no outcome.
  if (error.task == SubmitTask && error.resultCode == 0) return TransferFailure::NoOutcome;
  return TransferFailure::None;
}

int exitStatusOf(const ErrorEvent& error) {
  if (const auto failure = failureOf(error); failure != TransferFailure::None)
    return exitStatusOf(failure);
  // Otherwise the gateway refused, or the control refused the call as made and sent nothing.
  return error.task == SubmitTask ? exitstatus::Refused : exitstatus::Usage;
}

int exitStatusOf(std::error_code error, TransferFailure failure) {
  if (!error) return exitstatus::Accepted;
  if (failure != TransferFailure::None) return exitStatusOf(failure);
  return exitstatus::Refused;
}

int moreSerious(int a, int b) {
  constexpr int MostSeriousFirst[] = {
      exitstatus::SettingsOrFile, exitstatus::Tls,      exitstatus::Usage,      exitstatus::Refused,
      exitstatus::HttpError,      exitstatus::TimedOut, exitstatus::Unreachable};
  for (const int status : MostSeriousFirst)
    if (a == status || b == status) return status;
  return a != exitstatus::Accepted ? a : b;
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

std::string failureName(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::None:
      return "";
    case TransferFailure::InvalidRequest:
      return "invalid-request";
    case TransferFailure::TlsFiles:
      return "tls-files";
    case TransferFailure::Resolve:
      return "resolve";
    case TransferFailure::Connect:
      return "connect";
    case TransferFailure::TlsVerification:
      return "tls-verification";
    case TransferFailure::TlsHostName:
      return "tls-host-name";
    case TransferFailure::TlsClientCertificate:
      return "tls-client-certificate";
    case TransferFailure::TlsHandshake:
      return "tls-handshake";
    case TransferFailure::Timeout:
      return "timeout";
    case TransferFailure::Transport:
      return "transport";
    case TransferFailure::TooLarge:
      return "too-large";
    case TransferFailure::NoOutcome:
      return "no-outcome";
  }
  return "unknown";
}

}  // namespace wctp::cli
