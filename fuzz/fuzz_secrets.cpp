// Stored secrets: a value without the protected form's prefix is plain text; one with it opens
// only when it is whole, and fails with its own error otherwise; whatever is protected opens
// again as itself.
//
// Input: a stored value. The key is fixed, so that the seeds hold values protected with it.
#include "Harness.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::fuzz {
namespace {

/// The key of the seeds: 32 bytes 0x00, 0x01, ... 0x1f.
std::string seedKey() {
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  return key;
}

const SodiumSecretProtector& protector() {
  static const auto keyFile = [] {
    const auto path = scratchFiles() / "secret.key";
    writeFile(path, seedKey());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    return path;
  }();
  static const SodiumSecretProtector secrets(keyFile);
  return secrets;
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const Text stored = asText(data, size);
  const auto& secrets = protector();
  const bool protectedForm = stored.starts_with(SodiumSecretProtector::Prefix);
  try {
    const auto plain = secrets.Unprotect(stored);
    check(protectedForm || plain.reveal() == stored, "a plain value did not read as itself");
    check(secrets.Unprotect(secrets.Protect(plain.reveal())).reveal() == plain.reveal(),
          "an opened secret protected again does not open as itself");
  } catch (const Error& e) {
    check(protectedForm, "a plain value failed to open");
    check(e.number() == errc::InvalidCall &&
              startsWith(e.description(), "a protected value cannot be opened with the key in"),
          "a damaged secret failed with another error: " + e.description());
  }
  check(secrets.Unprotect(secrets.Protect(stored)).reveal() == stored,
        "a protected value does not open as itself");
  return 0;
}
