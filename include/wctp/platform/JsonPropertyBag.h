// The property bag in a JSON file: one object whose members are the stored values.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "wctp/platform/PropertyBag.h"

namespace wctp {

/// A value is kept as a JSON boolean, number or string. Texts are bytes: one that is valid UTF-8
/// is stored as a JSON string, any other as {"base64": "<its bytes in Base64>"}, which reads back
/// as the same bytes. A member of any other kind (a fraction, a number outside 32 bits, an array,
/// null, another object) reads as its JSON text and is kept as it is when the bag is saved.
class WCTP_API JsonPropertyBag final : public PropertyBag {
 public:
  /// The bag stored in path; an empty bag when the file does not exist. A file that cannot be
  /// read or does not hold a JSON object (of at most 1 MiB, nested at most 64 deep) throws
  /// wctp::Error naming it, and is left untouched.
  static JsonPropertyBag open(const std::filesystem::path& path);

  JsonPropertyBag(JsonPropertyBag&&) noexcept;
  JsonPropertyBag& operator=(JsonPropertyBag&&) noexcept;
  ~JsonPropertyBag() override;

  PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) override;
  /// A value equal to defaultValue removes name from the bag. A name that is not valid UTF-8
  /// throws wctp::Error.
  void WriteProperty(const Text& name, const PropertyValue& value,
                     const PropertyValue& defaultValue) override;

  /// Writes the bag to its file atomically (a temporary file in the same directory, synced, then
  /// renamed over it), creating the directory; the file gets mode 0600. The write holds the lock
  /// of the file, and removes what interrupted writes left behind.
  void save() const;
  /// Changes the stored bag without losing a concurrent change: takes the lock of the file,
  /// reads it afresh, applies change and writes it, all before the lock is let go.
  static void update(const std::filesystem::path& path,
                     const std::function<void(JsonPropertyBag&)>& change);
  /// The file of the bag.
  const std::filesystem::path& path() const { return path_; }

  /// The JSON kind of a stored member, for checks of a file's values.
  enum class StoredKind { Missing, String, Number, Switch, Other };
  /// The names of the stored members, in the order of their bytes.
  std::vector<Text> names() const;
  /// What name holds: String for a string (or bytes in the Base64 form), Number for a whole
  /// number of 32 bits, Switch for true or false, Other for anything else.
  StoredKind kindOf(const Text& name) const;

 private:
  struct Members;
  WCTP_LOCAL JsonPropertyBag(std::filesystem::path path, std::unique_ptr<Members> members);
  /// The write itself; the caller holds the lock.
  WCTP_LOCAL void write() const;

  std::filesystem::path path_;
  std::unique_ptr<Members> members_;
};

/// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
WCTP_API bool isValidUtf8(std::string_view text);

}  // namespace wctp
