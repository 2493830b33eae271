/*
 * Makes a responder that answers each request as a gateway of a single WCTP version. It keeps no
 * state between requests: answer checks the declared version first, then tries the operations in
 * turn. Some answers come from the builders in modWCTP; those for a location and a client message
 * are written out here and put in an envelope by wrapped.
 */
#include "support/VersionedGateway.h"

#include <algorithm>

#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "modWCTP/TextSearch.h"

namespace wctp::testing {

namespace {

// The value of every attribute name (with its "=") on the start tags of element, in order.
std::vector<std::string> attributesOf(const std::string& document, std::string_view element,
                                      std::string_view name) {
  std::vector<std::string> values;
  // A position of 0 means no further tag; searching on from at + 1 keeps the same tag from being
  // found again.
  for (auto at = findStartTag(document, element); at > 0;
       at = findStartTag(document, element, at + 1))
    values.push_back(attributeIn(startTagView(document, at + 1), name));
  return values;
}

std::string wrapped(ProtocolVersion version, const std::string& operation) {
  return EnvelopeProlog({version, {}}) + operation + EnvelopeClosing();
}

std::string answer(const std::string& request, ProtocolVersion version,
                   const std::vector<std::string>& failing) {
  const auto declared = DocumentVersion(request);
  // Checked before the operation, so even a version query in another version is refused, and the
  // refusal is written in this gateway's version.
  if (declared.version != version)
    return BuildFailureConfirmation(UnsupportedVersionCode, UnsupportedVersionText, version);
  if (OperationIs(request, "wctp-VersionQuery")) {
    const auto inquirer = attributesOf(request, "wctp-VersionQuery", "inquirer=");
    return BuildVersionResponse("loopback", inquirer.empty() ? "" : inquirer[0],
                                {"noc@loopback.test", "+1 555 0100", "", ""}, {version},
                                {version, {}});
  }
  if (OperationIs(request, "wctp-SendMsgMulti")) {
    const auto recipients = RecipientsOf(request);
    // Recipients are matched with failing as exact text. With dev-1 to dev-4 sent and dev-2 and
    // dev-4 failing, failed holds two and valid is 4 - 2 = 2.
    std::vector<FailedRecipient> failed;
    for (const auto& recipient : recipients)
      if (std::find(failing.begin(), failing.end(), recipient) != failing.end())
        failed.push_back({recipient, "401", "Invalid recipient"});
    const auto valid = static_cast<std::int32_t>(recipients.size() - failed.size());
    return BuildSendMsgMultiResponse(100, valid, failed, std::nullopt, {version, {}});
  }
  if (OperationIs(request, "wctp-DeviceLocation")) {
    // Only the first messageID and recipientID are echoed. A request without such a tag gets an
    // empty attribute, since indexing an empty vector would be undefined.
    const auto id = attributesOf(request, "wctp-DeviceLocationControl", "messageID=");
    const auto device = attributesOf(request, "wctp-Recipient", "recipientID=");
    return wrapped(
        version, "    <wctp-DeviceLocationResponse responseToMessageID=\"" +
                     (id.empty() ? "" : id[0]) + "\">\r\n" +
                     "        <wctp-Originator senderID=\"loopback\"/>\r\n" +
                     "        <wctp-Recipient recipientID=\"" + (device.empty() ? "" : device[0]) +
                     "\"/>\r\n" + "        <wctp-LocationData status=\"ok\" fixType=\"precise\" " +
                     "longitude=\"-122.4194\" latitude=\"37.7749\" altitude=\"16\"/>\r\n" +
                     "    </wctp-DeviceLocationResponse>\r\n");
  }
  if (OperationIs(request, "wctp-SubmitClientMessage"))
    return wrapped(version,
                   "    <wctp-SubmitClientResponse>\r\n"
                   "        <wctp-ClientSuccess successCode=\"200\" successText=\"Accepted\" "
                   "trackingNumber=\"T-1\"></wctp-ClientSuccess>\r\n"
                   "    </wctp-SubmitClientResponse>\r\n");
  // An operation that matches none of the checks above gets this too, not a failure.
  return BuildConfirmation(version);
}

}  // namespace

LoopbackGateway::Responder versionedGateway(ProtocolVersion version,
                                            std::vector<std::string> failing) {
  // The lambda owns copies of version and failing, because it runs after this function's
  // parameters are gone.
  return [version, failing = std::move(failing)](const LoopbackRequest& request) {
    return LoopbackResponse::withBody(answer(request.body, version, failing));
  };
}

}  // namespace wctp::testing
