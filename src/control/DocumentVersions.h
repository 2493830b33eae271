// Which WCTP version the control's documents go out in: the WctpVersion setting's, or with
// "auto" the one found for the gateway's URL by asking it; and the asking itself.
#pragma once

#include <map>
#include <optional>

#include "control/ControlSettings.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"

namespace wctp {

/// The value of WctpVersion that asks the gateway.
inline constexpr std::string_view AutomaticVersion = "auto";

/// Fails with error 5 unless value is a version name or "auto".
void RequireVersionSetting(const Text& value);

class DocumentVersions {
 public:
  explicit DocumentVersions(const ControlSettings& settings) : settings_(settings) {}

  /// True while WctpVersion is "auto".
  bool automatic() const;
  /// The version documents go out in now; nullopt while "auto" knows none for the URL.
  std::optional<ProtocolVersion> current() const;
  /// The envelope of a document in version: with the token where the version has a place for
  /// it, masked when shown is set (for DebugData).
  Envelope envelope(ProtocolVersion version, bool shown = false) const;

  /// The version found for the current URL; nullopt when none is.
  std::optional<ProtocolVersion> found() const;
  /// Keeps version as the one the current URL speaks; nullopt forgets it.
  void found(std::optional<ProtocolVersion> version);

 private:
  struct Found {
    ProtocolVersion version;
  };

  const ControlSettings& settings_;
  std::map<Text, Found> found_;
};

/// Asking a gateway which versions it speaks: a wctp-VersionQuery in the newest version, and
/// after each refusal one in the version before it, down to the first that has the query. What
/// it finds is kept in versions for the URL.
class VersionNegotiation {
 public:
  explicit VersionNegotiation(DocumentVersions& versions) : versions_(versions) {}

  /// What an answer to the query under way comes to.
  enum class Verdict {
    Found,    ///< the gateway listed versions the control speaks: version() is the highest
    AskNext,  ///< refused: the next query is to go in version()
    GaveUp,   ///< every version refused: the gateway answers no version query (1.0 is kept)
  };

  /// Starts over; the version of the first query.
  ProtocolVersion start();
  /// True from start() until the verdict that ends it.
  bool underWay() const { return underWay_; }
  void stop() { underWay_ = false; }
  /// The version of the query under way, or the one the last verdict names.
  ProtocolVersion version() const { return version_; }
  /// The verdict on outcome, the answer to the query under way; nullptr for an answer that
  /// carried none (an error page), which refuses the query as a failure does. A gateway that
  /// refuses every version is kept as speaking 1.0, the version without the query.
  Verdict read(const AnswerOutcome* outcome);

 private:
  DocumentVersions& versions_;
  bool underWay_ = false;
  ProtocolVersion version_ = ProtocolVersion::V1_3;
};

/// The versions an answer lists, as WctpVersion names them.
TextArray VersionNames(const std::vector<ProtocolVersion>& versions);

}  // namespace wctp
