// Properties, persistence, error reporting and sizing of the control.
#include <gmock/gmock.h>

#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;

// The fixture supplies control, platform, site, events and diagnostics(), and this class adds
// nothing to it but the suite name. A new fixture object is built for each TEST_F, so settings
// written in one test do not leak into the next.
class SurfaceTest : public ControlFixture {};

// These values are repeated elsewhere as the fallback for missing keys in Load and as the result
// of Initialise, so changing a default means changing those tests as well.
TEST_F(SurfaceTest, NewControlHasTheDefaults) {
  EXPECT_EQ(control.SubmitTimeout(), 60);
  EXPECT_EQ(control.DebugFlag(), WctpFalse);
  EXPECT_EQ(control.MinPollInterval(), 60);
  EXPECT_EQ(control.MaxServers(), 5);
  EXPECT_EQ(control.SenderID(), "");
  EXPECT_EQ(control.PollerID(), "");
  EXPECT_EQ(control.pollerpassword(), "");
  EXPECT_EQ(control.URL(), "localhost/wctp");
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
  EXPECT_FALSE(platform.pollTimer->Enabled());
  EXPECT_EQ(platform.pollTimer->Interval(), 1000);
}

// ElementsAre fixes both count and order: seven writes must give exactly seven notifications, one
// per write. Values that look unusable, such as -4 or an empty URL, still notify. The key is
// spelled PollerPassword although the accessor is pollerpassword.
TEST_F(SurfaceTest, WritesNotifyTheirPersistenceKey) {
  control.SubmitTimeout(-4);
  control.DebugFlag(WctpTrue);
  control.URL("");
  control.SenderID("s");
  control.PollerID("p");
  control.pollerpassword("pw");
  control.MinPollInterval(10);
  EXPECT_THAT(site.changed, ElementsAre("SubmitTimeout", "DebugFlag", "URL", "SenderID", "PollerID",
                                        "PollerPassword", "MinPollInterval"));
  EXPECT_EQ(control.SubmitTimeout(), -4);  // stored unchecked
  EXPECT_EQ(control.URL(), "");
}

TEST_F(SurfaceTest, MinPollIntervalBelowOneIsStoredAsOne) {
  // Each pair is the value written and the value read back. 0 and -5 are raised to 1, 1 is the
  // lowest value that stays as it is, and 3600 shows that large values pass through.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {3600, 3600}};
  for (const auto& [written, read] : cases) {
    control.MinPollInterval(written);
    EXPECT_EQ(control.MinPollInterval(), read) << written;
  }
}

// Only zero is replaced here, unlike MinPollInterval, which raises negatives too: 0 reads back as
// 1, but -3 stays -3. Both writes notify, including the one whose value was adjusted.
TEST_F(SurfaceTest, MaxServersInDesignModeStoresZeroAsOne) {
  site.userMode = false;
  control.MaxServers(0);
  EXPECT_EQ(control.MaxServers(), 1);
  control.MaxServers(-3);
  EXPECT_EQ(control.MaxServers(), -3);
  EXPECT_THAT(site.changed, ElementsAre("MaxServers", "MaxServers"));
}

// The refusal has to come before anything is stored or announced, so the value stays at 5 and
// neither the site nor the event sink hears of the attempt.
TEST_F(SurfaceTest, MaxServersInUserModeFailsWith382AndKeepsTheValue) {
  site.userMode = true;
  // EXPECT_THROW would check only the type, so the exception is caught by hand to compare its
  // number. FAIL ends the test if the write is accepted.
  try {
    control.MaxServers(9);
    FAIL() << "no failure";
  } catch (const wctp::Error& e) {
    EXPECT_EQ(e.number(), 382);
  }
  EXPECT_EQ(control.MaxServers(), 5);
  EXPECT_TRUE(site.changed.empty());
  EXPECT_TRUE(events.events.empty());
}

// A plain TEST is used so that the control can be built without a site. The platform and the event
// recorder are declared before the control and therefore outlive it.
TEST(SurfaceWithoutSite, CountsAsUserMode) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control(platform.components(), events);
  EXPECT_THROW(control.MaxServers(2), wctp::Error);
  control.URL("x");  // no site: nothing to notify, nothing fails
  EXPECT_EQ(control.URL(), "x");
}

// The order is part of what is tested: Load must read and Save must write the keys in exactly this
// sequence. A new persisted setting needs an entry here at the position where both handle it.
const std::vector<Text> PersistedKeys = {"Proxy",
                                         "SenderID",
                                         "PollerID",
                                         "PollerPassword",
                                         "MinPollInterval",
                                         "MaxServers",
                                         "ServerPort",
                                         "URL",
                                         "DebugFlag",
                                         "SubmitTimeout",
                                         "SecurityCode",
                                         "MiscInfo",
                                         "AuthorizationCode",
                                         "CaFile",
                                         "ClientCertFile",
                                         "ClientKeyFile",
                                         "ClientKeyPassphrase",
                                         "TlsVerify",
                                         "ServerBindAddress",
                                         "ServerAllow",
                                         "ServerTlsCert",
                                         "ServerTlsKey",
                                         "WctpVersion",
                                         "WctpToken"};

