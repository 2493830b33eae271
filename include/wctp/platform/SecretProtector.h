// Protects a secret (the poller's password) for storage.
#pragma once

#include "wctp/SecretText.h"
#include "wctp/Types.h"

namespace wctp {

class WCTP_API SecretProtector {
 public:
  virtual ~SecretProtector() = default;

  /// The protected form of plain.
  virtual Text Protect(const Text& plain) const = 0;
  /// The plain text of a protected form; a value not in that form is returned as it is.
  virtual SecretText Unprotect(const Text& stored) const = 0;
};

}  // namespace wctp
