// What the client reads from a gateway's answer: the outcome of a submission or of a query.
#pragma once

#include <cstdint>
#include <optional>

#include "wctp/Types.h"

namespace wctp {

/// The outcome of a submission (wctp-Confirmation, wctp-SubmitClientResponse, or a wctp-Failure
/// as the operation's first element).
struct SubmitOutcome {
  bool accepted = false;
  std::int32_t code = 0;
  Text text;
  Text trackingNumber;
};

/// The outcome of a wctp-ClientQuery.
struct QueryOutcome {
  bool failed = false;
  std::int32_t code = 0;
  Text text;  ///< "StatusInfo:type\r" and "MessageReply:text\r" entries, or the failure's text
  ByteArray data;
  bool binary = false;
};

/// The outcome in answer; nullopt when it carries none.
std::optional<SubmitOutcome> ReadSubmitOutcome(const Text& answer);
std::optional<QueryOutcome> ReadQueryOutcome(const Text& answer);

}  // namespace wctp
