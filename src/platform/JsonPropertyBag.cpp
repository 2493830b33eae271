/*
 * Keeps named settings as one JSON object in memory, which open reads from a file and write puts
 * back whole. Values pass through toJson on the way in and fromJson on the way out, and text that
 * is not UTF-8 travels as Base64 inside a small object. WriteProperty changes memory only; nothing
 * reaches the file until save or update runs. Both write under the file's lock, but update also
 * reads under it, so a change made by another process that uses update is kept.
 */
#include "wctp/platform/JsonPropertyBag.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/SodiumBase64.h"
#include "wctp/platform/BoundedJson.h"
#include "wctp/platform/Files.h"

namespace wctp {

namespace {

using Json = nlohmann::json;

constexpr const char* FileKind = "settings file";
/// The member of the object that holds a text which is not valid UTF-8.
constexpr const char* BytesKey = "base64";

Json toJson(const PropertyValue& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
  const auto& text = std::get<Text>(value);
  if (isValidUtf8(text)) return text;
  // JSON strings must be UTF-8 and dump throws on anything else, so other bytes are wrapped: the
  // single byte 0xFF is stored as {"base64": "/w=="}.
  return Json{{BytesKey, encodeBase64(text)}};
}

// Accepts just the shape toJson writes: an object with this one member, a string that decodes. An
// object with a further member is therefore foreign JSON, not bytes.
std::optional<Text> bytesOf(const Json& stored) {
  if (!stored.is_object() || stored.size() != 1 || !stored.contains(BytesKey)) return std::nullopt;
  const auto& encoded = stored[BytesKey];
  if (!encoded.is_string()) return std::nullopt;
  return decodeBase64(encoded.get_ref<const std::string&>());
}

// Gives every JSON value some PropertyValue. What fits no other case comes back as its JSON text:
// 2147483648 is one past the int32 range, falls through both branches and is returned as
// "2147483648"; null becomes "null".
PropertyValue fromJson(const Json& stored) {
  if (stored.is_boolean()) return stored.get<bool>();
  if (stored.is_number_integer()) {
    // Unsigned values take a separate path so that none is mistaken for a negative one.
    if (stored.is_number_unsigned()) {
      const auto number = stored.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(number);
    } else {
      const auto number = stored.get<std::int64_t>();
      if (number >= std::numeric_limits<std::int32_t>::min() &&
          number <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(number);
    }
  }
  if (stored.is_string()) return stored.get<std::string>();
  if (auto bytes = bytesOf(stored)) return std::move(*bytes);
  return stored.dump();
}

}  // namespace

// Starts as an empty object, which is what the bag holds when open finds nothing stored.
struct JsonPropertyBag::Members {
  Json object = Json::object();
};

JsonPropertyBag::JsonPropertyBag(std::filesystem::path path, std::unique_ptr<Members> members)
    : path_(std::move(path)), members_(std::move(members)) {}

JsonPropertyBag::JsonPropertyBag(JsonPropertyBag&&) noexcept = default;
JsonPropertyBag& JsonPropertyBag::operator=(JsonPropertyBag&&) noexcept = default;
// Defaulted here, like the moves, because unique_ptr can delete Members only where that type is
// complete.
JsonPropertyBag::~JsonPropertyBag() = default;

JsonPropertyBag JsonPropertyBag::open(const std::filesystem::path& path) {
  const auto damaged = [&](const std::string& why) {
    return Error(files::AccessError, "the settings file \"" + path.string() + "\" is damaged (" +
                                         why + "); it was left as it is: repair or remove it");
  };
  auto members = std::make_unique<Members>();
  try {
    if (auto stored = readBoundedJsonFile(path, FileKind)) members->object = std::move(*stored);
  } catch (const JsonRefused& e) {
    throw damaged(e.what());
  }
  // The other methods look members up by name, which needs an object at the root; a file holding
  // an array or a bare number is refused here.
  if (!members->object.is_object()) throw damaged("it does not hold a JSON object");
  return JsonPropertyBag(path, std::move(members));
}

PropertyValue JsonPropertyBag::ReadProperty(const Text& name, const PropertyValue& defaultValue) {
  const auto& object = members_->object;
  const auto found = object.find(name);
  return found == object.end() ? defaultValue : fromJson(*found);
}

void JsonPropertyBag::WriteProperty(const Text& name, const PropertyValue& value,
                                    const PropertyValue& defaultValue) {
  // Refused before it enters the object: a single such name would make dump throw and keep all the
  // other settings from being written.
  if (!isValidUtf8(name)) throw Error(errc::InvalidCall, "a setting's name must be valid UTF-8");
  // A value equal to its default is not stored, so a later ReadProperty returns whatever default
  // it is given then.
  if (value == defaultValue)
    members_->object.erase(name);
  else
    members_->object[name] = toJson(value);
}

std::vector<Text> JsonPropertyBag::names() const {
  std::vector<Text> found;
  for (const auto& member : members_->object.items()) found.push_back(member.key());
  return found;
}

// Number depends on the converted value, not the JSON type: 2147483648 converts to text yet is no
// JSON string, so it counts as Other.
JsonPropertyBag::StoredKind JsonPropertyBag::kindOf(const Text& name) const {
  const auto& object = members_->object;
  const auto found = object.find(name);
  if (found == object.end()) return StoredKind::Missing;
  const auto value = fromJson(*found);
  if (found->is_boolean()) return StoredKind::Switch;
  if (std::holds_alternative<std::int32_t>(value)) return StoredKind::Number;
  if (found->is_string() || bytesOf(*found)) return StoredKind::String;
  return StoredKind::Other;
}

// Writes this bag over whatever the file holds by now; use update to build on the current content.
void JsonPropertyBag::save() const {
  const auto lock = files::FileLock::acquire(files::lockFileOf(path_), FileKind);
  write();
}

void JsonPropertyBag::update(const std::filesystem::path& path,
                             const std::function<void(JsonPropertyBag&)>& change) {
  // Taken before open and held until the write is done, so no other holder of the lock can write
  // in between. If change throws, the file stays as it was.
  const auto lock = files::FileLock::acquire(files::lockFileOf(path), FileKind);
  auto bag = open(path);
  change(bag);
  bag.write();
}

// The caller must hold the lock, as save and update do; the clean-up of temporaries could
// otherwise hit a writer still at work.
void JsonPropertyBag::write() const {
  files::removeStrayTemporaries(path_);
  std::string content;
  try {
    // The whole text is built first, so a failing dump leaves the stored file untouched.
    content = members_->object.dump(2) + "\n";
  } catch (const Json::exception& e) {
    throw Error(files::AccessError,
                "the settings for \"" + path_.string() + "\" cannot be written: " + e.what());
  }
  files::writeAtomically(path_, content, FileKind);
}

// Walks one sequence at a time; empty text is valid. For C3 A9 the lead C3 gives length 2, A9 lies
// within 80 to BF, and i moves on by 2.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      // A continuation byte without a lead, C0 and C1 (overlong forms of ASCII), or F5 and above.
      return false;
    }
    // Must come before the reads below: E2 82 at the end of the text needs 3 bytes and has 2.
    if (i + length > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace wctp
