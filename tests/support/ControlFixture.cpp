/*
 * Builds WCTP 1.0 documents for the tests by plain string joining: the inner text goes in
 * unescaped, so callers pass ready-made XML, and a lookup answer is wrapped by the same document
 * builder.
 */
#include "support/ControlFixture.h"

namespace wctp::testing {

Text wctpDocument(const Text& operation) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<!DOCTYPE wctp-Operation SYSTEM "
         "\"http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd\">\r\n"
         "<wctp-Operation wctpVersion=\"1.0\">\r\n" +
         operation + "\r\n</wctp-Operation>\r\n";
}

Text lookupAnswer(const Text& inner) {
  return wctpDocument(
      "<wctp-LookupResponse responseToMessageID=\"L-1\"><wctp-Originator senderID=\"gw\"/>"
      "<wctp-Recipient recipientID=\"pager-9\"/>" +
      inner + "</wctp-LookupResponse>");
}

}  // namespace wctp::testing
