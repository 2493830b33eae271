// wctp send-many: pages read as JSON lines, sent through wctp::Client many at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// A line of the input: the page it holds, or why it holds none.
struct PageLine {
  std::size_t number = 0;  ///< from 1
  std::optional<Page> page;
  std::string problem;
};

/// The page of one line (number counted from 1), with message's options where the line gives
/// none of its own; without a page, problem says why. A line may hold 16 MiB, nested 64 deep.
PageLine readPageLine(std::size_t number, std::string_view line, const MessageOptions& message);
/// The page lines of in, blank lines left out.
std::vector<PageLine> readPageLines(std::istream& in, const MessageOptions& message);

/// Sends every page of the file and prints one JSON result line per page as it completes (a
/// line that cannot be read gets its own result line). 0 when every page was accepted, 1 when
/// any was not, 3 when the file cannot be read.
int sendManyCommand(const GlobalOptions& global, const SendManyOptions& options);

}  // namespace wctp::cli
