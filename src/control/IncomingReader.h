// The incoming reader: one WCTP operation that the poller or the server received becomes an
// event.
#pragma once

#include "control/RoleContext.h"
#include "control/Submitter.h"

namespace wctp {

class IncomingReader : private RoleContext {
 public:
  /// What became of an incoming document.
  enum class Interpretation {
    Raised,              ///< a message event was raised
    NotSupported,        ///< the operation was read but is not one the control handles
    Unreadable,          ///< no operation could be read
    Damaged,             ///< a message event was raised, but part of the content could not be read
    UnsupportedVersion,  ///< the document names a WCTP version the control does not know
  };

  /// lookups answers a wctp-LookupResponse that arrives as an incoming operation.
  IncomingReader(const RoleContext& context, Submitter& lookups)
      : RoleContext(context), submitter(lookups) {}

  /// Interprets one incoming operation and raises its event.
  Interpretation ProcessWCTPServerData(Text document);
  /// Raises, under task, the notice that names what the last document was refused for (300 when
  /// NotSupported, 301 when Unreadable); nothing for one that was taken.
  void noticeRefusal(Interpretation interpretation, const char* task);

 private:
  /// Notes what an operation that is not supported was, for its notice.
  Interpretation notSupported(const Text& operation, const Text& why);

  Submitter& submitter;
  /// The operation of the last document that was not supported, and why.
  Text refusedOperation, refusedWhy;
};

}  // namespace wctp
