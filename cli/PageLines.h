// The pages of send-many and outbox add-many: one JSON object a line.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "Commands.h"
#include "wctp/Client.h"

namespace wctp::cli {

/// A line of the input: the page it holds, or why it holds none.
struct PageLine {
  std::size_t number = 0;
  std::optional<Page> page;
  std::string problem;
};

/// {"device":..., "text":...} or {"device":..., "data": Base64}, with the flag names, "choices",
/// "msgid", "transient", for data "encoding" ("base64" or "standard") and "flexsuite", and the
/// message options by their option names ("transaction-id", "auth-code", ...), over message. A
/// line may hold 16 MiB, nested 64 deep.
PageLine readPageLine(std::size_t number, const std::string& line, const MessageOptions& message);
/// The next line of in that is not blank, read into read; number counts the lines. False at
/// the end of the input.
bool nextPageLine(std::istream& in, std::size_t& number, PageLine& read,
                  const MessageOptions& message);

}  // namespace wctp::cli
