// A failure of a store: the OutboxError it stands for and what went wrong, in words.
#pragma once

#include <system_error>

#include "wctp/Outbox.h"

namespace wctp::outbox {

struct StoreFailure : std::system_error {
  using std::system_error::system_error;
};

}  // namespace wctp::outbox
