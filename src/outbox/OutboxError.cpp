/*
 * Gives OutboxError values a std::error_category, so they travel as std::error_code: message()
 * turns a value into a sentence for people, and outboxCategory() hands out the category object the
 * codes refer to.
 */
#include "wctp/Outbox.h"

namespace wctp {

namespace {

class OutboxCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "wctp.outbox"; }
  std::string message(int value) const override {
    // A case returns its text directly, so a value that matches none of them leaves the switch and
    // reaches the line below it.
    switch (static_cast<OutboxError>(value)) {
      case OutboxError::Damaged:
        return "the outbox file is damaged or is not a database";
      case OutboxError::Foreign:
        return "the file is a database of another program, not an outbox";
      case OutboxError::NewerSchema:
        return "the outbox was written by a newer version of the program";
      case OutboxError::Locked:
        return "the outbox is locked by another process";
      case OutboxError::Full:
        return "the outbox cannot grow (the disk or the file-size limit is full): nothing was "
               "stored";
      case OutboxError::Io:
        return "the outbox file cannot be opened, read or written";
      case OutboxError::Conflict:
        return "the message identifier is taken by a page of other content";
      case OutboxError::NotFound:
        return "no such page in the outbox";
      case OutboxError::LeaseLost:
        return "the page is no longer held by this worker";
      case OutboxError::WrongState:
        return "the page's state does not allow it";
      case OutboxError::InvalidPage:
        return "the page cannot be stored as it stands";
      case OutboxError::Closed:
        return "the outbox is closed";
      case OutboxError::Unreachable:
        return "the outbox's database cannot be reached, or refuses the connection";
    }
    // Any int can be put in an error_code; an unknown one still yields a text with its number.
    return "outbox error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& outboxCategory() noexcept {
  // Built on the first call and shared from then on. Error categories compare by address, so two
  // codes are equal only when they refer to this same object.
  static const OutboxCategory category;
  return category;
}

}  // namespace wctp
