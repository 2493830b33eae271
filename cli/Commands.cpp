#include "Commands.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ExitStatus.h"
#include "Hints.h"
#include "modWCTP/Documents.h"
#include "platform/JsonPropertyBag.h"
#include "platform/SodiumSecretProtector.h"
#include "platform/SystemClock.h"
#include "wctp/WctpControl.h"

namespace wctp::cli {

namespace {

using namespace std::chrono_literals;

bool isMessageEvent(const EventRecord& e) {
  return e.name == "NewMsg" || e.name == "NewMsgBinary" || e.name == "ReplyMsg" ||
         e.name == "ReplyMsgBinary" || e.name == "MsgStatusChange";
}

// The exit status of an outcome event; a refusal is named with its WCTP code and the gateway's
// text.
int statusOf(const EventRecord& e) {
  if (e.number("Status") != WCTPSubmitFailed) return exitstatus::Accepted;
  status(refusalMessage(static_cast<std::int32_t>(e.number("Code")), e.text("Msg")));
  return exitstatus::Refused;
}

// The exit status of an Error event, said with what to do about it.
int failureOf(const EventRecord& e, const Text& url) {
  // A failed request carries no codes: they count as 0.
  const auto code = [&](const char* key) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(e.number(key), 0));
  };
  const ErrorEvent error{e.text("Task"), code("ErrNum"), e.text("ErrDesc"), code("HttpStatus"),
                         code("Code")};
  const int exitStatus = exitStatusOf(error);
  status(exitStatusName(exitStatus) + ": " + error.description);
  for (const auto& line : requestHints(url, error, exitStatus)) hint(line);
  return exitStatus;
}

// A query answer carries an error code only when the gateway refused the query.
int queryStatusOf(const EventRecord& e) {
  if (e.number("Code") <= 0) return exitstatus::Accepted;
  status(refusalMessage(static_cast<std::int32_t>(e.number("Code")), e.text("Msg")));
  return exitstatus::Refused;
}

// How long a submission may take: the transfer's own time limit and a margin.
std::chrono::seconds submissionDeadline(WctpControl& control) {
  const auto limit = control.SubmitTimeout() > 0 ? control.SubmitTimeout() : 60;
  return std::chrono::seconds(limit + 15);
}

ByteArray readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SettingsError("cannot read " + path);
  return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Text readDocument(const std::string& path) {
  if (path == "-") return Text(std::istreambuf_iterator<char>(std::cin), {});
  const auto bytes = readFile(path);
  return Text(bytes.begin(), bytes.end());
}

void writeFile(const std::string& path, const ByteArray& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw SettingsError("cannot write " + path);
}

// Waits for the outcome of a submission that was posted (posted is its result). An answer that
// raises no outcome event ends the run with status 7 once the channel is free again.
int awaitOutcome(Session& session, std::int16_t posted) {
  if (posted == 0) {
    if (!session.finished()) status("the submission was not posted");
    session.finish(exitstatus::Usage);
  }
  return session.run(submissionDeadline(session.control()), [&] {
    if (!session.control().StillExecuting()) {
      status("the gateway's answer carried no outcome");
      session.finish(exitstatus::HttpError);
    }
  });
}

// Ends the run at the first Error, and at the outcome events that decide gives a status for.
void finishOn(Session& session, std::function<std::optional<int>(const EventRecord&)> decide) {
  session.printer().onEvent = [&session, decide = std::move(decide)](const EventRecord& e) {
    if (session.finished()) return;
    if (e.name == "Error") {
      session.finish(failureOf(e, session.control().URL()));
    } else if (const auto exitStatus = decide(e)) {
      session.finish(*exitStatus);
    }
  };
}

