#include "SendMany.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "ExitStatus.h"
#include "InputFiles.h"
#include "PageLines.h"
#include "ServiceManager.h"
#include "wctp/Client.h"

namespace wctp::cli {

namespace {

using nlohmann::json;

/// One result line; any bytes of the gateway's text print (invalid UTF-8 is replaced).
void printResult(const json& result) {
  const bool failed = result.contains("error") && !result["error"].is_null();
  std::cout << journalPrefix(std::cout, failed ? Priority::Error : Priority::Info)
            << result.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

json resultOf(std::size_t line, const Page& page, std::error_code error, const SendResult& sent) {
  return {{"line", line},
          {"device", page.device},
          {"status", error ? "failed" : "accepted"},
          {"error", error ? json(error.message()) : json(nullptr)},
          {"code", sent.code},
          {"httpStatus", sent.httpStatus},
          {"text", sent.text},
          {"msgid", sent.messageId},
          {"trackingNumber", sent.trackingNumber},
          {"attempts", sent.attempts},
          {"failure", sent.failure == TransferFailure::None ? json(nullptr)
                                                            : json(failureName(sent.failure))}};
}

}  // namespace

ClientOptions sessionClientOptions(Session& session) {
  const auto& control = session.control();
  ClientOptions client;
  client.url = control.URL();
  client.senderId = control.SenderID();
  client.securityCode = control.SecurityCode();
  client.miscInfo = control.MiscInfo();
  const auto proxy = session.overrides().ReadProperty("Proxy", Text());
  if (const auto* held = std::get_if<Text>(&proxy)) client.proxy = *held;
  client.tls.caFile = control.CaFile();
  client.tls.clientCertFile = control.ClientCertFile();
  client.tls.clientKeyFile = control.ClientKeyFile();
  client.tls.clientKeyPassphrase = control.ClientKeyPassphrase();
  client.tls.verify = control.TlsVerify() != WctpFalse;
  client.requestTimeout = std::chrono::seconds(std::max<int>(control.SubmitTimeout(), 0));
  // With auto, a version found by an earlier run spares the client the asking.
  const auto found = control.NegotiatedVersion();
  client.version =
      control.WctpVersion() == "auto" && !found.empty() ? found : control.WctpVersion();
  client.token = control.WctpToken();
  client.maxAnswerBytes = session.maxAnswerBytes();
  return client;
}

namespace {

/// The client's options for the pages of the input, of which inHand at most are in flight or
/// queued at a time.
ClientOptions clientOptions(Session& session, const SendManyOptions& options, std::size_t inHand) {
  auto client = sessionClientOptions(session);
  client.maxInFlight = static_cast<std::size_t>(options.parallel);
  client.queueLimit = inHand;
  client.retry.maxAttempts = options.retries + 1;
  // The program writes XML's references itself, as for send, so --raw-xml can pass values as they
  // stand and the identifiers the session loaded as XML are not escaped twice.
  client.verbatim = true;
  return client;
}

/// page with its typed values as the session puts them into documents.
Page asXml(Page page, const Session& session) {
  // page is a copy, so the caller's keeps its typed values. Binary content is left as it is.
  page.device = session.xml(page.device);
  page.messageId = session.xml(page.messageId);
  if (auto* text = std::get_if<TextContent>(&page.content)) {
    text->text = session.xml(text->text);
    for (auto& choice : text->choices) choice = session.xml(choice);
  }
  return page;
}

/// How the pages of one run ended: a count per outcome and the exit status they make.
class Tally {
 public:
  void unreadable() {
    ++unreadable_;
    worst_ = moreSerious(worst_, exitstatus::Refused);
  }
  void ended(int status) {
    ++byStatus_[status];
    worst_ = moreSerious(worst_, status);
  }
  void inputFailed() { worst_ = moreSerious(worst_, exitstatus::SettingsOrFile); }
  bool empty() const { return unreadable_ == 0 && byStatus_.empty(); }
  int exitStatus() const { return worst_; }
  /// "12 pages: 9 accepted, 2 timed out, 1 line unreadable".
  std::string summary() const {
    std::size_t pages = unreadable_;
    std::string counts;
    const auto add = [&counts](std::size_t count, const std::string& name) {
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    };
    for (const auto& [status, count] : byStatus_) {
      pages += count;
      add(count, exitStatusName(status));
    }
    if (unreadable_ > 0)
      add(unreadable_, unreadable_ == 1 ? "line unreadable" : "lines unreadable");
    return std::to_string(pages) + (pages == 1 ? " page" : " pages") +
           (counts.empty() ? "" : ": " + counts);
  }

 private:
  std::map<int, std::size_t> byStatus_;  ///< in the order of the statuses: 0 accepted first
  std::size_t unreadable_ = 0;
  int worst_ = exitstatus::Accepted;
};

/// The line as a page: blank lines hold none, and a line end of \r\n is a line end.
std::optional<PageLine> pageLineOf(std::size_t number, std::string_view text,
                                   const MessageOptions& message) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  return readPageLine(number, std::string(text), message);
}

}  // namespace

int sendManyCommand(const GlobalOptions& global, const SendManyOptions& options) {
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  InputLines input(session.io(), options.file);
  const Text authorizationCode = session.control().AuthorizationCode();
  // Lines are read while fewer pages than this are in flight or queued, so memory stays bounded
  // by them whatever the length of the input, and a pipe's lines go as they come.
  const auto inHand = static_cast<std::size_t>(options.parallel) * 2;
  Client client(session.io(), clientOptions(session, options, inHand));
  Tally tally;
  std::size_t unfinished = 0;
  bool inputEnded = false, interrupted = false;
  const auto finishWhenDone = [&] {
    if (inputEnded && unfinished == 0) session.finish(tally.exitStatus());
  };
  const auto send = [&](PageLine line) {
    ++unfinished;
    if (unfinished >= inHand) input.pause();
    if (line.page->controls.authorizationCode.empty())
      line.page->controls.authorizationCode = authorizationCode;
    client.async_send(asXml(*line.page, session), [&, number = line.number, page = *line.page](
                                                      std::error_code error, SendResult sent) {
      tally.ended(exitStatusOf(error, sent.failure));
      printResult(resultOf(number, page, error, sent));
      --unfinished;
      input.resume();
      finishWhenDone();
    });
  };
  input.start(
      [&](std::size_t number, std::string_view text) {
        auto line = pageLineOf(number, text, options.message);
        if (!line) return;
        if (line->page) return send(std::move(*line));
        tally.unreadable();
        printResult({{"line", line->number}, {"status", "failed"}, {"error", line->problem}});
      },
      [&](const std::string& problem) {
        inputEnded = true;
        if (!problem.empty()) {
          status(problem, Priority::Error);
          tally.inputFailed();
        }
        finishWhenDone();
      });
  session.onInterrupt([&] {
    interrupted = true;
    input.stop();
    inputEnded = true;
    client.cancelAll();
    finishWhenDone();
  });
  session.run(std::nullopt);
  if (tally.empty() && tally.exitStatus() == exitstatus::Accepted && !interrupted) {
    status(inputName(options.file) + " holds no pages: one JSON object a line, as " +
               R"({"device":"4155551212","text":"Fire alarm"})",
           Priority::Error);
    return exitstatus::SettingsOrFile;
  }
  status("send-many: " + tally.summary(),
         tally.exitStatus() == exitstatus::Accepted ? Priority::Notice : Priority::Error);
  return tally.exitStatus();
}

}  // namespace wctp::cli
