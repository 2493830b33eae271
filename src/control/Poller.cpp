// The poller: timer ticks, poll documents, answers and acknowledgements.
#include "control/Poller.h"

#include <algorithm>
#include <string_view>

#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Elements.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

using Interpretation = IncomingReader::Interpretation;

// What the debug copy of a poll shows in place of the security code.
constexpr const char* SecurityCodeMask = "********";
// The attribute of a poll response that asks for a shorter wait.
constexpr std::string_view MinNextPollInterval = "minNextPollInterval=";
// The longest wait after failed polls, before MinPollInterval caps it: 2^30 seconds.
constexpr std::int32_t LongestBackOffStep = 30;
// A tick is timed by the timer's clock, not by the one read here, and may read a moment short
// of the end of the wait it was started for: such a tick ends the wait.
constexpr double TickLeadSeconds = 0.1;

const ReceiptFailure NotSupported{"300", "Operation not supported"};
const ReceiptFailure CannotBeParsed{"301", "Input cannot be parsed"};
const ReceiptFailure UnsupportedVersion{Text(UnsupportedVersionCode), Text(UnsupportedVersionText)};

// True when the answer is a poll response that says whether a message came.
bool carriesPollOutcome(const Text& answer) {
  const auto response = findStartTag(answer, element::PollResponse.name);
  return response > 0 && (findStartTag(answer, element::NoMessages.name, response) > 0 ||
                          findStartTag(answer, element::Message.name, response) > 0);
}

}  // namespace

Poller::Poller(std::unique_ptr<HttpTransfer> transfer, std::unique_ptr<Timer> timer,
               const RoleContext& context, IncomingReader& reader,
               DocumentVersions& documentVersions)
    : RoleContext(context),
      incoming(reader),
      versions(documentVersions),
      channel(std::move(transfer), {"WCTP Poll", "WCTPPoll", "m_WCTPPoll_StateChanged"}, context),
      m_Timer(std::move(timer)) {
  m_Timer->Enabled(false);
  m_Timer->Interval(1000);
  // A handler that destroys the control abandons the routine, which then returns straight to
  // the component.
  channel.transfer().onStateChanged(
      [this](std::int16_t state) { unlessAbandoned([&] { m_WCTPPoll_StateChanged(state); }); });
  m_Timer->onTimer([this] { unlessAbandoned([&] { m_Timer_Timer(); }); });
}

void Poller::restoreSequenceNoInFlight(const Text& value) {
  if (channel.executing()) {
    acknowledgementInFlight = value;
  } else if (PendingSequenceNo.empty()) {
    PendingSequenceNo = value;
  }
}

DateTime Poller::gmtNow() const {
  return GmtNow(clock, zone);
}

std::int16_t Poller::WCTPPolling(WCTPPollingOperation Operation) {
  const auto step = Steps::skipSilently();
  switch (Operation) {
    case WCTPPollingStart:
      step([&] { m_Timer->Enabled(true); });
      step([&] { NextPollTime = gmtNow(); });
      failedPolls = 0;
      return 1;
    case WCTPPollingStop:
      step([&] { m_Timer->Enabled(false); });
      return 1;
  }
  return 0;
}

void Poller::m_Timer_Timer() {
  Steps::skipSilently()([&] {
    if (NextPollTime < gmtNow() && !channel.executing()) PollForMessages();
  });
}

void Poller::PollForMessages() {
  if (channel.executing()) return;
  const auto version = versions.current();
  if (!version) return askVersion();
  const auto step = diagnostics.reportingAs("PollForMessages");
  // The document carries the password: its buffer is wiped when the poll has been handed on.
  SecretText document;
  Text shown;
  step([&] {
    document = SecretText(BuildPollForMessages(settings.PollerID, settings.pollerpassword.reveal(),
                                               PendingSequenceNo, PendingFailure,
                                               versions.envelope(*version)));
    if (diagnostics.debugging())
      shown = BuildPollForMessages(settings.PollerID, SecurityCodeMask, PendingSequenceNo,
                                   PendingFailure, versions.envelope(*version, true));
  });
  // The acknowledgement rides in exactly this poll; it comes back if the poll fails.
  acknowledgementInFlight = PendingSequenceNo;
  failureInFlight = PendingFailure;
  PendingSequenceNo.clear();
  PendingFailure.reset();
  if (!step([&] { channel.startPost(document.reveal()); })) restoreAcknowledgement();
  diagnostics.debug("WCTP Poll", shown);
}

void Poller::askVersion() {
  if (!negotiation.underWay()) negotiation.start();
  const auto step = diagnostics.reportingAs("PollForMessages");
  Text document;
  step([&] {
    document =
        BuildVersionQuery(settings.PollerID, Text(), versions.envelope(negotiation.version()));
    channel.startPost(document);
  });
  diagnostics.debug("WCTP Poll", MaskSecurityCode(document));
}

void Poller::readVersionAnswer(const Text& answer) {
  const auto outcome = ReadAnswer(answer, Posted::VersionQuery, [this](const char* routine) {
    return diagnostics.reportingAs(routine);
  });
  if (negotiation.read(outcome ? &*outcome : nullptr) == VersionNegotiation::Verdict::AskNext)
    return askVersion();
  // The poll itself goes out at the next tick.
  Steps::skipSilently()([&] { NextPollTime = gmtNow(); });
}

