#include "Commands.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <variant>

#include "ExitStatus.h"
#include "Hints.h"
#include "InputFiles.h"
#include "wctp/Documents.h"
#include "wctp/Settings.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/JsonPropertyBag.h"
#include "wctp/platform/SodiumSecretProtector.h"
#include "wctp/platform/SystemClock.h"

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
    if (!outcome) return;
    status = outcome->Status == WCTPSubmitFailed ? exitstatus::Refused : exitstatus::Accepted;
  };
  (take(std::get_if<Kinds>(&e)), ...);
  return status;
}

// A refusal is named with its WCTP code and the gateway's text.
void sayRefused(const EventPrinter& printer, const Event& e, const Text& gatewayText) {
  const auto codes = printer.codesFor(e);
  status(refusalMessage(codes ? static_cast<std::int32_t>(codes->code) : 0,
                        printer.shown(gatewayText)),
         Priority::Error);
}

// The exit status of an outcome event of one of the kinds, with a refusal said.
template <class... Kinds>
std::optional<int> outcomeStatusSaid(const EventPrinter& printer, const Event& e) {
  const auto exitStatus = outcomeStatus<Kinds...>(e);
  if (exitStatus == exitstatus::Refused) {
    Text text;
    const auto take = [&](const auto* outcome) {
      if (outcome) text = outcome->Msg;
    };
    (take(std::get_if<Kinds>(&e)), ...);
    sayRefused(printer, e, text);
  }
  return exitStatus;
}

// A query answer carries an error code only when the gateway refused the query; one that came as
// a plain confirmation carries its success code (2xx).
int queryStatusOf(const EventPrinter& printer, const Event& e) {
  const auto codes = printer.codesFor(e);
  const bool success = !codes || codes->code <= 0 || (codes->code >= 200 && codes->code < 300);
  if (success) return exitstatus::Accepted;
  Text text;
  if (const auto* reply = std::get_if<event::TransientQueryResponse>(&e)) text = reply->Msg;
  sayRefused(printer, e, text);
  return exitstatus::Refused;
}

// An Error event with the codes and the submit channel's failure at the time it was raised.
ErrorEvent errorEventOf(Session& session, const Event& e) {
  const auto& failure = std::get<event::Error>(e);
  const auto codes = session.printer().codesFor(e).value_or(AnswerCodes{});
  return {failure.Task,
          failure.ErrNum,
          failure.ErrDesc,
          static_cast<std::int32_t>(codes.httpStatus),
          static_cast<std::int32_t>(codes.code),
          session.submitFailure()};
}

// The exit status of an Error event, said with what to do about it.
int sayFailure(const ErrorEvent& error, const Text& url) {
  const int exitStatus = exitStatusOf(error);
  failureStatus(exitStatusName(exitStatus) + ": " + error.description, failureOf(error));
  for (const auto& line : requestHints(url, error, exitStatus)) hint(line);
  return exitStatus;
}

// How long a submission may take: the transfer's own time limit and a margin; none when the
// limit is 0, which asks the transfer to wait as long as the gateway takes.
std::optional<std::chrono::seconds> submissionDeadline(WctpControl& control) {
  if (control.SubmitTimeout() == 0) return std::nullopt;
  const auto limit = control.SubmitTimeout() > 0 ? control.SubmitTimeout() : 60;
  return std::chrono::seconds(limit + 15);
}

void writeFile(const std::string& path, const ByteArray& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw SettingsError("cannot write " + path);
}

using Decide = std::function<std::optional<int>(const Event&)>;

// Makes a submission with post and waits for its outcome: an outcome event that decide gives a
// status for, or the submit channel's Error. An Error of the control's own raised while post runs
// says why nothing was posted; one raised while an answer is read leaves the outcome to decide.
// An answer that raises no outcome event ends the run with status 7 once the channel is free.
int submitAndWait(Session& session, Decide decide, const std::function<std::int16_t()>& post) {
  std::optional<ErrorEvent> refusal;
  session.printer().onEvent = [&](const Event& e) {
    if (session.finished()) return;
    if (std::holds_alternative<event::Error>(e)) {
      const auto error = errorEventOf(session, e);
      if (error.task == SubmitTask) {
        session.finish(sayFailure(error, session.control().URL()));
      } else if (!refusal) {
        refusal = error;
      }
    } else if (const auto exitStatus = decide(e)) {
      session.finish(*exitStatus);
    }
  };
  if (post() == 0 && !session.finished()) {
    if (refusal) {
      session.finish(sayFailure(*refusal, session.control().URL()));
    } else {
      status("the submission was not posted", Priority::Error);
      session.finish(exitstatus::Usage);
    }
  }
  return session.run(submissionDeadline(session.control()), [&] {
    if (!session.control().StillExecuting()) {
      status("the gateway's answer carried no outcome", Priority::Error);
      session.finish(exitstatus::HttpError);
    }
  });
}

}  // namespace

