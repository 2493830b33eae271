/*
 * Assembles the parts a WctpControl runs on: curl transfers, Asio sockets and timers, the system's
 * clock and zone, and a protector for secrets. The control's constructor delegates to
 * makeRealComponents, so a host needs to supply just its io_context, events, site and options. The
 * parts are bound to io by reference, so it must outlive them.
 */
#include "wctp/platform/RealPlatform.h"

#include "platform/AsioSocketArray.h"
#include "platform/AsioTimer.h"
#include "platform/CurlHttpTransfer.h"
#include "platform/DeferredSocketArray.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/SodiumSecretProtector.h"
#include "wctp/platform/SystemClock.h"

namespace wctp {

namespace {

std::unique_ptr<HttpTransfer> transfer(asio::io_context& io, const WctpOptions& options) {
  auto made = std::make_unique<CurlHttpTransfer>(io);
  made->MaxResponseBytes(options.maxAnswerBytes);
  return made;
}

}  // namespace

WctpComponents makeRealComponents(asio::io_context& io,
                                  std::shared_ptr<const SecretProtector> secrets,
                                  const WctpOptions& options) {
  WctpComponents parts;
  // Submitting and polling get a transfer each, both with the same limit on the answer's size.
  parts.submit = transfer(io, options);
  parts.poll = transfer(io, options);
  // Made when first used: a control that never serves spares the server's buffers.
  parts.server = std::make_unique<DeferredSocketArray>(
      [&io] { return std::make_unique<AsioSocketArray>(io); });
  parts.pollTimer = std::make_unique<AsioTimer>(io);
  parts.serverTimer = std::make_unique<AsioTimer>(io);
  parts.clock = std::make_shared<SystemClock>();
  parts.zone = std::make_shared<SystemTimeZone>();
  // Null means the caller has no protector of its own, as in the constructor below.
  parts.secrets = secrets ? std::move(secrets) : std::make_shared<SodiumSecretProtector>();
  return parts;
}

WctpControl::WctpControl(asio::io_context& io, WctpEvents& events, HostSite* site,
                         WctpOptions options)
    : WctpControl(makeRealComponents(io, nullptr, options), events, site, options) {}

}  // namespace wctp