// The text of send: typed, or standard input for "-".
Text pageText(const std::string& given) {
  if (given != "-") return given;
  Text text(std::istreambuf_iterator<char>(std::cin), {});
  // The line end that closes piped text is no part of the page.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

std::int32_t FlagOptions::bits() const {
  if (raw >= 0) {
    if (raw > static_cast<std::int64_t>(UINT32_MAX))
      throw UsageError("--flags takes the submit flag bits, a whole number from 0 to " +
                       std::to_string(UINT32_MAX) + ", not " + std::to_string(raw));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  }
  std::int32_t bits = WCTPDefaultSubmitFlags;
  if (noResponse) bits |= WCTPNoResponse;
  if (notifyQueued) bits |= WCTPNotifyWhenQueued;
  if (notifyDelivered) bits |= WCTPNotifyWhenDelivered;
  if (notifyRead) bits |= WCTPNotifyWhenRead;
  if (preformatted) bits |= WCTPPreformated;
  if (noTruncation) bits |= WCTPNoTruncation;
  if (priority == "low") {
    bits |= WCTPPriorityLow;
  } else if (priority == "high") {
    bits |= WCTPPriorityHigh;
  } else if (priority != "normal") {
    throw UsageError("--priority takes low, normal or high, not '" + priority + "'");
  }
  return bits;
}

WctpMessageOptions MessageOptions::value(ExtrasKind kind) const {
  const std::pair<const char*, const std::string*> times[] = {{"--deliver-after", &deliverAfter},
                                                              {"--deliver-before", &deliverBefore}};
  for (const auto& [option, time] : times) {
    if (time->empty()) continue;
    if (kind == ExtrasKind::Lookup)
      throw UsageError(std::string(option) + " has no place in a lookup");
    if (!IsWctpTimestamp(*time))
      throw UsageError(std::string(option) +
                       " takes YYYY-MM-DDTHH:MM:SS (as 2027-01-31T17:00:00), "
                       "not '" +
                       *time + "'");
  }
  if (kind == ExtrasKind::Client && !transactionId.empty())
    throw UsageError("--transaction-id has no place in a transient message");
  WctpMessageOptions options;
  options.transactionID = transactionId;
  options.sendResponsesToID = responsesTo;
  options.deliveryAfter = deliverAfter;
  options.deliveryBefore = deliverBefore;
  options.authorizationCode = authCode;
  SubmitExtras extras;
  extras.miscInfo = miscInfo;
  extras.transactionID = transactionId;
  extras.sendResponsesToID = responsesTo;
  extras.deliveryAfter = deliverAfter;
  extras.deliveryBefore = deliverBefore;
  extras.authorizationCode = authCode;
  try {
    CheckExtras(extras, kind);
  } catch (const Error& e) {
    throw UsageError(e.description());
  }
  return options;
}

void MessageOptions::apply(Session& session) const {
  if (!miscInfo.empty()) session.overrides().set("MiscInfo", Text(miscInfo));
}

namespace {

// Sends a page and waits for its answer. The ordinary form prints the message identifier first;
// a transient one counts a plain confirmation as its answer too, as some gateways send one.
int sendPage(Session& session, bool transient, const std::string& givenId,
             const std::function<std::int16_t()>& sendTransient,
             const std::function<std::int16_t(Text& msgId)>& send) {
  session.requireGateway();
  if (transient) {
    finishOn(session, [](const EventRecord& e) -> std::optional<int> {
      if (e.name == "TransientSubmitResponse" || e.name == "SubmitResponse") return statusOf(e);
      return std::nullopt;
    });
    return awaitOutcome(session, sendTransient());
  }
  const Text msgId = givenId.empty() ? GenerateMsgID(SystemClock()) : givenId;
  session.printer().printValue("MsgID", msgId);
  finishOn(session, [](const EventRecord& e) -> std::optional<int> {
    if (e.name == "SubmitResponse") return statusOf(e);
    return std::nullopt;
  });
  Text documentId = session.xml(msgId);
  return awaitOutcome(session, send(documentId));
}

}  // namespace

int sendCommand(const GlobalOptions& global, const SendOptions& options) {
  const auto flags = options.flags.bits();
  const auto message =
      options.message.value(options.transient ? ExtrasKind::Client : ExtrasKind::Request);
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  auto& control = session.control();
  std::vector<Text> choiceTexts;
  for (const auto& choice : options.choices) choiceTexts.push_back(session.xml(choice));
  if (choiceTexts.empty()) choiceTexts.emplace_back();
  const TextArray choices(0, std::move(choiceTexts));
  const Text device = session.xml(options.device);
  const Text text = session.xml(pageText(options.text));
  return sendPage(
      session, options.transient, options.msgid,
      [&] { return control.SendTransientMCRMsg(device, flags, text, choices, message); },
      [&](Text& msgId) {
        return control.SendMCRMsg(msgId, device, flags, text, choices, message);
      });
}

int sendBinaryCommand(const GlobalOptions& global, const SendBinaryOptions& options) {
  const auto flags = options.flags.bits();
  const auto message =
      options.message.value(options.transient ? ExtrasKind::Client : ExtrasKind::Request);
  const auto data = readFile(options.file);
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  auto& control = session.control();
  // The standard encoding writes control bytes as references XML 1.0 does not allow, which
  // gateways reject: it is there for those who ask for it.
  const WctpBool base64 = options.standard ? WctpFalse : WctpTrue;
  const WctpBool flexsuite = options.flexsuite ? WctpTrue : WctpFalse;
  const Text device = session.xml(options.device);
  return sendPage(
      session, options.transient, options.msgid,
      [&] {
        return control.SendTransientBinaryMsg(device, flags, base64, flexsuite, data, message);
      },
      [&](Text& msgId) {
        return control.SendBinaryMsg(msgId, device, flags, base64, flexsuite, data, message);
      });
}

int queryCommand(const GlobalOptions& global, const QueryOptions& options) {
  Session session(global);
  session.load();
  session.requireGateway();
  finishOn(session, [&](const EventRecord& e) -> std::optional<int> {
    if (e.name == "TransientQueryResponse") return queryStatusOf(e);
    if (e.name == "TransientQueryResponseBinary") {
      if (!options.out.empty()) writeFile(options.out, e.bytes("bData"));
      return queryStatusOf(e);
    }
    if (e.name == "SubmitResponse") return statusOf(e);
    return std::nullopt;
  });
  return awaitOutcome(session, session.control().SendTransientQuery(session.xml(options.device),
                                                                    session.xml(options.tracking)));
}

int lookupCommand(const GlobalOptions& global, const LookupOptions& options) {
  const auto message = options.message.value(ExtrasKind::Lookup);
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  const Text shownId = options.msgid.empty() ? GenerateMsgID(SystemClock()) : options.msgid;
  session.printer().printValue("MsgID", shownId);
  Text msgId = session.xml(shownId);
  // A gateway without lookups answers with a confirmation's failure.
  finishOn(session, [](const EventRecord& e) -> std::optional<int> {
    if (e.name == "LookupResponse" || e.name == "SubmitResponse") return statusOf(e);
    return std::nullopt;
  });
  return awaitOutcome(
      session, session.control().LookupSubscriber(msgId, session.xml(options.device), message));
}

int submitXmlCommand(const GlobalOptions& global, const std::string& file) {
  const auto document = readDocument(file);
  Session session(global);
  session.load();
  session.requireGateway();
  finishOn(session, [](const EventRecord& e) -> std::optional<int> {
    if (e.name == "SubmitResponse" || e.name == "TransientSubmitResponse") return statusOf(e);
    if (e.name == "TransientQueryResponse" || e.name == "TransientQueryResponseBinary")
      return queryStatusOf(e);
    return std::nullopt;
  });
  return awaitOutcome(session, session.control().SubmitXML(document));
}

int pollCommand(const GlobalOptions& global, const PollOptions& options) {
  Session session(global);
  if (!options.pollerId.empty()) session.overrides().set("PollerID", Text(options.pollerId));
  if (!options.passwordFile.empty())
    session.overrides().set("PollerPassword", Text(readSecretFile(options.passwordFile)));
  if (options.interval >= 0)
    session.overrides().set("MinPollInterval", static_cast<std::int32_t>(options.interval));
  session.load();
  session.requireGateway();
  auto& control = session.control();
  session.reloadOnHangup();

  int received = 0;
  bool enough = false;
  session.printer().onEvent = [&](const EventRecord& e) {
    if (isMessageEvent(e) && options.count > 0 && ++received >= options.count) enough = true;
  };
  session.onInterrupt([&] {
    control.WCTPPolling(WCTPPollingStop);
    session.finish(0);
  });
  control.WCTPPolling(WCTPPollingStart);
  status("polling " + control.URL() + " as " + control.PollerID());
  session.printer().onEvent = [&, count = session.printer().onEvent](const EventRecord& e) {
    count(e);
    if (e.name == "Error") failureOf(e, control.URL());
  };
  // After the last message wanted, the poll that acknowledges it still goes out.
  return session.run(std::nullopt, [&] {
    if (enough && !control.AcknowledgementPending() && !control.PollExecuting()) {
      control.WCTPPolling(WCTPPollingStop);
      session.finish(0);
    }
  });
}

int serveCommand(const GlobalOptions& global, const ServeOptions& options) {
  Session session(global);
  if (options.maxServers >= 0)
    session.overrides().set("MaxServers", static_cast<std::int32_t>(options.maxServers));
  if (options.port >= 0)
    session.overrides().set("ServerPort", static_cast<std::int32_t>(options.port));
  session.load();
  auto& control = session.control();
  control.WCTPServer(WCTPServerStart, control.ServerLocalPort());
  if (!control.ServerListening()) {
    status("cannot listen on port " + std::to_string(control.ServerLocalPort()));
    return exitstatus::SettingsOrFile;
  }
  // Re-read settings keep the listener where it is; a new port or slot count takes effect at the
  // next start.
  session.overrides().set("ServerPort", control.ServerLocalPort());
  session.reloadOnHangup();
  session.onInterrupt([&] {
    control.WCTPServer(WCTPServerStop, 0);
    session.finish(0);
  });
  status("serving WCTP on port " + std::to_string(control.ServerLocalPort()) + " with " +
         std::to_string(control.MaxServers()) + " connection slots");
  return session.run(std::nullopt);
}

int demoCommand(const GlobalOptions& global) {
  Session session(global, false);
  session.load();
  auto& control = session.control();
  control.WCTPServer(WCTPServerStart, 0);
  if (!control.ServerListening()) {
    status("demo: cannot listen on a loopback port");
    return 1;
  }
  const auto port = std::to_string(control.ServerLocalPort());
  control.URL("127.0.0.1:" + port + "/wctp");
  control.SenderID("wctp-demo");
  status("demo: server listening on 127.0.0.1:" + port + ", posting to " + control.URL());

  const Text text = "Hello from the wctp demo";
  ByteArray binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<std::uint8_t>(255 - i));

  // Each page counts once both sides have seen it: the server's message event and the answer.
  struct Page {
    bool arrived = false, answered = false, intact = false;
  };
  Page textPage, binaryPage;
  Page* current = &textPage;
  session.printer().onEvent = [&](const EventRecord& e) {
    if (e.name == "Error") session.finish(1);
    if (e.name == "NewMsg") {
      current->arrived = true;
      current->intact = e.text("Msg") == text;
    } else if (e.name == "NewMsgBinary") {
      current->arrived = true;
      current->intact = e.bytes("bData") == binary;
    } else if (e.name == "SubmitResponse") {
      current->answered = e.number("Status") == WCTPAccepted;
      if (!current->answered) session.finish(1);
    }
  };

  status("demo: sending a text page to demo-pager");
  Text msgId;
  session.printer().printValue("MsgID", msgId = GenerateMsgID(SystemClock()));
  if (control.SendMsg(msgId, "demo-pager", WCTPDefaultSubmitFlags, text) != 1) return 1;
  const auto pageDone = [&] {
    if (current->arrived && current->answered) session.finish(current->intact ? 0 : 1);
  };
  if (session.run(30s, pageDone) != 0) return 1;
  status("demo: the text page arrived as sent");

  current = &binaryPage;
  session.restart();
  status("demo: sending a binary page of 256 bytes in Base64");
  session.printer().printValue("MsgID", msgId = GenerateMsgID(SystemClock()));
  if (control.SendBinaryMsg(msgId, "demo-pager", WCTPDefaultSubmitFlags, WctpTrue, WctpFalse,
                            binary) != 1)
    return 1;
  if (session.run(30s, pageDone) != 0) return 1;
  status("demo: the binary page arrived as sent");
  control.WCTPServer(WCTPServerStop, 0);
  return 0;
}