// The bag is empty, yet each key must still be asked for, and a missing one yields its default
// instead of an error.
TEST_F(SurfaceTest, LoadReadsTheKeysInOrderWithTheirDefaults) {
  fakes::MemoryPropertyBag bag;
  control.Load(bag);
  EXPECT_EQ(bag.readOrder, PersistedKeys);
  EXPECT_EQ(control.ServerBindAddress(), "");
  EXPECT_EQ(control.ServerAllow(), "");
  EXPECT_EQ(control.URL(), "localhost/wctp");
  EXPECT_EQ(control.SubmitTimeout(), 60);
  EXPECT_TRUE(site.changed.empty());  // loading notifies nothing
}

TEST_F(SurfaceTest, SaveThenLoadRestoresEverySetting) {
  // Design mode is needed because MaxServers(3) below would throw in user mode.
  site.userMode = false;
  control.SubmitTimeout(17);
  control.DebugFlag(WctpTrue);
  control.URL("gw.example/wctp");
  control.SenderID("sender");
  control.PollerID("poller");
  control.pollerpassword("s3cret");
  control.MinPollInterval(45);
  control.MaxServers(3);
  control.SecurityCode("code");
  control.MiscInfo("misc");
  control.AuthorizationCode("auth");
  control.CaFile("ca.pem");
  control.ClientCertFile("me.pem");
  control.ClientKeyFile("me.key");
  control.ClientKeyPassphrase("phrase");
  control.TlsVerify(WctpFalse);
  control.ServerBindAddress("::1");
  control.ServerAllow("127.0.0.0/8, ::1");
  control.ServerTlsCert("/etc/wctp/cert.pem");
  control.ServerTlsKey("/etc/wctp/key.pem");
  control.WctpVersion("auto");
  control.WctpToken("t0ken");
  // The proxy and the server port are held by platform components, not set through the control.
  // Save has to collect them from there, and Load has to hand them to the components of the
  // restored control.
  platform.submit->Proxy("http://127.0.0.1:3128");
  platform.server->LocalPort(0, 8080);

  fakes::MemoryPropertyBag bag;
  control.Save(bag);
  EXPECT_EQ(bag.writeOrder, PersistedKeys);
  // The password and the token must not appear in the bag as typed. The reads after Load show that
  // the stored form can be turned back into the original text.
  EXPECT_NE(std::get<Text>(bag.values["PollerPassword"]), "s3cret");
  EXPECT_NE(std::get<Text>(bag.values["WctpToken"]), "t0ken");

  // A second platform and control ensure that restored values can have come only through the bag.
  fakes::FakePlatform other;
  RecordingEvents otherEvents;
  WctpControl restored(other.components(), otherEvents);
  restored.Load(bag);
  EXPECT_EQ(restored.SubmitTimeout(), 17);
  EXPECT_EQ(restored.DebugFlag(), WctpTrue);
  EXPECT_EQ(restored.URL(), "gw.example/wctp");
  EXPECT_EQ(restored.SenderID(), "sender");
  EXPECT_EQ(restored.PollerID(), "poller");
  EXPECT_EQ(restored.pollerpassword(), "s3cret");
  EXPECT_EQ(restored.MinPollInterval(), 45);
  EXPECT_EQ(restored.MaxServers(), 3);
  EXPECT_EQ(restored.SecurityCode(), "code");
  EXPECT_EQ(restored.MiscInfo(), "misc");
  EXPECT_EQ(restored.AuthorizationCode(), "auth");
  EXPECT_EQ(restored.CaFile(), "ca.pem");
  EXPECT_EQ(restored.ClientCertFile(), "me.pem");
  EXPECT_EQ(restored.ClientKeyFile(), "me.key");
  EXPECT_EQ(restored.ClientKeyPassphrase(), "phrase");
  EXPECT_EQ(restored.TlsVerify(), WctpFalse);
  EXPECT_EQ(other.submit->Proxy(), "http://127.0.0.1:3128");
  EXPECT_EQ(other.server->LocalPort(0), 8080);
  EXPECT_EQ(restored.ServerBindAddress(), "::1");
  EXPECT_EQ(restored.ServerAllow(), "127.0.0.0/8, ::1");
  EXPECT_EQ(restored.ServerTlsCert(), "/etc/wctp/cert.pem");
  EXPECT_EQ(restored.ServerTlsKey(), "/etc/wctp/key.pem");
  EXPECT_EQ(restored.WctpVersion(), "auto");
  EXPECT_EQ(restored.WctpToken(), "t0ken");
}

