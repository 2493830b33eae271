#include "Commands.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include "modWCTP/AddressRange.h"
#include "modWCTP/Documents.h"
#include "platform/JsonPropertyBag.h"
#include "platform/SodiumSecretProtector.h"
#include "platform/SystemClock.h"
#include "wctp/WctpControl.h"

namespace wctp::cli {

namespace {

using namespace std::chrono_literals;

template <class... Kinds>
bool isOneOf(const Event& e) {
  return (std::holds_alternative<Kinds>(e) || ...);
}

// The exit status of an outcome event of one of the kinds: 0 when the gateway accepted; nothing
// for any other event.
template <class... Kinds>
std::optional<int> outcomeStatus(const Event& e) {
  std::optional<int> status;
  const auto take = [&](const auto* outcome) {
    if (outcome) status = outcome->Status == WCTPAccepted ? 0 : 1;
  };
  (take(std::get_if<Kinds>(&e)), ...);
  return status;
}

// A query answer carries an error code only when the gateway refused the query.
int queryStatusOf(const EventPrinter& printer, const Event& e) {
  const auto codes = printer.codesFor(e);
  return codes && codes->code > 0 ? 1 : 0;
}

// An Error from an answer without a WCTP outcome (an HTTP error page, say) exits with 7; one that
// carries the gateway's code, or a failed request, with 1; a failed TLS check with 6.
constexpr int TlsStatus = 6;
constexpr int NoOutcomeStatus = 7;
int errorStatusOf(const EventPrinter& printer, const Event& e) {
  if (std::get<event::Error>(e).ErrDesc.starts_with("TLS: ")) return TlsStatus;
  const auto codes = printer.codesFor(e);
  return codes && codes->httpStatus > 0 && codes->code == 0 ? NoOutcomeStatus : 1;
}

// How long a submission may take: the transfer's own time limit and a margin.
std::chrono::seconds submissionDeadline(WctpControl& control) {
  const auto limit = control.SubmitTimeout() > 0 ? control.SubmitTimeout() : 60;
  return std::chrono::seconds(limit + 15);
}

ByteArray readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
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
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Waits for the outcome of a submission that was posted (posted is its result). An answer that
// raises no outcome event ends the run with status 1 once the channel is free again.
int awaitOutcome(Session& session, std::int16_t posted) {
  if (posted == 0) {
    if (!session.finished()) status("the submission was not posted");
    session.finish(1);
  }
  return session.run(submissionDeadline(session.control()), [&] {
    if (!session.control().StillExecuting()) {
      status("the gateway's answer carried no outcome");
      session.finish(NoOutcomeStatus);
    }
  });
}

// Ends the run at the first Error, and at the outcome events that decide gives a status for.
void finishOn(Session& session, std::function<std::optional<int>(const Event&)> decide) {
  session.printer().onEvent = [&session, decide = std::move(decide)](const Event& e) {
    if (std::holds_alternative<event::Error>(e)) {
      session.finish(errorStatusOf(session.printer(), e));
    } else if (const auto exitStatus = decide(e)) {
      session.finish(*exitStatus);
    }
  };
}

}  // namespace

std::int32_t FlagOptions::bits() const {
  if (raw > LargestRaw)
    throw UsageError("--flags takes 0 to 4294967295, not " + std::to_string(raw));
  // The bits as given: values from 2^31 up set the sign bit.
  if (raw >= 0) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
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
  if (!miscInfo.empty()) session.overrides().set(settings::MiscInfo.name, Text(miscInfo));
}

namespace {

// Sends a page and waits for its answer. The ordinary form prints the message identifier first;
// a transient one counts a plain confirmation as its answer too, as some gateways send one.
int sendPage(Session& session, bool transient, const std::string& givenId,
             const std::function<std::int16_t()>& sendTransient,
             const std::function<std::int16_t(Text& msgId)>& send) {
  if (transient) {
    finishOn(session, outcomeStatus<event::TransientSubmitResponse, event::SubmitResponse>);
    return awaitOutcome(session, sendTransient());
  }
  Text msgId = givenId.empty() ? GenerateMsgID(SystemClock()) : givenId;
  session.printer().printValue("MsgID", msgId);
  finishOn(session, outcomeStatus<event::SubmitResponse>);
  return awaitOutcome(session, send(msgId));
}

}  // namespace

int sendCommand(const GlobalOptions& global, const SendOptions& options) {
  const auto flags = options.flags.bits();
  const auto message =
      options.message.value(options.transient ? ExtrasKind::Client : ExtrasKind::Request);
  Session session(global);
  options.message.apply(session);
  session.load();
  auto& control = session.control();
  const TextArray choices =
      options.choices.empty()
          ? TextArray(0, {Text()})
          : TextArray(0, std::vector<Text>(options.choices.begin(), options.choices.end()));
  return sendPage(
      session, options.transient, options.msgid,
      [&] {
        return control.SendTransientMCRMsg(options.device, flags, options.text, choices, message);
      },
      [&](Text& msgId) {
        return control.SendMCRMsg(msgId, options.device, flags, options.text, choices, message);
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
  auto& control = session.control();
  const WctpBool base64 = options.base64 ? WctpTrue : WctpFalse;
  const WctpBool flexsuite = options.flexsuite ? WctpTrue : WctpFalse;
  return sendPage(
      session, options.transient, options.msgid,
      [&] {
        return control.SendTransientBinaryMsg(options.device, flags, base64, flexsuite, data,
                                              message);
      },
      [&](Text& msgId) {
        return control.SendBinaryMsg(msgId, options.device, flags, base64, flexsuite, data,
                                     message);
      });
}

int queryCommand(const GlobalOptions& global, const QueryOptions& options) {
  Session session(global);
  session.load();
  finishOn(session, [&](const Event& e) -> std::optional<int> {
    if (std::holds_alternative<event::TransientQueryResponse>(e))
      return queryStatusOf(session.printer(), e);
    if (const auto* binary = std::get_if<event::TransientQueryResponseBinary>(&e)) {
      if (!options.out.empty()) writeFile(options.out, binary->bData);
      return queryStatusOf(session.printer(), e);
    }
    return outcomeStatus<event::SubmitResponse>(e);
  });
  return awaitOutcome(session,
                      session.control().SendTransientQuery(options.device, options.tracking));
}

int lookupCommand(const GlobalOptions& global, const LookupOptions& options) {
  const auto message = options.message.value(ExtrasKind::Lookup);
  Session session(global);
  options.message.apply(session);
  session.load();
  Text msgId = options.msgid.empty() ? GenerateMsgID(SystemClock()) : options.msgid;
  session.printer().printValue("MsgID", msgId);
  // A gateway without lookups answers with a confirmation's failure.
  finishOn(session, outcomeStatus<event::LookupResponse, event::SubmitResponse>);
  return awaitOutcome(session, session.control().LookupSubscriber(msgId, options.device, message));
}

int submitXmlCommand(const GlobalOptions& global, const std::string& file) {
  const auto document = readDocument(file);
  Session session(global);
  session.load();
  finishOn(session, [&session](const Event& e) -> std::optional<int> {
    if (isOneOf<event::TransientQueryResponse, event::TransientQueryResponseBinary>(e))
      return queryStatusOf(session.printer(), e);
    return outcomeStatus<event::SubmitResponse, event::TransientSubmitResponse>(e);
  });
  return awaitOutcome(session, session.control().SubmitXML(document));
}

namespace {

/// The serve options that reach the server's settings for this run.
void overlayServerReach(OverlayBag& overrides, const ServeOptions& options) {
  if (!options.bind.empty()) overrides.set(settings::ServerBindAddress.name, Text(options.bind));
  if (!options.allow.empty()) {
    Text ranges;
    for (const auto& range : options.allow) ranges += (ranges.empty() ? "" : ",") + range;
    overrides.set(settings::ServerAllow.name, ranges);
  }
  if (!options.tlsCert.empty()) overrides.set(settings::ServerTlsCert.name, Text(options.tlsCert));
  if (!options.tlsKey.empty()) overrides.set(settings::ServerTlsKey.name, Text(options.tlsKey));
}

/// What the serving line adds about address, allowed peers and TLS; empty for the defaults.
std::string reachNote(const WctpControl& control) {
  std::string note;
  if (!control.ServerBindAddress().empty()) note += ", bound to " + control.ServerBindAddress();
  if (!control.ServerAllow().empty()) note += ", allowing " + control.ServerAllow();
  if (!control.ServerTlsCert().empty()) note += ", over TLS";
  return note;
}

}  // namespace

int serveCommand(const GlobalOptions& global, const ServeOptions& options) {
  Session session(global, SettingsUse::Serving);
  if (options.maxServers >= 0)
    session.overrides().set(settings::MaxServers.name,
                            static_cast<std::int32_t>(options.maxServers));
  if (options.port >= 0)
    session.overrides().set(settings::ServerPort.name, static_cast<std::int32_t>(options.port));
  overlayServerReach(session.overrides(), options);
  session.load();
  auto& control = session.control();
  if (!control.ServerAllow().empty() && !parseAddressRanges(control.ServerAllow()))
    throw UsageError("ServerAllow: '" + control.ServerAllow() + "' is not a list of CIDR ranges");
  if (control.ServerTlsCert().empty() != control.ServerTlsKey().empty())
    throw UsageError("--tls-cert and --tls-key go together");
  control.WCTPServer(WCTPServerStart, control.ServerLocalPort());
  if (!control.ServerListening()) {
    status("cannot listen on port " + std::to_string(control.ServerLocalPort()));
    return 1;
  }
  status("serving WCTP on port " + std::to_string(control.ServerLocalPort()) + " with " +
         std::to_string(control.MaxServers()) + " connection slots" + reachNote(control));
  session.onInterrupt([&] {
    control.WCTPServer(WCTPServerStop, 0);
    session.finish(0);
  });
  return session.run(std::nullopt);
}

int demoCommand(const GlobalOptions& global) {
  Session session(global, SettingsUse::Defaults);
  session.load();
  auto& control = session.control();
  control.ServerBindAddress("127.0.0.1");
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
  session.printer().onEvent = [&](const Event& e) {
    if (std::holds_alternative<event::Error>(e)) session.finish(1);
    if (const auto* message = std::get_if<event::NewMsg>(&e)) {
      current->arrived = true;
      current->intact = message->Msg == text;
    } else if (const auto* data = std::get_if<event::NewMsgBinary>(&e)) {
      current->arrived = true;
      current->intact = data->bData == binary;
    } else if (const auto* outcome = std::get_if<event::SubmitResponse>(&e)) {
      current->answered = outcome->Status == WCTPAccepted;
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
  auto bag = JsonPropertyBag::open(settingsPath(global.settings));
  showSettings(bag, global.json, std::cout);
  return 0;
}

int configGetCommand(const GlobalOptions& global, const std::string& key) {
  auto bag = JsonPropertyBag::open(settingsPath(global.settings));
  printSetting(bag, key, std::cout);
  return 0;
}

int configSetCommand(const GlobalOptions& global, const std::string& key,
                     const std::vector<std::string>& value) {
  const auto& setting = settingKey(key);
  SecretText text;
  if (isSecret(setting)) {
    // A secret never travels on the command line, where every user of the machine can see it.
    if (!value.empty() && value[0] != "-")
      throw UsageError(std::string(setting.name) + " is read from standard input: config set " +
                       setting.name + " -");
    text = readSecretLine(std::cin);
  } else {
    if (value.size() != 1) throw UsageError("config set " + key + " takes one value");
    parseSetting(setting, value[0]);  // a bad value is refused before the file is touched
    text = SecretText(value[0]);
  }
  const auto path = settingsPath(global.settings);
  const SodiumSecretProtector secrets(keyFilePath(global.secretKeyFile, global.settings));
  JsonPropertyBag::update(
      path, [&](JsonPropertyBag& bag) { storeSetting(bag, setting.name, text, secrets); });
  status("stored " + std::string(setting.name) + " in " + path.string());
  return 0;
}

}  // namespace wctp::cli
