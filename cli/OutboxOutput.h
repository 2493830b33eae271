// The lines of the outbox's commands: "Event Key=value ..." as text, or one JSON object with
// "event" and "time" as every line of the program.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ServiceManager.h"
#include "wctp/Outbox.h"

namespace wctp::cli {

/// Prints one line of event with fields on standard output (under the journal, a page that did
/// not reach its recipient as an error).
void printLine(bool json, const std::string& event, const nlohmann::ordered_json& fields);
/// The same, under the journal with priority.
void printLine(bool json, const std::string& event, const nlohmann::ordered_json& fields,
               Priority priority);
/// A page's line; with its history, each attempt and notice on a line of its own after it (in
/// JSON, as lists within the page's object).
void printEntry(bool json, const OutboxEntry& entry, bool withHistory);
/// The line of a page's move in outbox run.
void printProgress(bool json, const OutboxProgress& progress);

}  // namespace wctp::cli
