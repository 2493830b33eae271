// The gateway's answer to a poll: the next poll time, the message it carries, and the
// acknowledgement that the next poll sends.
//
// Input: one setup byte (bit 0: DebugFlag; the other bits: the length of the body's pieces, and
// also, bit 1, an HTTP status of 500 instead of 200), then the answer body.
#include "Harness.h"
#include "modWCTP/Documents.h"

namespace wctp::fuzz {
namespace {

constexpr Names<2> ReadingTasks = {"ProcessPollResponse", "ProcessWCTPServerData"};

// Position of the first start tag of wctp-Message: its name followed by a blank, "/" or ">".
std::size_t firstMessageTag(std::string_view answer) {
  constexpr std::string_view tag = "<wctp-Message";
  for (auto at = answer.find(tag); at != std::string_view::npos; at = answer.find(tag, at + 1)) {
    const auto after = at + tag.size();
    if (after < answer.size() &&
        std::string_view(" \t\r\n/>").find(answer[after]) != std::string_view::npos)
      return at;
  }
  return std::string_view::npos;
}

// The position of the first start tag of element name (with its "<") at or after from.
std::size_t startTag(std::string_view answer, std::string_view tag, std::size_t from = 0) {
  for (auto at = answer.find(tag, from); at != std::string_view::npos;
       at = answer.find(tag, at + 1)) {
    const auto after = at + tag.size();
    if (after >= answer.size()) return std::string_view::npos;
    if (std::string_view(" \t\r\n/>").find(answer[after]) != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

// A poll outcome: a poll response that says there are no messages or carries one.
bool carriesPollOutcome(std::string_view answer) {
  const auto response = startTag(answer, "<wctp-PollResponse");
  if (response == std::string_view::npos) return false;
  return startTag(answer, "<wctp-NoMessages", response) != std::string_view::npos ||
         startTag(answer, "<wctp-Message", response) != std::string_view::npos;
}

// The sequence number that the answer's first message start tag carries: the value of its
// sequenceNo attribute, one character past the "=" up to the next double quote inside the tag.
// Empty when the answer has no messages, the tag no such attribute, or the value no end.
Text expectedAcknowledgement(std::string_view answer) {
  if (answer.find("<wctp-NoMessages") != std::string_view::npos) return {};
  const auto message = firstMessageTag(answer);
  if (message == std::string_view::npos) return {};
  const auto tag = answer.substr(message, answer.find('>', message) - message);
  constexpr std::string_view label = "sequenceNo=";
  const auto attribute = tag.find(label);
  if (attribute == std::string_view::npos) return {};
  const auto value = attribute + label.size() + 1;
  const auto quote = value < tag.size() ? tag.find('"', value) : std::string_view::npos;
  if (quote == std::string_view::npos) return {};
  return Text(tag.substr(value, quote - value));
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const Text input = asText(data, size);
  InputReader in(input);
  const auto setup = in.byte();
  const Text answer = in.rest();

  FuzzPlatform platform;
  platform.poll->pieceLength = pieceLengthOf(setup & 0xFE);
  testing::RecordingEvents events;
  WctpControl control(platform.components(), events);
  if (setup & 1) control.DebugFlag(WctpTrue);
  control.PollerID("me");
  control.pollerpassword("pw");

  const auto tickAfter = [&](double seconds) {
    platform.clock->advanceSeconds(seconds);
    platform.pollTimer->tick();
  };
  const auto& polls = platform.poll->requests;

  check(control.WCTPPolling(WCTPPollingStart) == 1, "polling did not start");
  tickAfter(1);
  check(polls.size() == 1 && polls[0].body == BuildPollForMessages("me", "pw", ""),
        "the first tick after the start sent no plain poll");

  const bool serverError = (setup & 2) != 0;
  platform.poll->answer(answer, serverError ? "HTTP/1.1 500 Oops\r\n" : "HTTP/1.1 200 OK\r\n");
  const auto messages = countOf(events, MessageEvents);
  check(messages <= 1, "more than one message event for one poll answer");
  // A poll that brought no poll outcome, or came with an HTTP error, ends in one Error "WCTPPoll"
  // and in nothing else.
  testing::RecordingEvents internal;
  std::size_t pollErrors = 0;
  for (const auto& e : events.events) {
    if (e.name == "Error" && e.args[0] == "WCTPPoll") {
      ++pollErrors;
    } else {
      internal.events.push_back(e);
    }
  }
  const bool refused = serverError || !carriesPollOutcome(answer);
  check(pollErrors == (refused ? 1u : 0u), "a failed poll does not end in exactly one Error");
  check(!refused || messages == 0, "a failed poll raised a message");
  checkReportedFailures(internal, ReadingTasks, &answer);

  // The wait never exceeds MinPollInterval (60 seconds), so a poll is due after it.
  tickAfter(61);
  check(polls.size() == 2, "no poll after the longest wait");
  // The first message is acknowledged, with a failure when it did not reach the host whole.
  const Text sequence = refused ? Text() : expectedAcknowledgement(answer);
  const bool damaged =
      std::any_of(internal.events.begin(), internal.events.end(), [](const auto& e) {
        return e.name == "Error" && e.args[0] == "Internal ProcessWCTPServerData";
      });
  const bool whole = messages == 1 && !damaged;
  const auto& sent = polls[1].body;
  const bool acknowledged =
      sent == BuildPollForMessages("me", "pw", sequence) ? whole || sequence.empty()
      : sent == BuildPollForMessages("me", "pw", sequence,
                                     ReceiptFailure{"300", "Operation not supported"}) ||
              sent == BuildPollForMessages("me", "pw", sequence,
                                           ReceiptFailure{"300", "Unsupported WCTP version"})
          ? messages == 0
          : sent == BuildPollForMessages("me", "pw", sequence,
                                         ReceiptFailure{"301", "Input cannot be parsed"}) &&
                !whole;
  check(acknowledged,
        "the next poll does not acknowledge the first message of the answer, or only it, or "
        "reports it wrongly");

  // The acknowledgement goes out once.
  platform.poll->answer("<wctp-PollResponse minNextPollInterval=\"0\"><wctp-NoMessages/>");
  tickAfter(1);
  check(polls.size() == 3 && polls[2].body == BuildPollForMessages("me", "pw", ""),
        "an acknowledgement was sent twice");
  return 0;
}
