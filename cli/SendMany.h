// wctp send-many: pages read as JSON lines, sent through wctp::Client many at a time.
#pragma once

#include <string>

#include "Commands.h"
#include "Session.h"
#include "wctp/Client.h"

namespace wctp::cli {

struct SendManyOptions {
  std::string file;        ///< the JSON lines, or - for standard input
  int parallel = 8;        ///< requests in flight
  int retries = 0;         ///< further attempts after a retryable failure
  MessageOptions message;  ///< for every page; a line's own fields take their place
};

/// The client's options from the settings as the session's control has loaded them, secrets
/// included: gateway, sender, proxy, TLS and the request time limit.
ClientOptions sessionClientOptions(Session& session);

/// Sends the pages of the file as its lines arrive and prints one JSON result line per page as
/// it completes (a line that cannot be read gets its own result line), then a summary on
/// standard error. The exit status is the most serious among the pages' (moreSerious; 1 for a
/// line that cannot be read); 3 when the input cannot be read or holds no pages.
int sendManyCommand(const GlobalOptions& global, const SendManyOptions& options);

}  // namespace wctp::cli