// The text of send: typed, or standard input for "-".
Text pageText(const std::string& given) {
  if (given != "-") return given;
  Text text = readInput(given);
  // The line end that closes piped text is no part of the page.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw SettingsError("standard input holds no text: an empty page is not sent");
  return text;
}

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
  try {
    CheckMessageOptions(options, kind, miscInfo);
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
  session.requireGateway();
  auto& printer = session.printer();
  if (transient) {
    return submitAndWait(
        session,
        [&printer](const Event& e) {
          return outcomeStatusSaid<event::TransientSubmitResponse, event::SubmitResponse>(printer,
                                                                                          e);
        },
        sendTransient);
  }
  const Text msgId = givenId.empty() ? GenerateMsgID(SystemClock()) : givenId;
  printer.printValue("MsgID", msgId);
  Text documentId = session.xml(msgId);
  return submitAndWait(
      session,
      [&printer](const Event& e) { return outcomeStatusSaid<event::SubmitResponse>(printer, e); },
      [&] { return send(documentId); });
}

}  // namespace

namespace {

// The choices of send as the control takes them: an array whose element 0 is empty for none.
TextArray choicesOf(Session& session, const SendOptions& options) {
  std::vector<Text> choiceTexts;
  for (const auto& choice : options.choices) choiceTexts.push_back(session.xml(choice));
  if (choiceTexts.empty()) choiceTexts.emplace_back();
  return TextArray(0, std::move(choiceTexts));
}

// The version that documents to the gateway go out in, as WctpVersion names it; with "auto", the
// one found, asking the gateway first when it is not known yet (its answer is printed like any
// event). The exit status of the asking when it failed.
std::variant<Text, int> versionSpoken(Session& session) {
  auto& control = session.control();
  if (control.WctpVersion() != "auto") return control.WctpVersion();
  if (control.NegotiatedVersion().empty()) {
    const int asked = submitAndWait(
        session,
        [](const Event& e) -> std::optional<int> {
          if (std::holds_alternative<event::VersionResponse>(e)) return exitstatus::Accepted;
          return std::nullopt;
        },
        [&] { return control.VersionQuery(); });
    if (asked != exitstatus::Accepted) return asked;
    session.restart();
  }
  return control.NegotiatedVersion();
}

// One message to every device of to (WCTP 1.2 on), or before 1.2 with --one-by-one one page
// each. The exit status says whether every recipient took it.
int sendToMany(Session& session, const SendOptions& options, std::int32_t flags,
               const WctpMessageOptions& message) {
  auto& control = session.control();
  const auto choices = choicesOf(session, options);
  const Text text = session.xml(pageText(options.text));
  const auto spoken = versionSpoken(session);
  if (const auto* failed = std::get_if<int>(&spoken)) return *failed;
  const auto& version = std::get<Text>(spoken);
  if (!HasMessageToMany(version)) {
    if (!options.oneByOne) {
      status("WCTP " + version +
             " has no wctp-SendMsgMulti: the gateway takes one recipient a document");
      hint(
          "--one-by-one sends one page per recipient; WctpVersion 1.2 or later sends one "
          "message to all");
      return exitstatus::Usage;
    }
    int worst = exitstatus::Accepted;
    for (std::size_t i = 0; i < options.to.size(); ++i) {
      session.restart();
      const Text device = session.xml(options.to[i]);
      const auto givenId = options.msgid.empty() ? "" : options.msgid + "-" + std::to_string(i + 1);
      const int page = sendPage(
          session, false, givenId, [] { return std::int16_t{0}; },
          [&](Text& msgId) {
            return control.SendMCRMsg(msgId, device, flags, text, choices, message);
          });
      worst = std::max(worst, page);
    }
    return worst;
  }
  std::vector<Text> devices;
  for (const auto& device : options.to) devices.push_back(session.xml(device));
  const Text shownId = options.msgid.empty() ? GenerateMsgID(SystemClock()) : options.msgid;
  session.printer().printValue("MsgID", shownId);
  Text msgId = session.xml(shownId);
  return submitAndWait(
      session,
      [&session](const Event& e) -> std::optional<int> {
        const auto* answer = std::get_if<event::SendMsgMultiResponse>(&e);
        if (!answer) return outcomeStatusSaid<event::SubmitResponse>(session.printer(), e);
        if (answer->Status == WCTPSubmitFailed) {
          sayRefused(session.printer(), e, answer->Msg);
          return exitstatus::Refused;
        }
        const auto refused =
            std::count_if(answer->Recipients.begin(), answer->Recipients.end(),
                          [](const auto& r) { return r.Status == WCTPSubmitFailed; });
        if (refused == 0) return exitstatus::Accepted;
        status(std::to_string(refused) + " of " + std::to_string(answer->Recipients.size()) +
               " recipients refused");
        return exitstatus::Refused;
      },
      [&] {
        return control.SendMsgMulti(msgId, TextArray(0, devices), flags, text, choices,
                                    options.allRequired ? WctpTrue : WctpFalse, message);
      });
}

// A request about one device: prints its message identifier (the given one, or one made), posts
// it with post and waits for one of the outcome events.
template <class... Outcomes>
int requestAbout(Session& session, const std::string& givenId,
                 const std::function<std::int16_t(Text& msgId)>& post) {
  const Text shownId = givenId.empty() ? GenerateMsgID(SystemClock()) : givenId;
  session.printer().printValue("MsgID", shownId);
  Text msgId = session.xml(shownId);
  return submitAndWait(
      session,
      [&session](const Event& e) { return outcomeStatusSaid<Outcomes...>(session.printer(), e); },
      [&] { return post(msgId); });
}

}  // namespace

