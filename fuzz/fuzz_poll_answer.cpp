// The gateway's answer to a poll: the next poll time, the message it carries, and the
// acknowledgement that the next poll sends.
//
// Input: one setup byte (bit 0: DebugFlag; the other bits: the length of the body's pieces), then
// the answer body.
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

  platform.poll->answer(answer, "HTTP/1.1 200 OK\r\n");
  check(countOf(events, MessageEvents) <= 1, "more than one message event for one poll answer");
  checkReportedFailures(events, ReadingTasks, &answer);

  // The wait never exceeds MinPollInterval (60 seconds), so a poll is due after it.
  tickAfter(61);
  check(polls.size() == 2, "no poll after the longest wait");
  check(polls[1].body == BuildPollForMessages("me", "pw", expectedAcknowledgement(answer)),
        "the next poll does not acknowledge the first message of the answer, or only it");

  // The acknowledgement goes out once.
  platform.poll->answer("<wctp-PollResponse minNextPollInterval=\"0\"><wctp-NoMessages/>");
  tickAfter(1);
  check(polls.size() == 3 && polls[2].body == BuildPollForMessages("me", "pw", ""),
        "an acknowledgement was sent twice");
  return 0;
}