TEST_F(SurfaceTest, DebugFlagKeepsItsValueThroughSaveAndLoad) {
  // WctpBool can hold more than its two named values, so 1 and -2 must come back unchanged and not
  // be folded into WctpTrue. WctpTrue itself is stored as a plain bool, as checked after the loop.
  for (const WctpBool value : {WctpTrue, WctpFalse, WctpBool{1}, WctpBool{-2}}) {
    SCOPED_TRACE(value);
    control.DebugFlag(value);
    fakes::MemoryPropertyBag bag;
    control.Save(bag);
    fakes::FakePlatform other;
    RecordingEvents otherEvents;
    WctpControl restored(other.components(), otherEvents);
    restored.Load(bag);
    EXPECT_EQ(restored.DebugFlag(), value);
  }
  // True is stored as before, so settings saved earlier read the same.
  control.DebugFlag(WctpTrue);
  fakes::MemoryPropertyBag bag;
  control.Save(bag);
  EXPECT_EQ(bag.values["DebugFlag"], PropertyValue(true));
}

// Written through the setters, both zeros would become 1. Load bypasses that adjustment, so code
// that uses these settings can meet a zero.
TEST_F(SurfaceTest, LoadTakesValuesAsStoredWithoutTheWriteRules) {
  fakes::MemoryPropertyBag bag;
  bag.values["MinPollInterval"] = 0;
  bag.values["MaxServers"] = 0;
  bag.values["PollerPassword"] = Text("plain-text");  // saved before protection: still loads
  control.Load(bag);
  EXPECT_EQ(control.MinPollInterval(), 0);
  EXPECT_EQ(control.MaxServers(), 0);
  EXPECT_EQ(control.pollerpassword(), "plain-text");
}

// Load is not all or nothing. Keys are applied in PersistedKeys order, so SenderID, which precedes
// MaxServers, is already changed when the failure comes, while URL, which follows it, keeps its
// earlier value.
TEST_F(SurfaceTest, LoadStopsAtAValueThatCannotBeConverted) {
  fakes::MemoryPropertyBag bag;
  bag.values["SenderID"] = Text("loaded");
  bag.values["MaxServers"] = 70000;  // beyond 16 bits
  bag.values["URL"] = Text("not reached");
  control.URL("before");
  try {
    control.Load(bag);
    FAIL() << "no failure";
  } catch (const wctp::Error& e) {
    EXPECT_EQ(e.number(), errc::Overflow);
  }
  EXPECT_EQ(control.SenderID(), "loaded");
  EXPECT_EQ(control.URL(), "before");

  // Text that is not a number fails as well, but here only the exception type is checked, not its
  // number.
  bag.values["MaxServers"] = Text("many");
  EXPECT_THROW(control.Load(bag), wctp::Error);
}

TEST_F(SurfaceTest, AStoredNumberThatNoIntegerHoldsIsAnOverflow) {
  // NaN compares false with every bound, so a check that looks only for too small or too large
  // would let it through. 2147483647.5 lies between the largest 32-bit integer and the next one:
  // it must be rejected, not cut down to 2147483647.
  for (const char* stored : {"nan", "-NaN", "nan(7)", "inf", "-infinity", "2147483647.5"}) {
    SCOPED_TRACE(stored);
    fakes::MemoryPropertyBag bag;
    bag.values["MinPollInterval"] = Text(stored);
    try {
      control.Load(bag);
      // ADD_FAILURE records the problem and carries on, so the remaining texts are still tried.
      ADD_FAILURE() << "loaded as " << control.MinPollInterval();
    } catch (const wctp::Error& e) {
      EXPECT_EQ(e.number(), errc::Overflow);
    }
  }
}

TEST_F(SurfaceTest, InitialiseRestoresTheNewControlValuesSilently) {
  control.URL("x");
  control.MinPollInterval(5);
  // The two setters above have already notified, so the list is emptied to leave only what
  // Initialise itself might add.
  site.changed.clear();
  control.Initialise();
  EXPECT_EQ(control.URL(), "localhost/wctp");
  EXPECT_EQ(control.MinPollInterval(), 60);
  EXPECT_TRUE(site.changed.empty());
}

// The number reaches the event as text, 5 becoming "5", and only the task name gains the prefix.
TEST_F(SurfaceTest, ReportErrorPutsInternalBeforeTheTask) {
  diagnostics().ReportError("SendMCRMsg", 5, "bad");
  EXPECT_THAT(events.events, ElementsAre(Event{"Error", {"Internal SendMCRMsg", "5", "bad"}}));
}

// The requested size is ignored in both directions: 1234 is brought down to 500 and 99 is brought
// up to it.
TEST_F(SurfaceTest, ResizeKeeps500By500Twips) {
  control.Resize(1234, 99);
  EXPECT_EQ(control.Width(), 500);
  EXPECT_EQ(control.Height(), 500);
}

}  // namespace
}  // namespace wctp::testing
