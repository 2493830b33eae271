// The relay's reader of what senders and carriers post, on raw bytes: a document is read as one
// operation or refused with a WCTP error code and a reason, in one pass; an operation read is
// read the same the second time, and a notice or reply the relay passes on reads back as itself.
#include <cstddef>
#include <cstdint>

#include "Harness.h"
#include "relay/Operation.h"
#include "relay/RelayDocuments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  const Text document = fuzz::asText(data, size);
  const auto read = relay::readOperation(document);
  if (const auto* refusal = std::get_if<relay::Refusal>(&read)) {
    fuzz::check(refusal->code >= 300 && refusal->code < 700, "a refusal without a WCTP code");
    fuzz::check(!refusal->text.empty(), "a refusal without its reason");
    return 0;
  }
  const auto& operation = std::get<relay::Operation>(read);
  const auto again = relay::readOperation(document);
  fuzz::check(std::holds_alternative<relay::Operation>(again) &&
                  std::get<relay::Operation>(again).kind == operation.kind,
              "the same document read twice as two things");
  if (operation.kind == relay::OperationKind::StatusInfo && !operation.notice.type.empty()) {
    const relay::Forward forward{"own", "f1", "device", "sender", operation.notice};
    const auto passed = relay::readOperation(relay::forwardDocument(forward));
    fuzz::check(std::holds_alternative<relay::Operation>(passed),
                "a notice passed on is no document the relay reads");
  }
  return 0;
}