int sendCommand(const GlobalOptions& global, SendOptions options) {
  // With --to the one word is the text.
  if (!options.to.empty()) {
    if (!options.device.empty() && !options.text.empty())
      throw UsageError("send --to takes the text alone, without DEVICE");
    if (options.text.empty()) std::swap(options.device, options.text);
    if (options.text.empty()) throw UsageError("send --to DEVICE ... takes TEXT");
    if (options.transient) throw UsageError("a message to many has no transient form");
  } else {
    if (options.device.empty() || options.text.empty())
      throw UsageError("send takes DEVICE and TEXT (or --to DEVICE ... TEXT)");
    if (options.allRequired || options.oneByOne)
      throw UsageError("--all-required and --one-by-one go with --to");
  }
  const auto flags = options.flags.bits();
  auto message =
      options.message.value(options.transient ? ExtrasKind::Client : ExtrasKind::Request);
  message.replyChoices.assign(options.replies.begin(), options.replies.end());
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  for (auto& reply : message.replyChoices) reply = session.xml(reply);
  if (!options.to.empty()) return sendToMany(session, options, flags, message);
  auto& control = session.control();
  const auto choices = choicesOf(session, options);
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
  const auto content = readInput(options.file);
  const ByteArray data(content.begin(), content.end());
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
  return submitAndWait(
      session,
      [&](const Event& e) -> std::optional<int> {
        if (std::holds_alternative<event::TransientQueryResponse>(e))
          return queryStatusOf(session.printer(), e);
        if (const auto* binary = std::get_if<event::TransientQueryResponseBinary>(&e)) {
          if (!options.out.empty()) writeFile(options.out, binary->bData);
          return queryStatusOf(session.printer(), e);
        }
        return outcomeStatusSaid<event::SubmitResponse>(session.printer(), e);
      },
      [&] {
        return session.control().SendTransientQuery(session.xml(options.device),
                                                    session.xml(options.tracking));
      });
}

int lookupCommand(const GlobalOptions& global, const LookupOptions& options) {
  const auto message = options.message.value(ExtrasKind::Lookup);
  Session session(global);
  options.message.apply(session);
  session.load();
  session.requireGateway();
  // A gateway without lookups answers with a confirmation's failure.
  return requestAbout<event::LookupResponse, event::SubmitResponse>(
      session, options.msgid, [&](Text& msgId) {
        return session.control().LookupSubscriber(msgId, session.xml(options.device), message);
      });
}

