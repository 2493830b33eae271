// The relay's configuration file on raw bytes: it is read into settings or refused with an error
// that names the file; nothing else comes of any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Harness.h"
#include "wctp/Relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  static const fakes::FakeSecretProtector secrets;
  try {
    const auto options = parseRelayConfig(fuzz::asText(data, size), "fuzz.json", secrets);
    fuzz::check(!options.outbox.empty(), "a configuration without an outbox");
    for (const auto& route : options.routes)
      fuzz::check(!route.carriers.empty(), "a route to no carrier");
  } catch (const RelayConfigError& error) {
    fuzz::check(std::string_view(error.what()).rfind("fuzz.json: ", 0) == 0,
                "an error that does not name the file");
  }
  return 0;
}
