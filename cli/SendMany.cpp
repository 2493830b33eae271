#include "SendMany.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "ExitStatus.h"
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

/// The client's options for the pages of the file.
ClientOptions clientOptions(Session& session, const SendManyOptions& options, std::size_t pages) {
  auto client = sessionClientOptions(session);
  client.maxInFlight = static_cast<std::size_t>(options.parallel);
  client.queueLimit = pages;  // every page of the file waits its turn
  client.retry.maxAttempts = options.retries + 1;
  // The program writes XML's references itself, as for send, so --raw-xml can pass values as they
  // stand and the identifiers the session loaded as XML are not escaped twice.
  client.verbatim = true;
  return client;
}

/// page with its typed values as the session puts them into documents.
Page asXml(Page page, const Session& session) {
  page.device = session.xml(page.device);
  page.messageId = session.xml(page.messageId);
  if (auto* text = std::get_if<TextContent>(&page.content)) {
    text->text = session.xml(text->text);
    for (auto& choice : text->choices) choice = session.xml(choice);
  }
  return page;
}

}  // namespace

int sendManyCommand(const GlobalOptions& global, const SendManyOptions& options) {
  std::vector<PageLine> lines;
  if (options.file == "-") {
    lines = readLines(std::cin, options.message);
  } else {
    std::ifstream in(options.file);
    if (!in) {
      status("cannot read " + options.file, Priority::Error);
      return 3;
    }
    lines = readLines(in, options.message);
  }

  Session session(global);
  options.message.apply(session);
  session.load();
  const Text authorizationCode = session.control().AuthorizationCode();
  Client client(session.io(), clientOptions(session, options, lines.size()));
  std::size_t unfinished = 0;
  std::map<std::size_t, int> failed;  ///< the exit status of each line that failed
  for (auto& line : lines) {
    if (!line.page) {
      failed[line.number] = exitstatus::Refused;
      printResult({{"line", line.number}, {"status", "failed"}, {"error", line.problem}});
      continue;
    }
    ++unfinished;
    if (line.page->controls.authorizationCode.empty())
      line.page->controls.authorizationCode = authorizationCode;
    client.async_send(asXml(*line.page, session), [&, number = line.number, page = *line.page](
                                                      std::error_code error, SendResult sent) {
      if (error) failed[number] = exitStatusOf(error, sent.failure);
      printResult(resultOf(number, page, error, sent));
      if (--unfinished == 0) session.finish(0);
    });
  }
  session.onInterrupt([&] { client.cancelAll(); });
  if (unfinished > 0) session.run(std::nullopt);
  return failed.empty() ? exitstatus::Accepted : failed.begin()->second;
}

}  // namespace wctp::cli