int locateCommand(const GlobalOptions& global, const LocateOptions& options) {
  Session session(global);
  session.load();
  session.requireGateway();
  return requestAbout<event::DeviceLocationResponse, event::SubmitResponse>(
      session, options.msgid, [&](Text& msgId) {
        return session.control().DeviceLocation(msgId, session.xml(options.device), options.fix,
                                                {});
      });
}

int probeCommand(const GlobalOptions& global) {
  Session session(global);
  session.load();
  session.requireGateway();
  return submitAndWait(
      session,
      [](const Event& e) -> std::optional<int> {
        const auto* answer = std::get_if<event::VersionResponse>(&e);
        if (!answer) return std::nullopt;
        if (answer->Status == WCTPSubmitFailed) {
          status("the gateway answers no version query (" + answer->Msg +
                 "): the setting that fits is WctpVersion 1.0");
          return exitstatus::Refused;
        }
        const auto& versions = answer->Versions;
        Text listed;
        for (auto i = versions.lowerBound(); i <= versions.upperBound(); ++i)
          listed += (listed.empty() ? "" : ", ") + versions.at(i);
        const auto& highest = versions.at(versions.upperBound());
        status("the gateway speaks WCTP " + listed + ": the setting that fits is WctpVersion " +
               highest);
        hint("wctp config set WctpVersion " + highest +
             " (or auto, to ask each gateway once and remember its answer)");
        return exitstatus::Accepted;
      },
      [&] { return session.control().VersionQuery(); });
}

int submitXmlCommand(const GlobalOptions& global, const std::string& file) {
  const auto document = readInput(file);
  Session session(global);
  session.load();
  session.requireGateway();
  return submitAndWait(
      session,
      [&session](const Event& e) -> std::optional<int> {
        if (isOneOf<event::TransientQueryResponse, event::TransientQueryResponseBinary>(e))
          return queryStatusOf(session.printer(), e);
        return outcomeStatusSaid<event::SubmitResponse, event::TransientSubmitResponse>(
            session.printer(), e);
      },
      [&] { return session.control().SubmitXML(document); });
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

/// Why a listener on address and port cannot be made, found by trying to bind one, with the fix;
/// empty when the trial binds.
std::string listenProblem(const Text& address, std::int32_t port) {
  asio::io_context io;
  asio::error_code error;
  const auto ip = address.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                  : asio::ip::make_address(address, error);
  if (error) return "'" + address + "' is not an IPv4 or IPv6 address (--bind, ServerBindAddress)";
  asio::ip::tcp::acceptor trial(io);
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  trial.open(endpoint.protocol(), error);
  if (!error) trial.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) trial.bind(endpoint, error);
  if (!error) return "";
  if (error == asio::error::address_in_use)
    return "the address is in use: another program listens there; stop it, or choose another "
           "port with --port (0 takes a free one)";
  if (error.value() == EADDRNOTAVAIL)
    return "the address is not available: " + address +
           " is no address of this machine; --bind one of its addresses, or none for all";
  if (error == asio::error::access_denied)
    return "permission denied: a port below 1024 takes CAP_NET_BIND_SERVICE; choose one from "
           "1024 up";
  return error.message();
}

/// The settings of a running server that take a new start, as the command line and the
/// settings files give them.
struct StartSettings {
  std::int32_t port = 0;  ///< 0 for a free one
  std::int32_t slots = 0;
  Text bindAddress;
};

StartSettings startSettingsOf(const Session& session, const ServeOptions& options) {
  const auto number = [&](const Setting& setting, int given) {
    if (given >= 0) return static_cast<std::int32_t>(given);
    const auto stored = session.storedSetting(setting);
    const auto* value = std::get_if<std::int32_t>(&stored);
    return value ? *value : setting.defaultNumber();
  };
  StartSettings start{number(settings::ServerPort, options.port),
                      number(settings::MaxServers, options.maxServers), Text(options.bind)};
  if (options.bind.empty()) {
    const auto stored = session.storedSetting(settings::ServerBindAddress);
    if (const auto* address = std::get_if<Text>(&stored)) start.bindAddress = *address;
  }
  return start;
}

