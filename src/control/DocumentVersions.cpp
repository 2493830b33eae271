/*
 * Decides the version and token a document goes out with, and finds the version by asking when the
 * setting is automatic. Found versions are kept per URL; VersionNegotiation writes them through
 * found() and current() reads them back.
 */
#include "control/DocumentVersions.h"

#include "wctp/Documents.h"

namespace wctp {

namespace {
constexpr const char* TokenMask = "********";
}

void RequireVersionSetting(const Text& value) {
  if (IsWctpVersionSetting(value)) return;
  throw Error(errc::InvalidCall,
              "WctpVersion is 1.0, 1.1, 1.2, 1.3 or auto, not \"" + value + "\"");
}

bool DocumentVersions::automatic() const {
  return settings_.WctpVersion == AutomaticVersion;
}

std::optional<ProtocolVersion> DocumentVersions::current() const {
  if (automatic()) return found();
  // A name that cannot be parsed falls back to 1.0 instead of failing.
  return ParseVersionName(settings_.WctpVersion).value_or(ProtocolVersion::V1_0);
}

Envelope DocumentVersions::envelope(ProtocolVersion version, bool shown) const {
  // 1.0 has no place for the token: a 1.0 gateway is not sent one.
  const auto& token = settings_.WctpToken.reveal();
  if (token.empty() || !Defines(version, Feature::Token)) return {version, {}};
  return {version, shown ? Text(TokenMask) : token};
}

std::optional<ProtocolVersion> DocumentVersions::found() const {
  // Looked up by the URL set now, so returning to an earlier URL finds its version again.
  const auto at = found_.find(settings_.URL);
  if (at == found_.end()) return std::nullopt;
  return at->second.version;
}

void DocumentVersions::found(std::optional<ProtocolVersion> version) {
  if (version) {
    found_[settings_.URL] = {*version};
  } else {
    found_.erase(settings_.URL);
  }
}

ProtocolVersion VersionNegotiation::start() {
  underWay_ = true;
  version_ = AllVersions.back();
  return version_;
}

VersionNegotiation::Verdict VersionNegotiation::read(const AnswerOutcome* outcome) {
  if (outcome && outcome->kind == AnswerOutcome::Kind::VersionResponse) {
    // A version response without a usable version falls through and counts as a refusal.
    if (const auto highest = outcome->versions.highest()) {
      underWay_ = false;
      version_ = *highest;
      versions_.found(version_);
      return Verdict::Found;
    }
  }
  // Anything else is a refusal of this version: a failure, or an answer to some other question.
  if (version_ == FirstVersionWith(Feature::VersionQuery)) {
    underWay_ = false;
    versions_.found(ProtocolVersion::V1_0);
    return Verdict::GaveUp;
  }
  // Relies on the enumerators being consecutive: a refused 1.3 leads to 1.2. The check above ends
  // the descent before it passes the first version with the query.
  version_ = static_cast<ProtocolVersion>(static_cast<int>(version_) - 1);
  return Verdict::AskNext;
}

TextArray VersionNames(const std::vector<ProtocolVersion>& versions) {
  std::vector<Text> names;
  for (const auto version : versions) names.emplace_back(VersionName(version));
  return TextArray(0, std::move(names));
}

}  // namespace wctp