int configShowCommand(const GlobalOptions& global) {
  LayeredSettings bag(settingsPath(global.settings), systemSettingsPath());
  showSettings(bag, global.json, std::cout);
  return 0;
}

int configGetCommand(const GlobalOptions& global, const std::string& key) {
  LayeredSettings bag(settingsPath(global.settings), systemSettingsPath());
  printSetting(bag, key, std::cout);
  return 0;
}

int configSetCommand(const GlobalOptions& global, const std::string& key,
                     const std::vector<std::string>& value) {
  const auto& setting = settingKey(key);
  std::string text;
  if (isSecret(setting)) {
    // A secret never travels on the command line, where every user of the machine can see it.
    if (!value.empty() && value[0] != "-")
      throw UsageError(std::string(setting.name) + " is read from standard input: config set " +
                       setting.name + " -");
    text = readNewSecret(setting.name);
  } else {
    if (value.size() != 1) throw UsageError("config set " + key + " takes one value");
    text = value[0];
  }
  LayeredSettings bag(settingsPath(global.settings), systemSettingsPath());
  storeSetting(bag, setting.name, text, SodiumSecretProtector());
  bag.save();
  status("stored " + std::string(setting.name) + " in " + bag.userPath().string());
  return 0;
}

}  // namespace wctp::cli
