// The outbox's reader of stored pages on raw bytes: a row's content either reads as a page or
// fails with std::invalid_argument or wctp::Error, and a page read is stored again as the same
// page.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "Harness.h"
#include "outbox/StoredPage.h"

namespace wctp::fuzz {
namespace {

bool samePage(const Page& a, const Page& b) {
  return a.device == b.device && a.messageId == b.messageId && a.flags == b.flags &&
         a.transient == b.transient && a.controls.transactionID == b.controls.transactionID &&
         a.controls.sendResponsesToID == b.controls.sendResponsesToID &&
         a.controls.deliveryAfter == b.controls.deliveryAfter &&
         a.controls.deliveryBefore == b.controls.deliveryBefore &&
         a.controls.authorizationCode == b.controls.authorizationCode &&
         outbox::storedContent(a) == outbox::storedContent(b);
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  const Text content = fuzz::asText(data, size);
  Page page;
  try {
    page = outbox::pageOfStored("device", "message", content);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const Error&) {
    return 0;  // data that is not Base64
  }
  const auto again = outbox::pageOfStored("device", "message", outbox::storedContent(page));
  fuzz::check(fuzz::samePage(page, again), "a stored page does not read back as itself");
  return 0;
}
