// Time stamps of the program's JSON lines.
#pragma once

#include <chrono>
#include <string>

namespace wctp::cli {

/// at in UTC as RFC 3339 with milliseconds: "2026-12-23T11:34:37.123Z".
std::string utcTimestamp(std::chrono::system_clock::time_point at);

}  // namespace wctp::cli
