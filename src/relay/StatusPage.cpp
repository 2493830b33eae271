/*
 * Renders a StatusModel as one self-contained HTML page, with its style sheet inside and no
 * script. statusPage writes the frame and calls one function for each section; they append to the
 * same stream in the order shown, so each must close the tags it opens. The sections read the
 * model and change nothing, and ages are counted from model.now, so that the figures of one page
 * agree. Text from carriers, senders and the search box passes through escapeHtml on its way into
 * the stream.
 */
#include "relay/StatusPage.h"

#include <ctime>
#include <sstream>

namespace wctp::relay {

namespace {

// On narrow screens the rows of a table with class cards become blocks and its head is hidden;
// each cell then shows its data-label in front of the value. A new column in such a table
// therefore needs a data-label as well as a heading, or its value stands there unnamed.
constexpr const char* Style = R"(
:root{font-family:system-ui,sans-serif;color:#1b1b1b;background:#fafafa}
body{margin:0 auto;max-width:60rem;padding:0.75rem;line-height:1.4}
h1{font-size:1.3rem;margin:0.2rem 0 0.6rem}
h2{font-size:1.05rem;margin:1.2rem 0 0.4rem;border-bottom:1px solid #ccc}
table{border-collapse:collapse;width:100%;font-size:0.9rem}
th,td{text-align:left;padding:0.25rem 0.45rem;border-bottom:1px solid #e2e2e2;vertical-align:top}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
.totals{display:grid;grid-template-columns:repeat(auto-fill,minmax(7.5rem,1fr));gap:0.4rem}
.totals div{background:#fff;border:1px solid #ddd;border-radius:0.3rem;padding:0.35rem 0.5rem}
.totals b{display:block;font-size:1.2rem;font-variant-numeric:tabular-nums}
.up{color:#176b2c;font-weight:600}.down{color:#a31515;font-weight:600}
.failing{color:#8a5a00;font-weight:600}.unknown{color:#666}
form{display:flex;gap:0.4rem;flex-wrap:wrap}
input[type=search]{flex:1 1 12rem;font-size:1rem;padding:0.35rem}
button{font-size:1rem;padding:0.35rem 0.8rem}
.muted{color:#666;font-size:0.85rem}
.break{overflow-wrap:anywhere}
@media (max-width:40rem){
table.cards thead{display:none}
table.cards,table.cards tbody,table.cards tr,table.cards td{display:block}
table.cards tr{background:#fff;border:1px solid #ddd;border-radius:0.3rem;margin:0.4rem 0;
padding:0.3rem 0.5rem}
table.cards td{border:none;padding:0.1rem 0;text-align:left}
table.cards td[data-label]::before{content:attr(data-label) ": ";color:#666;font-size:0.85rem}
}
)";

// gmtime_r fills the caller's own structure, where gmtime would share a static one between
// threads. The format gives 19 characters for a year of four digits, well within the buffer.
std::string utc(OutboxTime time) {
  const auto seconds = OutboxClock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text) + "Z";
}

/// text as a URL's query value: every byte but letters, digits and -._~ as %XX.
std::string percentEncoded(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, and the shifts below need 0 to 255, so the byte is
    // made unsigned first.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: '&' is 0x26 and
      // becomes %26, so it cannot be taken for the start of another query parameter.
      out += Hex[byte >> 4];
      out += Hex[byte & 15];
    }
  }
  return out;
}

// Units change late, so that small figures keep some precision: 119 gives "119 s", 120 gives "2
// min", 7199 gives "119 min" and 7200 gives "2 h". Fractions are cut off, and a time later than
// now counts as 0 s.
std::string age(OutboxTime from, OutboxTime now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

// Draws a box for each state that has an entry in stats.counts; a state without one does not
// appear. The element ids are made from outboxStateName, so a changed state name changes the id
// too.
void totals(std::ostringstream& out, const StatusModel& model) {
  out << "<h2>Pages</h2><div class=\"totals\">";
  for (const auto& [state, count] : model.stats.counts)
    out << "<div>" << outboxStateName(state) << "<b id=\"pages-" << outboxStateName(state) << "\">"
        << count << "</b></div>";
  out << "</div><p class=\"muted\">Oldest page waiting: <span id=\"oldest-pending\">"
      << (model.stats.oldestPending ? age(*model.stats.oldestPending, model.now) : "none")
      << "</span>. Attempts in the last minute: <span id=\"attempts-last-minute\">"
      << model.stats.attemptsLastMinute << "</span>.</p>";
}

// The health word serves as both the cell's text and its CSS class, so a new value needs a rule in
// Style to get a colour. A missing time is shown as a dash.
void carriers(std::ostringstream& out, const StatusModel& model) {
  out << "<h2>Carriers</h2><table class=\"cards\"><thead><tr><th>Carrier</th><th>Health</th>"
         "<th class=\"n\">Waiting</th><th class=\"n\">In flight</th><th>Oldest</th>"
         "<th>Last answer</th></tr></thead><tbody>";
  for (const auto& row : model.carriers)
    out << "<tr id=\"carrier-" << escapeHtml(row.name) << "\"><td><b>" << escapeHtml(row.name)
        << "</b><br><span class=\"muted break\">" << escapeHtml(row.url)
        << "</span></td><td data-label=\"Health\" class=\"" << row.health << "\">" << row.health
        << "</td><td data-label=\"Waiting\" class=\"n\" data-pending=\"" << escapeHtml(row.name)
        << "\">" << row.pending << "</td><td data-label=\"In flight\" class=\"n\">" << row.inFlight
        << "</td><td data-label=\"Oldest\">"
        << (row.oldest ? age(*row.oldest, model.now) : "&ndash;")
        << "</td><td data-label=\"Last answer\">"
        << (row.lastAnswer ? age(*row.lastAnswer, model.now) + " ago" : "&ndash;") << "</td></tr>";
  out << "</tbody></table>";
}

// Without senders the whole section is left out, heading included, whereas the failures section
// keeps its heading and says that there are none.
void senders(std::ostringstream& out, const StatusModel& model) {
  if (model.senders.empty()) return;
  out << "<h2>Senders</h2><table class=\"cards\"><thead><tr><th>Sender</th>"
         "<th class=\"n\">Notices waiting</th><th class=\"n\">Notices passed on</th></tr>"
         "</thead><tbody>";
  for (const auto& row : model.senders)
    out << "<tr><td><b>" << escapeHtml(row.id)
        << "</b></td><td data-label=\"Notices waiting\" class=\"n\">" << row.pendingForwards
        << "</td><td data-label=\"Notices passed on\" class=\"n\">" << row.forwarded
        << "</td></tr>";
  out << "</tbody></table>";
}

void failures(std::ostringstream& out, const StatusModel& model) {
  out << "<h2>Last failures</h2>";
  if (model.failures.empty()) {
    out << "<p class=\"muted\">None since the relay started.</p>";
    return;
  }
  out << "<table class=\"cards\"><thead><tr><th>When</th><th>Carrier</th><th>Message</th>"
         "<th>Result</th><th>What it said</th></tr></thead><tbody>";
  for (const auto& failure : model.failures) {
    const auto& attempt = failure.attempt;
    out << "<tr><td><b>" << age(failure.at, model.now) << " ago</b></td><td data-label=\"Carrier\">"
        << escapeHtml(failure.carrier) << "</td><td data-label=\"Message\" class=\"break\">"
        << "<a href=\"/?q=" << escapeHtml(percentEncoded(failure.messageId)) << "\">"
        << escapeHtml(failure.messageId) << "</a></td><td data-label=\"Result\">"
        << escapeHtml(attempt.result);
    // A code of 0 is left out here; the history table in entry prints it.
    if (attempt.code) out << " " << attempt.code;
    out << "</td><td data-label=\"Said\" class=\"break\">" << escapeHtml(attempt.text)
        << "</td></tr>";
  }
  out << "</tbody></table>";
}

// Shows one stored page in full, with absolute times where the lists above give ages. The tracking
// number, the attempts and the notices appear only when the page has them.
void entry(std::ostringstream& out, const OutboxEntry& page) {
  out << "<table><tbody><tr><th>Message</th><td class=\"break\">"
      << escapeHtml(page.page.page.messageId) << "</td></tr><tr><th>Recipient</th><td "
      << "class=\"break\">" << escapeHtml(page.page.page.device) << "</td></tr><tr><th>Carrier</th>"
      << "<td>" << escapeHtml(page.page.gateway) << "</td></tr><tr><th>State</th><td><b>"
      << outboxStateName(page.state) << "</b></td></tr><tr><th>Handed over</th><td>"
      << utc(page.created) << "</td></tr><tr><th>Last change</th><td>" << utc(page.updated)
      << "</td></tr>";
  if (!page.trackingNumber.empty())
    out << "<tr><th>Tracking number</th><td class=\"break\">" << escapeHtml(page.trackingNumber)
        << "</td></tr>";
  out << "</tbody></table>";
  if (!page.history.empty()) {
    out << "<table class=\"cards\"><thead><tr><th>Attempt</th><th>Result</th><th>URL</th>"
           "<th>What it said</th></tr></thead><tbody>";
    for (const auto& attempt : page.history)
      out << "<tr><td><b>" << utc(attempt.at) << "</b></td><td data-label=\"Result\">"
          << escapeHtml(attempt.result) << ' ' << attempt.code
          << "</td><td data-label=\"URL\" class=\"break\">" << escapeHtml(attempt.url)
          << "</td><td data-label=\"Said\" class=\"break\">" << escapeHtml(attempt.text)
          << "</td></tr>";
    out << "</tbody></table>";
  }
  if (!page.notices.empty()) {
    out << "<table class=\"cards\"><thead><tr><th>Notice</th><th>State</th><th>From</th>"
           "<th>Text</th></tr></thead><tbody>";
    for (const auto& notice : page.notices)
      out << "<tr><td><b>" << utc(notice.at) << "</b></td><td data-label=\"State\">"
          << outboxStateName(notice.state) << "</td><td data-label=\"From\">"
          << escapeHtml(notice.source) << "</td><td data-label=\"Text\" class=\"break\">"
          << escapeHtml(notice.text) << "</td></tr>";
    out << "</tbody></table>";
  }
}

// The form uses GET with the parameter q, the same address the failure links use. An empty query
// ends the section after the form, so that "No page has the identifier" appears only after a real
// search. Several pages may be found, and each gets its own tables.
void search(std::ostringstream& out, const StatusModel& model) {
  out << "<h2>Find a page</h2><form method=\"get\" action=\"/\"><input type=\"search\" "
         "name=\"q\" placeholder=\"message identifier or tracking number\" value=\""
      << escapeHtml(model.query) << "\"><button type=\"submit\">Find</button></form>";
  if (model.query.empty()) return;
  if (model.found.empty()) {
    out << "<p id=\"search-result\">No page has the identifier <b>" << escapeHtml(model.query)
        << "</b>.</p>";
    return;
  }
  out << "<div id=\"search-result\">";
  for (const auto& page : model.found) entry(out, page);
  out << "</div>";
}

}  // namespace

// Replaces the characters in one pass, so the & of a new entity is not escaped again: <& becomes
// &lt;&amp;. Both kinds of quotes are covered because values also go into attributes. Call it once
// for each value; a second call would make the entities themselves visible.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the whole document in memory and returns it as a string. Style is written as it stands,
// since escaping would spoil the quotes in its rules.
std::string statusPage(const StatusModel& model) {
  std::ostringstream out;
  out << "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>wctp relay</title><style>"
      << Style << "</style></head><body><h1>wctp relay</h1><p class=\"muted\">As of "
      << utc(model.now) << ". <a href=\"/metrics\">Metrics</a></p>";
  totals(out, model);
  carriers(out, model);
  senders(out, model);
  failures(out, model);
  search(out, model);
  out << "</body></html>\n";
  return out.str();
}

}  // namespace wctp::relay
