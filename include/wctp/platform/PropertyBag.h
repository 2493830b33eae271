// Keyed storage of the control's settings.
#pragma once

#include <cstdint>
#include <variant>

#include "wctp/Types.h"

namespace wctp {

/// A stored value: a boolean, a whole number or a text.
using PropertyValue = std::variant<bool, std::int32_t, Text>;

class WCTP_API PropertyBag {
 public:
  virtual ~PropertyBag() = default;

  /// The value stored under name, or defaultValue when there is none.
  virtual PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) = 0;
  /// Stores value under name; a value equal to defaultValue may be left out of the storage.
  virtual void WriteProperty(const Text& name, const PropertyValue& value,
                             const PropertyValue& defaultValue) = 0;
};

}  // namespace wctp