/// What a SIGHUP applies to a running server: whom it takes connections from, and its TLS files.
struct ServerAccess {
  Text allow, tlsCert, tlsKey;
  bool tls() const { return !tlsCert.empty() || !tlsKey.empty(); }
};

ServerAccess accessOf(const WctpControl& control) {
  return {control.ServerAllow(), control.ServerTlsCert(), control.ServerTlsKey()};
}

void restoreAccess(WctpControl& control, const ServerAccess& access) {
  control.ServerAllow(access.allow);
  control.ServerTlsCert(access.tlsCert);
  control.ServerTlsKey(access.tlsKey);
}

/// After the settings were re-read: applies the allow list and the TLS files to the running
/// server (the certificate and key are read afresh, so ones rotated in place take effect) and
/// says which changed settings wait for a new start. Returns the access in effect now.
ServerAccess applyReread(WctpControl& control, const ServerAccess& inEffect,
                         const StartSettings& started, const StartSettings& wanted) {
  std::vector<std::string> later;
  if (wanted.port != started.port) later.emplace_back(settings::ServerPort.name);
  if (wanted.slots != started.slots) later.emplace_back(settings::MaxServers.name);
  if (wanted.bindAddress != started.bindAddress)
    later.emplace_back(settings::ServerBindAddress.name);
  auto applied = accessOf(control);
  if (applied.tls() != inEffect.tls()) {
    later.emplace_back(applied.tls() ? "ServerTlsCert and ServerTlsKey (to turn TLS on)"
                                     : "ServerTlsCert and ServerTlsKey (to turn TLS off)");
    applied.tlsCert = inEffect.tlsCert;
    applied.tlsKey = inEffect.tlsKey;
  }
  restoreAccess(control, applied);
  try {
    control.WCTPServerRefresh();
  } catch (const Error& e) {
    restoreAccess(control, inEffect);
    status("new connections keep the previous allow list and certificate: " + e.description(),
           Priority::Error);
    applied = inEffect;
  }
  if (!later.empty()) {
    std::string names;
    for (const auto& name : later) names += (names.empty() ? "" : ", ") + name;
    status(names + " changed: it takes effect when serve starts again", Priority::Warning);
  }
  return applied;
}

/// Asks the C library's allocator to keep the storage of buffers up to 32 MiB for reuse once
/// they are freed, up to 64 MiB of it: one large post after another is then read into storage
/// that the last one left, rather than into pages mapped and faulted in afresh for each.
void keepLargeBuffersForReuse() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace

