// One incoming WCTP operation, as the poller and the server hand it on: the input is the document.
#include "Harness.h"
#include "modWCTP/Answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  using Interpretation = ControlAccess::Interpretation;
  const Text document = asText(data, size);

  FuzzPlatform platform;
  testing::RecordingEvents events;
  WctpControl control(platform.components(), events);

  const auto outcome = ControlAccess::incoming(control).ProcessWCTPServerData(document);

  const auto raised = countOf(events, MessageEvents);
  // A message to many devices is one message for each of its recipients.
  const auto recipients = std::max<std::size_t>(1, RecipientsOf(document).size());
  check(raised <= recipients, "more message events for one document than it has recipients");
  const bool reported = !events.named("Error").empty();
  check((outcome == Interpretation::Raised || outcome == Interpretation::Damaged) == (raised >= 1),
        "the interpretation does not say whether a message event was raised");
  check(raised == 0 || (outcome == Interpretation::Damaged) == reported,
        "the interpretation does not say whether a raised message was read whole");
  checkReportedFailures(events, Names<1>{"ProcessWCTPServerData"}, &document);
  return 0;
}
