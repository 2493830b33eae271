#include "wctp/Events.h"

namespace wctp::detail {

const void*& lentEventValue() noexcept {
  // Per thread: each control raises its events on the thread that runs its io_context.
  thread_local const void* lent = nullptr;
  return lent;
}

}  // namespace wctp::detail
