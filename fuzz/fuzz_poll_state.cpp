// The poll state file of `wctp poll`: a file that is not one of its own is set aside as it is,
// whatever its depth and size; one that opens saves and opens again to the same state.
//
// Input: the file.
#include "Harness.h"
#include "PollState.h"

namespace wctp::fuzz {
namespace {}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  using cli::PollState;
  const auto content = asView(data, size);
  clearScratchFiles();
  const auto file = scratchFiles() / "poll-state.json";
  writeFile(file, content);

  std::string saved;
  Text acknowledgement;
  {
    const auto state = PollState::open(file);
    if (!state.setAside().empty()) {
      check(readFile(state.setAside()) == content, "a damaged state file was not kept as it was");
      check(!std::filesystem::exists(file), "a damaged state file is still in its place");
      check(state.acknowledgement().empty() && !state.raised("1", std::string(32, '0')),
            "the state of a damaged file does not start empty");
      return 0;
    }
    state.save();
    saved = readFile(file);
    acknowledgement = state.acknowledgement();
  }
  // Opened again, it holds the same: saved once more, it is the same file.
  const auto again = PollState::open(file);
  check(again.setAside().empty(), "a saved state file opens as damaged");
  check(again.acknowledgement() == acknowledgement, "the acknowledgement changed across a save");
  again.save();
  check(readFile(file) == saved, "a state saved, opened and saved again differs");
  return 0;
}
