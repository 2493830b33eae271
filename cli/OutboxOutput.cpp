/*
 * Turns pages, attempts, notices and progress reports into ordered JSON objects and writes each as
 * one line on standard output. The object is built the same way for both forms, and the last
 * printLine alone decides between text and JSON. Keys come out in the order they were inserted, so
 * that order is part of the output. The shorter printLine works out the journal priority from the
 * State field and hands over to the longer one.
 */
#include "OutboxOutput.h"

#include <iostream>

#include "EventPrinter.h"
#include "ServiceManager.h"
#include "UtcTime.h"

namespace wctp::cli {

namespace {

using nlohmann::ordered_json;

// Writes on one line, with no indentation, and leaves non-ASCII characters as UTF-8. Invalid UTF-8
// is replaced instead of making dump throw, so a page with broken text can still be listed.
std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Values are written as JSON, so strings keep their quotes and a line break inside one becomes \n:
// an event never spreads over two lines. Code 200 and State queued give: Page Code=200
// State="queued".
std::string textLine(const std::string& event, const ordered_json& fields) {
  std::string line = event;
  for (const auto& [key, value] : fields.items()) {
    line += ' ';
    line += key;
    line += '=';
    line += dumped(value);
  }
  return line;
}

// There is no State key here, so printLine gives an attempt's line the Info priority even if the
// attempt failed.
ordered_json attemptFields(const OutboxAttempt& attempt) {
  return {{"At", utcTimestamp(attempt.at)},   {"URL", jsonText(attempt.url)},
          {"Result", attempt.result},         {"Code", attempt.code},
          {"HttpStatus", attempt.httpStatus}, {"Text", jsonText(attempt.text)},
          {"Owner", jsonText(attempt.owner)}};
}

// The State key makes printLine treat a notice like a page: one that reports "failed" is printed
// with the Error priority.
ordered_json noticeFields(const OutboxNotice& notice) {
  return {{"At", utcTimestamp(notice.at)},
          {"State", outboxStateName(notice.state)},
          {"Code", notice.code},
          {"Text", jsonText(notice.text)},
          {"Source", notice.source}};
}

// The short form returns early, with at most the tracking number and the lease owner added.
// Optional keys are left out rather than printed empty, so a reader of the output must not count
// on them.
ordered_json entryFields(const OutboxEntry& entry, bool full) {
  const auto& page = entry.page.page;
  ordered_json fields{{"ID", entry.id},
                      {"MsgID", jsonText(page.messageId)},
                      {"Device", jsonText(page.device)},
                      {"State", outboxStateName(entry.state)},
                      {"Attempts", entry.attempts},
                      {"Code", entry.code},
                      {"Created", utcTimestamp(entry.created)}};
  if (!entry.trackingNumber.empty()) fields["TrackingNumber"] = jsonText(entry.trackingNumber);
  if (!full) {
    // Which worker (host and process) holds it: on a shared database, which node.
    if (entry.lease) fields["LeaseOwner"] = jsonText(entry.lease->owner);
    return fields;
  }
  if (const auto* text = std::get_if<TextContent>(&page.content)) {
    fields["Text"] = jsonText(text->text);
  } else if (const auto* ready = std::get_if<DocumentContent>(&page.content)) {
    fields["Document"] = jsonText(ready->document);
  } else {
    // Only the size of binary content is shown. std::get throws if the content is none of the
    // three kinds, so a new kind needs a branch of its own above.
    fields["Bytes"] = std::get<BinaryContent>(page.content).bytes.size();
  }
  fields["Transient"] = page.transient;
  fields["Flags"] = static_cast<std::uint32_t>(page.flags);
  fields["HttpStatus"] = entry.httpStatus;
  fields["Result"] = jsonText(entry.text);
  fields["Updated"] = utcTimestamp(entry.updated);
  fields["Due"] = utcTimestamp(entry.due);
  fields["Expires"] = utcTimestamp(entry.expires);
  if (!entry.page.gateway.empty()) fields["Gateway"] = jsonText(entry.page.gateway);
  if (!entry.page.origin.empty()) fields["Origin"] = jsonText(entry.page.origin);
  if (entry.lease) {
    fields["LeaseOwner"] = jsonText(entry.lease->owner);
    fields["LeaseExpires"] = utcTimestamp(entry.lease->expires);
  }
  return fields;
}

}  // namespace

void printLine(bool json, const std::string& event, const ordered_json& fields) {
  // Under the journal a page that ended without reaching its recipient is an error.
  const auto state = fields.contains("State") && fields["State"].is_string()
                         ? fields["State"].get<std::string>()
                         : std::string();
  // A cancelled page does not count as lost; its line stays at Info.
  const bool lost = state == "refused" || state == "expired" || state == "failed";
  printLine(json, event, fields, lost ? Priority::Error : Priority::Info);
}

void printLine(bool json, const std::string& event, const ordered_json& fields,
               Priority priority) {
  // The prefix has to come before anything else of the line, in both forms.
  std::cout << journalPrefix(std::cout, priority);
  if (!json) {
    std::cout << textLine(event, fields) << '\n';
    return;
  }
  ordered_json line{{"event", event}};
  // The event goes in first and the time last. A field named "event" would replace the event, and
  // one named "time" would be overwritten below.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  line["time"] = utcTimestamp(std::chrono::system_clock::now());
  std::cout << dumped(line) << '\n';
}

void printEntry(bool json, const OutboxEntry& entry, bool withHistory) {
  auto fields = entryFields(entry, withHistory);
  if (!withHistory) {
    printLine(json, "Page", fields);
    return;
  }
  // In JSON the history is added before printing, so that a page stays a single object. A page
  // without attempts or notices gets empty lists, not missing keys.
  if (json) {
    fields["AttemptList"] = ordered_json::array();
    for (const auto& attempt : entry.history)
      fields["AttemptList"].push_back(attemptFields(attempt));
    fields["NoticeList"] = ordered_json::array();
    for (const auto& notice : entry.notices) fields["NoticeList"].push_back(noticeFields(notice));
    printLine(json, "Page", fields);
    return;
  }
  printLine(json, "Page", fields);
  for (const auto& attempt : entry.history) printLine(json, "Attempt", attemptFields(attempt));
  for (const auto& notice : entry.notices) printLine(json, "Notice", noticeFields(notice));
}

void printProgress(bool json, const OutboxProgress& progress) {
  ordered_json fields{{"ID", progress.id},
                      {"MsgID", jsonText(progress.messageId)},
                      {"State", outboxStateName(progress.state)}};
  // Only a move that came with an attempt has these fields; otherwise the line ends at State.
  if (progress.attempt) {
    fields["Result"] = progress.attempt->result;
    fields["Code"] = progress.attempt->code;
    fields["HttpStatus"] = progress.attempt->httpStatus;
    fields["URL"] = jsonText(progress.attempt->url);
    fields["Text"] = jsonText(progress.attempt->text);
  }
  printLine(json, "Page", fields);
  // printLine ends lines without flushing. In a long run whose output goes to a pipe or a file,
  // lines would otherwise sit in the buffer.
  std::cout.flush();
}

}  // namespace wctp::cli