void Poller::restoreAcknowledgement() {
  if (PendingSequenceNo.empty()) {
    PendingSequenceNo = acknowledgementInFlight;
    PendingFailure = failureInFlight;
  }
  acknowledgementInFlight.clear();
  failureInFlight.reset();
}

void Poller::pollFailed() {
  restoreAcknowledgement();
  // A refusing gateway is asked again after 1, 2, 4, ... seconds, at most MinPollInterval.
  failedPolls = std::min(failedPolls + 1, LongestBackOffStep + 1);
  const auto backOff = std::int32_t{1} << (failedPolls - 1);
  const auto wait = std::min(backOff, settings.MinPollInterval);
  Steps::skipSilently()([&] { NextPollTime = dueAfter(wait); });
  countTicksFromNow();
}

DateTime Poller::dueAfter(std::int32_t seconds) const {
  return gmtNow().plusSeconds(seconds - TickLeadSeconds);
}

void Poller::countTicksFromNow() {
  // Ticks counted from the answer end its wait when it is over, not up to a second later.
  Steps::skipSilently()([&] {
    if (!m_Timer->Enabled()) return;
    m_Timer->Enabled(false);
    m_Timer->Enabled(true);
  });
}

void Poller::reportPollFailure(std::int32_t number, const Text& description) {
  events.Error(channel.names().errorTask, number, description);
  pollFailed();
}

void Poller::m_WCTPPoll_StateChanged(std::int16_t State) {
  const bool asking = negotiation.underWay();
  channel.onTransferState(State, [&](const Text& answer) {
    if (asking) {
      readVersionAnswer(answer);
    } else {
      ProcessPollResponse(answer);
    }
  });
  if (State == HttpTransfer::StateError) {
    negotiation.stop();
    pollFailed();
  }
}

void Poller::ProcessPollResponse(const Text& answer) {
  const auto step = diagnostics.reportingAs("ProcessPollResponse");
  const auto status = channel.answerStatus();
  codes.set(0, status);

  // A refusal (a wrong poller or security code, say) comes as a failure instead of a response.
  const bool outcome = carriesPollOutcome(answer);
  const auto failure = outcome ? 0 : findStartTag(answer, element::Failure.name);
  if (failure > 0) {
    Text text;
    std::int32_t code = 0;
    step([&] { code = codeNumber(attributeValue(answer, "errorCode=", failure + 1)); });
    step([&] { text = attributeValue(answer, "errorText=", failure + 1); });
    step([&] {
      const auto content =
          trimmedWhitespace(elementContentView(answer, failure + 1, element::Failure.end));
      if (!content.empty()) text.append(" ... ").append(content);
    });
    codes.set(code, status);
    reportPollFailure(code, text);
    return;
  }
  const bool httpFailure = status != 0 && (status < 200 || status > 299);
  if (httpFailure || !outcome) {
    channel.reportNoOutcome(answer);
    pollFailed();
    return;
  }
  failedPolls = 0;
  acknowledgementInFlight.clear();
  failureInFlight.reset();

  // The gateway may ask for a shorter wait than ours, never a longer one.
  std::int32_t wait = settings.MinPollInterval;
  step([&] {
    const auto p = find(answer, element::PollResponse.start, 1) + 1;
    const auto attribute = find(answer, MinNextPollInterval, p);
    if (attribute == 0) return;
    // Past the name and the quote that opens the value.
    const auto v = attribute + static_cast<std::int32_t>(MinNextPollInterval.size()) + 1;
    wait = 0;
    const auto q = find(answer, "\"", v);
    const auto asked = roundToInt32(leadingNumber(cut(answer, v, q - v)));
    wait = asked > settings.MinPollInterval ? settings.MinPollInterval : asked;
  });
  step([&] { NextPollTime = dueAfter(wait); });
  countTicksFromNow();
  if (contains(answer, element::NoMessages.start)) return;

  Text sequenceNo;
  step([&] {
    const auto message = findStartTag(answer, element::Message.name);
    if (message == 0) return;
    const auto tagEnd = find(answer, ">", message);
    const Text startTag =
        tagEnd > 0 ? cut(answer, message, tagEnd - message) : cutRest(answer, message);
    if (contains(startTag, "sequenceNo=")) sequenceNo = attributeValue(startTag, "sequenceNo=", 1);
  });
  // Owed before the message's event is raised, so a host that keeps it saves it there.
  if (!sequenceNo.empty()) {
    PendingSequenceNo = sequenceNo;
    PendingFailure.reset();
  }
  const auto interpretation = incoming.ProcessWCTPServerData(answer);
  incoming.noticeRefusal(interpretation, channel.names().debugTask);
  if (sequenceNo.empty() || PendingSequenceNo != sequenceNo) return;
  // A message that did not reach the host whole is acknowledged as a failure, so the gateway
  // does not count it delivered.
  switch (interpretation) {
    case Interpretation::Raised:
      PendingFailure.reset();
      break;
    case Interpretation::NotSupported:
      PendingFailure = NotSupported;
      break;
    case Interpretation::Unreadable:
    case Interpretation::Damaged:
      PendingFailure = CannotBeParsed;
      break;
    case Interpretation::UnsupportedVersion:
      PendingFailure = UnsupportedVersion;
      break;
  }
}

}  // namespace wctp