int serveCommand(const GlobalOptions& global, const ServeOptions& options) {
  // One large post after another: each is read into the storage the last one left.
  keepLargeBuffersForReuse();
  Session session(global, SettingsUse::Serving);
  if (options.maxServers >= 0)
    session.overrides().set(settings::MaxServers.name,
                            static_cast<std::int32_t>(options.maxServers));
  if (options.port >= 0)
    session.overrides().set(settings::ServerPort.name, static_cast<std::int32_t>(options.port));
  overlayServerReach(session.overrides(), options);
  session.load();
  auto& control = session.control();
  if (!control.ServerAllow().empty() && !IsAddressRangeList(control.ServerAllow()))
    throw UsageError("ServerAllow: '" + control.ServerAllow() + "' is not a list of CIDR ranges");
  if (control.ServerTlsCert().empty() != control.ServerTlsKey().empty())
    throw UsageError("--tls-cert and --tls-key go together");
  if (!control.ServerTlsCert().empty()) {
    requireReadable(control.ServerTlsCert(),
                    "the server's certificate (--tls-cert, ServerTlsCert)");
    requireReadable(control.ServerTlsKey(), "the server's key (--tls-key, ServerTlsKey)");
  }
  std::optional<Text> startError;
  session.printer().onEvent = [&](const Event& e) {
    if (const auto* error = std::get_if<event::Error>(&e)) startError = error->ErrDesc;
  };
  control.WCTPServer(WCTPServerStart, control.ServerLocalPort());
  session.printer().onEvent = nullptr;
  if (!control.ServerListening()) {
    const auto where =
        control.ServerBindAddress().empty()
            ? "port " + std::to_string(control.ServerLocalPort())
            : control.ServerBindAddress() + " port " + std::to_string(control.ServerLocalPort());
    const auto reason = startError
                            ? *startError
                            : listenProblem(control.ServerBindAddress(), control.ServerLocalPort());
    status("cannot listen on " + where + (reason.empty() ? "" : ": " + reason), Priority::Error);
    return exitstatus::SettingsOrFile;
  }
  // Re-read settings keep the listener where it is, with its slots; the allow list and the TLS
  // files apply to the connections that come next.
  const auto started = startSettingsOf(session, options);
  auto inEffect = accessOf(control);
  session.overrides().set(settings::ServerPort.name, control.ServerLocalPort());
  session.overrides().set(settings::MaxServers.name, std::int32_t{control.MaxServers()});
  session.overrides().set(settings::ServerBindAddress.name, control.ServerBindAddress());
  session.reloadOnHangup([&] {
    inEffect = applyReread(control, inEffect, started, startSettingsOf(session, options));
    status("new connections are taken from " +
           (inEffect.allow.empty() ? std::string("any address") : inEffect.allow) +
           (inEffect.tls() ? ", over TLS with the certificate of " + inEffect.tlsCert : ""));
  });
  // Under load the next connection is usually due within microseconds: looking for it briefly
  // spares both sides a wake-up, and an idle server still sleeps.
  session.spinBeforeSleeping(std::chrono::microseconds(options.spinMicroseconds));
  session.sleepUntilWork();
  session.onInterrupt([&] {
    notifyServiceManager("STOPPING=1");
    control.WCTPServer(WCTPServerStop, 0);
    session.finish(0);
  });
  const auto serving = "serving WCTP on port " + std::to_string(control.ServerLocalPort()) +
                       " with " + std::to_string(control.MaxServers()) + " connection slots" +
                       reachNote(control);
  status(serving);
  // A unit of Type=notify is up once the port listens.
  notifyServiceManager("READY=1\nSTATUS=" + serving);
  return session.run(std::nullopt);
}

int demoCommand(const GlobalOptions& global) {
  Session session(global, SettingsUse::Defaults);
  session.load();
  auto& control = session.control();
  control.ServerBindAddress("127.0.0.1");
  control.WCTPServer(WCTPServerStart, 0);
  if (!control.ServerListening()) {
    status("demo: cannot listen on a loopback port", Priority::Error);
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
  SecretText text;
  if (isSecret(setting)) {
    // A secret never travels on the command line, where every user of the machine can see it.
    if (!value.empty() && value[0] != "-")
      throw UsageError(std::string(setting.name) + " is read from standard input: config set " +
                       setting.name + " -");
    text = readNewSecret(setting.name);
  } else {
    if (value.size() != 1) throw UsageError("config set " + key + " takes one value");
    parseSetting(setting, value[0]);  // a bad value is refused before the file is touched
    text = SecretText(isFileSetting(setting) && !value[0].empty()
                          ? std::filesystem::absolute(value[0]).string()
                          : value[0]);
  }
  const auto path = settingsPath(global.settings);
  const SodiumSecretProtector secrets(keyFilePath(global.secretKeyFile, global.settings));
  try {
    JsonPropertyBag::update(
        path, [&](JsonPropertyBag& bag) { storeSetting(bag, setting.name, text, secrets); });
  } catch (const Error& e) {
    throw SettingsError(e.what());  // a damaged or unwritable settings file
  }
  if (isFileSetting(setting) && text.reveal() != value[0]) {
    status("stored " + std::string(setting.name) + " as " + text.reveal() + " in " + path.string());
  } else {
    status("stored " + std::string(setting.name) + " in " + path.string());
  }
  return 0;
}

int configUnsetCommand(const GlobalOptions& global, const std::string& key) {
  const auto& setting = settingKey(key);
  const auto path = settingsPath(global.settings);
  bool wasSet = false;
  try {
    JsonPropertyBag::update(path, [&](JsonPropertyBag& bag) {
      wasSet = bag.kindOf(setting.name) != JsonPropertyBag::StoredKind::Missing;
      bag.WriteProperty(setting.name, setting.defaultValue, setting.defaultValue);
    });
  } catch (const Error& e) {
    throw SettingsError(e.what());
  }
  status((wasSet ? "removed " : "nothing to remove: ") + std::string(setting.name) +
         (wasSet ? " from " : " is not in ") + path.string());
  return 0;
}

}  // namespace wctp::cli
