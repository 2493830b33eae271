// The relay on loopback: who may post, what is answered when, where pages go and what comes
// back to their senders.
#include <gtest/gtest.h>

#include "outbox/SqliteStore.h"
#include "relay/RelayFixture.h"
#include "relay/RelayPages.h"
#include "wctp/Documents.h"

namespace wctp::testing {
namespace {

// The relay shares one io_context with the test, so it answers only while a helper such as send,
// await, arrives, settle or runUntil runs that context. A test sets the gateways' answers and the
// options, starts the relay, posts as a sender, and then waits for what reaches a gateway, the log
// or the store. That something does not happen is shown by settling for a while and counting
// again.
class RelayTest : public RelayFixture {};

// Posts one page per case, each through a client of its own, so anything remembered between the
// last two cases is remembered by the relay and not by a client.
TEST_F(RelayTest, OnlyAKnownSenderWithItsRightCodeGetsItsPageAccepted) {
  startRelay();
  struct Case {
    const char* what;
    const char* sender;
    const char* code;
    std::int32_t expected;  ///< 0: accepted
    const char* why;
  };
  // The order matters: the four refusals come first, and the log lines checked below are taken by
  // their place among them. "fire-panel-cod" is the right code short of its last letter.
  const Case cases[] = {
      {"unknown sender", "intruder", "anything", 401, "unknown sender"},
      {"wrong code", "fire-panel", "fire-panel-cod", 402, "wrong security code"},
      {"no code", "fire-panel", "", 402, "wrong security code"},
      {"another sender's code", "fire-panel", NurseCode, 402, "wrong security code"},
      {"right code", "fire-panel", FireCode, 0, nullptr},
      {"right code with \" & <", "nurse-call", NurseCode, 0, nullptr},
      {"the same again, known at once", "nurse-call", NurseCode, 0, nullptr},
  };
  int n = 0;
  for (const auto& one : cases) {
    auto page = Page::text("4155551212", std::string("page of ") + one.what);
    // Each page needs its own identifier: the last two cases have the same sender, and a second
    // text under the first one's identifier would be refused with 302.
    page.messageId = "auth-" + std::to_string(++n);
    const auto sent = send(sender(one.sender, one.code), page);
    if (one.expected == 0) {
      EXPECT_FALSE(sent.error) << one.what << ": " << sent.result.text;
      EXPECT_EQ(sent.result.code, 200) << one.what;
    } else {
      EXPECT_EQ(sent.error, ClientError::Refused) << one.what;
      EXPECT_EQ(sent.result.code, one.expected) << one.what << ": " << sent.result.text;
    }
  }
  // Three cases expect 0, and a recipient beginning with 4 is routed to alpha alone, hence 3. The
  // wait after it gives a refused page time to turn up by mistake.
  ASSERT_TRUE(arrives(alpha_, 3));
  settle(io_, 200ms);
  EXPECT_EQ(alpha_.requestCount(), 3u) << "only the accepted pages reach the carrier";

  const auto refused = logged("SenderRefused");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(field(refused[0], "Sender"), "intruder");
  EXPECT_EQ(field(refused[0], "Why"), "unknown sender");
  EXPECT_EQ(field(refused[1], "Why"), "wrong security code");
  EXPECT_EQ(field(refused[1], "Peer"), "127.0.0.1");
  // No line of the log holds a code, right or wrong.
  for (const auto& line : log_)
    for (const auto& [key, value] : line.fields)
      for (const auto* code : {"fire-panel-cod", NurseCode, FireCode, "anything"})
        EXPECT_EQ(value.find(code), std::string::npos) << line.event << " " << key;
}

TEST_F(RelayTest, AnAddressListAndTheTokenStandForTheCodeOfTransientOperations) {
  auto options = baseOptions();
  options.senders[1].allow = {"127.0.0.1/32"};  // fire-panel posts from here
  options.senders.push_back({"remote", hashOf("r"), "", {"192.0.2.0/24"}});
  startRelay(options);
  auto transient = Page::text("4155551212", "transient");
  transient.transient = true;

  // nurse-call has no addresses: a transient page, which carries no code, is refused.
  const auto refused = send(sender("nurse-call", NurseCode), transient);
  EXPECT_EQ(refused.error, ClientError::Refused);
  EXPECT_EQ(refused.result.code, 402);
  // fire-panel's address vouches for it, and gets the relay's tracking number.
  alpha_.respondWith(wctpDocument(
      "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
      "trackingNumber=\"ALPHA-7\"/></wctp-SubmitClientResponse>"));
  const auto accepted = send(sender("fire-panel", FireCode), transient);
  ASSERT_FALSE(accepted.error) << accepted.result.text;
  // The carrier's "ALPHA-7" has 7 characters, so a length of 26 shows that the sender was given
  // the relay's number and not the carrier's.
  EXPECT_EQ(accepted.result.trackingNumber.size(), 26u);
  // A sender posting from an address not its own is refused even with its code.
  const auto elsewhere = send(sender("remote", "r"), Page::text("4155551212", "x"));
  // The code is right and the page is not transient, so the address alone decides: a list
  // restricts its sender as well as vouching for it.
  EXPECT_EQ(elsewhere.result.code, 402);

  // The token of a later version stands for the code of a query.
  const auto query = [&](const std::string& senderId, const std::string& token) {
    // Each query names the tracking number of fire-panel's page, whoever asks, so the answers
    // differ by sender and token alone.
    auto document = wctpDocument("<wctp-ClientQuery senderID=\"" + senderId +
                                 "\" recipientID=\"4155551212\" trackingNumber=\"" +
                                 accepted.result.trackingNumber + "\"/>");
    // This must be exactly what wctpDocument writes. If it were not found, replace would be given
    // npos and throw.
    const std::string version = "wctpVersion=\"1.0\"";
    // Without a token the document stays at 1.0 and carries no proof of its sender but the address
    // it comes from. With one, the whole version attribute is swapped for a later version and the
    // token, which is escaped because nurse-call's code holds a quote, an ampersand and a
    // less-than sign.
    if (!token.empty())
      document.replace(
          document.find(version), version.size(),
          "wctpVersion=\"wctp-dtd-v1r1\" wctpToken=\"" + EscapeXml(token, "&<\"") + "\"");
    return document;
  };
  // There is no token here, so fire-panel's address list is what lets the query through.
  const auto own = bodyOf(await(postFromThread(relay_->senderPort(), query("fire-panel", ""))));
  EXPECT_NE(own.find("<wctp-ClientQueryResponse>"), std::string::npos) << own;
  EXPECT_EQ(own.find("<wctp-Failure"), std::string::npos) << own;
  // The token is right, so the sender is let in; the 500 is about the page, which belongs to
  // fire-panel.
  const auto other =
      bodyOf(await(postFromThread(relay_->senderPort(), query("nurse-call", NurseCode))));
  EXPECT_NE(other.find("errorCode=\"500\""), std::string::npos)
      << "another sender's page is no page of this one: " << other;
  // This query has two faults, a wrong token and another sender's page. The 402 shows that the
  // token is judged first, so a caller without it learns nothing about the page.
  const auto wrongToken =
      bodyOf(await(postFromThread(relay_->senderPort(), query("nurse-call", "wrong"))));
  EXPECT_NE(wrongToken.find("errorCode=\"402\""), std::string::npos) << wrongToken;
}

/// The SQLite store, but its enqueues fail while full is set: a disk that has filled up.
class FillingStore final : public OutboxStore {
 public:
  explicit FillingStore(const std::string& path) : inner_(path, 5s) {}
  bool full = false;

  void enqueue(OutboxPage page, OutboxTime now, OutboxTime expires,
               Done<OutboxReceipt> done) override {
    // The failure is reported through done before enqueue returns, and the inner store never sees
    // the page.
    if (full) return done(OutboxError::Full, {});
    inner_.enqueue(std::move(page), now, expires, std::move(done));
  }
  // This call and the ones after it go straight to the inner store whether full is set or not:
  // what is already stored can still be claimed, settled and found.
  void claim(OutboxClaim claim, Done<std::vector<OutboxEntry>> done) override {
    inner_.claim(std::move(claim), std::move(done));
  }
  void settle(std::vector<OutboxSettlement> settlements, OutboxTime now,
              Done<std::vector<std::error_code>> done) override {
    inner_.settle(std::move(settlements), now, std::move(done));
  }
  void release(std::string owner, Done<std::int64_t> done) override {
    inner_.release(std::move(owner), std::move(done));
  }
  void owners(Done<std::vector<std::string>> done) override { inner_.owners(std::move(done)); }
  void notice(std::string key, OutboxNotice notice, Done<std::int64_t> done) override {
    inner_.notice(std::move(key), std::move(notice), std::move(done));
  }
  void find(OutboxKey key, Done<OutboxEntry> done) override {
    inner_.find(std::move(key), std::move(done));
  }
  void list(OutboxFilter filter, Done<std::vector<OutboxEntry>> done) override {
    inner_.list(filter, std::move(done));
  }
  void stats(OutboxTime now, Done<OutboxStats> done) override {
    inner_.stats(now, std::move(done));
  }
  void retry(OutboxKey key, OutboxTime now, OutboxTime expires, Done<OutboxEntry> done) override {
    inner_.retry(std::move(key), now, expires, std::move(done));
  }
  void cancel(OutboxKey key, OutboxTime now, Done<OutboxEntry> done) override {
    inner_.cancel(std::move(key), now, std::move(done));
  }
  void purge(OutboxTime before, Done<std::int64_t> done) override {
    inner_.purge(before, std::move(done));
  }
  void schema(Done<OutboxSchema> done) override { inner_.schema(std::move(done)); }

 private:
  outbox::SqliteStore inner_;
};

TEST_F(RelayTest, APageIsAcceptedOnlyOnceItIsStoredAndAPageThatIsNotGetsAFailure) {
  // The test keeps its own pointer to the store the relay uses, so that it can switch full on and
  // off while the relay runs.
  auto store = std::make_shared<FillingStore>((scratch_ / "filling.db").string());
  auto options = baseOptions();
  options.senders[1].allow = {"127.0.0.1/32"};  // fire-panel may post transient pages
  // startRelay would let the relay make its store from the options, so the relay is built here by
  // hand with the store passed in. The log handler must then be set here too, before start,
  // because logged() reads what it collects.
  relay_ = std::make_unique<Relay>(io_, store, options);
  relay_->onLog([this](const RelayLogLine& line) { log_.push_back(line); });
  relay_->start();
  auto& nurse = sender("nurse-call", NurseCode);

  store->full = true;
  auto page = Page::text("4155551212", "lost?");
  page.messageId = "full-1";
  const auto refused = send(nurse, page);
  EXPECT_EQ(refused.error, ClientError::Refused);
  EXPECT_EQ(refused.result.code, 604);
  auto transient = Page::text("4155551212", "lost too?");
  transient.transient = true;
  // Transient pages are accepted with another kind of answer, one that carries a tracking number,
  // so they are tried separately. fire-panel is used because its address stands for the code.
  const auto refusedTransient = send(sender("fire-panel", FireCode), transient);
  EXPECT_EQ(refusedTransient.error, ClientError::Refused) << "no tracking number for nothing";
  settle(io_, 200ms);
  EXPECT_EQ(alpha_.requestCount(), 0u);
  // Two posts, two lines: neither client posted again by itself after its failure.
  ASSERT_EQ(logged("PageNotStored").size(), 2u);

  store->full = false;  // the sender sends it again, as its failure said
  // The page keeps its identifier "full-1". The failed attempt must not have left that identifier
  // taken, and the page must now reach the carrier.
  const auto accepted = send(nurse, page);
  EXPECT_FALSE(accepted.error) << accepted.result.text;
  ASSERT_TRUE(arrives(alpha_, 1));
}

// A page is known by its sender and its identifier together, and its content is compared when both
// come again. Four posts use "42": nurse-call's page, the same again, fire-panel's page, and
// nurse-call's changed one. They come to stored, answered as stored, stored and refused, which
// leaves two pages for alpha.
TEST_F(RelayTest, APagePostedTwiceIsTheStoredOneAndAnIdentifierTakenByOtherContentIsRefused) {
  startRelay();
  auto& nurse = sender("nurse-call", NurseCode);
  auto& fire = sender("fire-panel", FireCode);
  auto page = Page::text("4155551212", "Room 12");
  page.messageId = "42";
  EXPECT_FALSE(send(nurse, page).error);
  EXPECT_FALSE(send(nurse, page).error) << "a sender's retry is answered as the first post";
  // Another sender may use the same identifier for its own page.
  auto other = Page::text("4155551212", "Fire, hall B");
  other.messageId = "42";
  EXPECT_FALSE(send(fire, other).error);
  // But a sender cannot reuse one for other content.
  auto changed = page;
  // The copy keeps the identifier and differs in its text alone. std::get would throw if the
  // content were not text, but Page::text makes it so.
  std::get<TextContent>(changed.content).text = "Room 13";
  const auto conflict = send(nurse, changed);
  EXPECT_EQ(conflict.error, ClientError::Refused);
  EXPECT_EQ(conflict.result.code, 302);

  ASSERT_TRUE(arrives(alpha_, 2));
  settle(io_, 300ms);
  ASSERT_EQ(alpha_.requestCount(), 2u) << "each page once";
  // Nothing is assumed about which page came first; the two identifiers just have to differ,
  // although both senders wrote "42".
  const auto first = attributeIn(alpha_.requests()[0].body, "messageID");
  const auto second = attributeIn(alpha_.requests()[1].body, "messageID");
  EXPECT_NE(first, second) << "the relay's identifiers keep the senders apart";
  EXPECT_EQ(first.size(), 26u);
  EXPECT_EQ(attributeIn(alpha_.requests()[0].body, "senderID"), "hospital")
      << "the carrier sees the relay's own sender";
}

TEST_F(RelayTest, ARecipientWithoutARouteIsRefusedAsAnInvalidRecipient) {
  startRelay();
  // "999" begins with none of the prefixes 1, 2 and 4 and does not end in "-pager", so no route of
  // baseOptions fits it.
  const auto sent = send(sender("nurse-call", NurseCode), Page::text("999", "nowhere"));
  EXPECT_EQ(sent.error, ClientError::Refused);
  EXPECT_EQ(sent.result.code, 403);
  ASSERT_EQ(logged("PageRefused").size(), 1u);
  EXPECT_EQ(field(logged("PageRefused")[0], "Why"), "no route");
}

TEST_F(RelayTest, ACarriersNoticesAndRepliesGoBackToTheSenderOnceEach) {
  startRelay();
  auto page = Page::text("4155551212", "Room 12", PageFlags::NotifyWhenDelivered);
  page.messageId = "nc-17";
  ASSERT_FALSE(send(sender("nurse-call", NurseCode), page).error);
  ASSERT_TRUE(arrives(alpha_, 1));
  // The carrier knows the page by the relay's identifier, so its notices must name this one; the
  // relay finds the sender's "nc-17" from it.
  const auto relayId = attributeIn(alpha_.requests()[0].body, "messageID");
  // Alpha holds the page before the relay has recorded alpha's answer. Waiting for the store fixes
  // the order, so that the notice meets a page already accepted.
  ASSERT_TRUE(settlesAt(PageState::Accepted, 1));

  const auto port = relay_->noticePort();
  const auto notice = noticeDocument(relayId, "DELIVERED");
  // Both posts get 200, as the carrier has nothing more to do either way. That the second is
  // dropped shows in the count of forwarded documents further down.
  for (int n = 0; n < 2; ++n) {  // the carrier sends it twice
    const auto answer = bodyOf(await(postFromThread(port, notice)));
    EXPECT_NE(answer.find("successCode=\"200\""), std::string::npos) << answer;
  }
  const auto reply = wctpDocument(
      "<wctp-MessageReply><wctp-ResponseHeader responseToMessageID=\"" + relayId +
      "\"><wctp-Originator senderID=\"4155551212\"/><wctp-MessageControl messageID=\"r1\"/>"
      "<wctp-Recipient recipientID=\"relay\"/></wctp-ResponseHeader><wctp-Payload>"
      "<wctp-Alphanumeric>On my way &amp; soon</wctp-Alphanumeric></wctp-Payload>"
      "</wctp-MessageReply>");
  EXPECT_NE(bodyOf(await(postFromThread(port, reply))).find("successCode=\"200\""),
            std::string::npos);
  // No page has the identifier "nothing". The notice is still confirmed, and the log line is the
  // trace it leaves.
  const auto unknown = bodyOf(await(postFromThread(port, noticeDocument("nothing", "READ"))));
  EXPECT_NE(unknown.find("successCode=\"200\""), std::string::npos) << "taken, and logged";
  EXPECT_EQ(logged("NoticeUnmatched").size(), 1u);

  // Four documents came from the carrier: the same notice twice, a reply and an unmatched notice.
  // Two may go on, the notice and the reply.
  ASSERT_TRUE(arrives(nurseInbox_, 2));
  settle(io_, 300ms);
  const auto forwarded = nurseInbox_.requests();
  ASSERT_EQ(forwarded.size(), 2u) << "the notice once, and the reply";
  std::string statuses, replies;
  // The two may arrive in either order, so they are sorted by kind and not by place.
  for (const auto& request : forwarded) {
    EXPECT_EQ(attributeIn(request.body, "responseToMessageID"), "nc-17")
        << "the sender's own identifier";
    EXPECT_EQ(attributeIn(request.body, "recipientID"), "nurse-call");
    if (request.body.find("<wctp-StatusInfo>") != std::string::npos) statuses += request.body;
    if (request.body.find("<wctp-MessageReply>") != std::string::npos) replies += request.body;
  }
  EXPECT_NE(statuses.find("type=\"DELIVERED\""), std::string::npos);
  // The ampersand must leave escaped exactly once: neither bare nor as "&amp;amp;".
  EXPECT_NE(replies.find("On my way &amp; soon"), std::string::npos);
  EXPECT_EQ(fireInbox_.requestCount(), 0u);
  // The reply came after the notice and leaves the page's state as the notice set it.
  EXPECT_EQ(find(relayId).state, PageState::Delivered);
}

TEST_F(RelayTest, APageRefusedOrNotTakenInTimeGoesToTheNextCarrierAndAfterTheLastFails) {
  auto options = baseOptions();
  options.carriers[0].failoverAfter = 1s;  // alpha hands its pages on after a second
  // alpha is down; bravo refuses pagers, and is the only carrier of their route.
  options.carriers[0].client.url = "127.0.0.1:" + std::to_string(closedPort()) + "/wctp";
  // Bravo decides by recipient, since it serves both pages: "ward3-pager" is refused with 403,
  // while "1001" is confirmed.
  bravo_.respondWith([](const LoopbackRequest& request) {
    return LoopbackResponse::withBody(attributeIn(request.body, "recipientID").find("pager") !=
                                              std::string::npos
                                          ? refusalOf(403, "Unknown pager")
                                          : confirmationOf());
  });
  startRelay(options);
  auto& nurse = sender("nurse-call", NurseCode);
  // "1001" matches prefix 1, whose carriers are alpha and then bravo, so there is somewhere to go
  // on to. "ward3-pager" matches the pattern that leads to bravo alone.
  auto toAlpha = Page::text("1001", "to alpha, which is down");
  toAlpha.messageId = "fo-1";
  auto toBravo = Page::text("ward3-pager", "to bravo, which refuses it");
  toBravo.messageId = "fo-2";
  ASSERT_FALSE(send(nurse, toAlpha).error);
  ASSERT_FALSE(send(nurse, toBravo).error);

  // fo-1 waits a second at alpha, then bravo takes its copy.
  const auto first = relay::relayMessageId("nurse-call", "fo-1");
  ASSERT_TRUE(runUntil(
      io_, [&] { return logged("PageFailedOver").size() >= 1; }, 20s));
  // The page handed on is stored under an identifier derived from the first one, which is where
  // the test looks for it. Each look asks the store afresh, and find runs the io_context itself
  // while it waits.
  ASSERT_TRUE(runUntil(
      io_, [&] { return find(relay::successorId(first, 2)).state == PageState::Accepted; }, 20s));
  // fo-2 is refused by the last carrier of its route: its sender hears of the failure.
  ASSERT_TRUE(arrives(nurseInbox_, 1, 30s));
  // This is the first document nurse-call receives, so the move of fo-1 to bravo was not reported
  // to it as a failure.
  const auto failure = nurseInbox_.requests()[0].body;
  EXPECT_EQ(attributeIn(failure, "responseToMessageID"), "fo-2");
  EXPECT_NE(failure.find("<wctp-Failure"), std::string::npos) << failure;
  const auto failed = logged("PageFailed");
  // One failure for two pages: a page that another carrier takes is logged as failed over, not as
  // failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "MsgID"), "fo-2");
}

// The recipient begins with 4, so its route names alpha alone. The sender's lookup is passed on
// there and the carrier's answer comes back with its values.
TEST_F(RelayTest, ALookupIsAskedOfTheRecipientsCarrier) {
  alpha_.respondWith(lookupAnswer(
      "<wctp-LookupData maxMessageLength=\"240\" mcrSupported=\"true\" canRespond=\"false\"/>"));
  startRelay();
  std::optional<std::pair<std::error_code, LookupResult>> answer;
  sender("nurse-call", NurseCode)
      .async_lookup("4155551212", [&](std::error_code error, LookupResult result) {
        answer.emplace(error, std::move(result));
      });
  ASSERT_TRUE(runUntil(io_, [&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->first) << answer->second.text;
  EXPECT_EQ(answer->second.maxMessageLength, 240);
  EXPECT_TRUE(answer->second.mcrSupported);
  // The one request alpha has had is the lookup itself; no page was sent.
  ASSERT_EQ(alpha_.requestCount(), 1u);
  EXPECT_NE(alpha_.requests()[0].body.find("<wctp-LookupSubscriber>"), std::string::npos);
}

}  // namespace
}  // namespace wctp::testing

namespace wctp::testing {
namespace {

TEST_F(RelayTest, APolledNoticeIsAcknowledgedOnlyOnceItIsPassedOn) {
  // The identifier is worked out from the sender and its message identifier, because the gateway's
  // answer has to name the page before the test has seen it arrive.
  const auto relayId = relay::relayMessageId("nurse-call", "poll-1");
  // Guards polls and pollsAnswered, which the gateway's responder changes and the test reads while
  // it waits.
  std::mutex mutex;
  int pollsAnswered = 0;
  std::vector<std::string> polls;
  alpha_.respondWith([&](const LoopbackRequest& request) {
    // The page itself also comes to this gateway. It is confirmed here and does not count as a
    // poll.
    if (request.body.find("<wctp-PollForMessages") == std::string::npos)
      return LoopbackResponse::withBody(confirmationOf());
    const std::lock_guard lock(mutex);
    polls.push_back(request.body);
    // The count is compared before it is raised, so the first poll alone sees 0 and gets the
    // notice; later ones are told that there are no messages.
    if (pollsAnswered++ > 0)
      return LoopbackResponse::withBody(wctpDocument(
          "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-NoMessages/></wctp-PollResponse>"));
    const auto notice = noticeDocument(relayId, "DELIVERED");
    const auto begin = notice.find("<wctp-StatusInfo>");
    // 18 is the length of the closing tag "</wctp-StatusInfo>", so the cut takes in the whole
    // element. It has to be lifted out of its document to be placed inside a wctp-Message.
    const auto end = notice.find("</wctp-StatusInfo>") + 18;
    return LoopbackResponse::withBody(wctpDocument(
        "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-Message sequenceNo=\"17\">" +
        notice.substr(begin, end - begin) + "</wctp-Message></wctp-PollResponse>"));
  });
  auto options = baseOptions();
  options.carriers[0].polling = PollingOptions{"house", "poll & secret", 1s};
  startRelay(options);
  auto page = Page::text("4155551212", "polled", PageFlags::NotifyWhenDelivered);
  page.messageId = "poll-1";
  ASSERT_FALSE(send(sender("nurse-call", NurseCode), page).error);

  ASSERT_TRUE(arrives(nurseInbox_, 1));
  EXPECT_EQ(attributeIn(nurseInbox_.requests()[0].body, "responseToMessageID"), "poll-1");
  // The first poll fetches the notice and the second is the earliest that can acknowledge it. The
  // third is there to show an acknowledgement that is sent again.
  ASSERT_TRUE(runUntil(
      io_,
      [&] {
        const std::lock_guard lock(mutex);
        return polls.size() >= 3;
      },
      20s));
  const std::lock_guard lock(mutex);
  EXPECT_NE(polls[0].find("securityCode=\"poll &amp; secret\""), std::string::npos) << polls[0];
  // The acknowledgement of message 17 goes with a later poll, once the notice is on disk.
  const auto acknowledged = std::count_if(polls.begin(), polls.end(), [](const std::string& poll) {
    return poll.find("<wctp-MessageReceived") != std::string::npos &&
           poll.find("\"17\"") != std::string::npos;
  });
  // Exactly one: none would leave the message with the carrier unacknowledged, and two would mean
  // that the relay did not remember having sent it.
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(polls[0].find("<wctp-MessageReceived"), std::string::npos);
}

TEST_F(RelayTest, ASendersQueryOfATransientPageIsAnsweredFromTheOutbox) {
  auto options = baseOptions();
  // A transient page carries no code, so without this address nurse-call's page would be refused
  // with 402.
  options.senders[0].allow = {"127.0.0.1/32"};
  options.carriers[0].queryInterval = 1s;
  alpha_.respondWith([](const LoopbackRequest& request) {
    // Alpha gets two kinds of document here, the page and the relay's own queries about it. It
    // reports delivery only in answer to a query and never posts a notice.
    if (request.body.find("<wctp-ClientQuery") != std::string::npos)
      return LoopbackResponse::withBody(wctpDocument(
          "<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientStatusInfo>"
          "<wctp-ClientResponseHeader><wctp-Originator senderID=\"4155551212\"/><wctp-Recipient "
          "recipientID=\"hospital\"/></wctp-ClientResponseHeader><wctp-Notification "
          "type=\"DELIVERED\"/></wctp-ClientStatusInfo></wctp-ClientMessage>"
          "</wctp-ClientQueryResponse>"));
    return LoopbackResponse::withBody(wctpDocument(
        "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
        "trackingNumber=\"ALPHA-7\"/></wctp-SubmitClientResponse>"));
  });
  startRelay(options);
  auto& nurse = sender("nurse-call", NurseCode);
  auto transient = Page::text("4155551212", "transient");
  transient.transient = true;
  const auto sent = send(nurse, transient);
  ASSERT_FALSE(sent.error) << sent.result.text;
  const auto tracking = sent.result.trackingNumber;

  const auto query = [&] {
    // The answer is shared with the handler, which may still run after this lambda has given up
    // waiting and returned.
    const auto answer = std::make_shared<std::optional<QueryResult>>();
    nurse.async_query("4155551212", tracking, [answer](std::error_code, QueryResult result) {
      *answer = std::move(result);
    });
    EXPECT_TRUE(runUntil(io_, [&] { return answer->has_value(); }));
    return answer->value_or(QueryResult{});
  };
  EXPECT_EQ(query().text, "") << "nothing known yet";
  // The relay's tracking number is also the key of the page in the outbox, so find can use it
  // directly.
  ASSERT_TRUE(runUntil(
      io_, [&] { return find(tracking).state == PageState::Delivered; }, 20s));
  EXPECT_EQ(query().text, "StatusInfo:DELIVERED\r");
  // The entry holds both numbers: it is found by the one the sender was given, and it keeps the
  // one needed to ask alpha.
  EXPECT_EQ(find(tracking).trackingNumber, "ALPHA-7") << "the carrier's own number is kept";
}

TEST_F(RelayTest, ANewConfigurationTakesEffectWithoutLosingAPage) {
  startRelay();
  auto& nurse = sender("nurse-call", NurseCode);
  auto first = Page::text("4155551212", "before");
  first.messageId = "re-1";
  ASSERT_FALSE(send(nurse, first).error);
  ASSERT_TRUE(arrives(alpha_, 1));

  auto next = baseOptions();
  // nurse-call is the first sender in baseOptions, so erasing the first element removes it and
  // leaves fire-panel.
  next.senders.erase(next.senders.begin());  // nurse-call is gone
  next.routes = {{RelayRoute::Match::Prefix, "", {"bravo"}}};
  relay_->reconfigure(next);
  // The new options are in force once this event is logged. A post made before it could still be
  // judged by the old senders and routes.
  ASSERT_TRUE(runUntil(io_, [&] { return !logged("RelayReconfigured").empty(); }));
  auto second = Page::text("4155551212", "after");
  second.messageId = "re-2";
  EXPECT_EQ(send(sender("nurse-call", NurseCode), second).result.code, 401);
  // The same page and identifier that were just refused to nurse-call are accepted from
  // fire-panel, and they take the new route to bravo.
  EXPECT_FALSE(send(sender("fire-panel", FireCode), second).error);
  ASSERT_TRUE(arrives(bravo_, 1));
  // The one request is the page from before: the change neither sent it again nor left anything on
  // the old route.
  EXPECT_EQ(alpha_.requestCount(), 1u);
}

}  // namespace
}  // namespace wctp::testing

namespace wctp::testing {
namespace {

// Three versions meet here: the sender writes 1.3, alpha is written to in 1.2, and alpha's notice
// is a 1.0 document. The version queries are made by replacing the 17 characters of
// wctpVersion="1.0"; the place found in an empty document holds for a filled one because the
// attribute stands before the content.
TEST_F(RelayTest, EachSenderIsAnsweredInItsVersionAndEachCarrierWrittenToInItsOwn) {
  auto options = baseOptions();
  options.carriers[0].client.version = "1.2";  // alpha speaks 1.2
  startRelay(options);

  // A version query needs no code: the answer lists every version the relay reads.
  const auto versions = bodyOf(await(postFromThread(
      relay_->senderPort(), wctpDocument("<wctp-VersionQuery inquirer=\"probe\"/>")
                                .replace(wctpDocument("").find("wctpVersion=\"1.0\""), 17,
                                         "wctpVersion=\"wctp-dtd-v1r3\""))));
  EXPECT_NE(versions.find("<wctp-VersionResponse"), std::string::npos) << versions;
  for (const auto* dtd : {"wctpv1-0", "wctp-dtd-v1r1", "wctp-dtd-v1r2", "wctp-dtd-v1r3"})
    EXPECT_NE(versions.find(std::string("dtdName=\"") + dtd), std::string::npos) << dtd;

  // nurse-call writes 1.3, with its code as the token too, and choices with their replies.
  ClientOptions nurse13;
  // The fixture's sender() sets neither version nor token, so this client is built by hand. As a
  // local it is destroyed before the relay, the order the fixture's destructor keeps too.
  nurse13.url = relayUrl();
  nurse13.senderId = "nurse-call";
  nurse13.securityCode = NurseCode;
  nurse13.version = "1.3";
  nurse13.token = NurseCode;
  Client nurse(io_, nurse13);
  auto page = Page::text("4155551212", "Come?", PageFlags::NotifyWhenDelivered);
  // The two lists have the same length, and each choice has its reply at the same place: "Yes"
  // with "Y" and "No" with "N".
  std::get<TextContent>(page.content).choices = {"Yes", "No"};
  page.controls.replyChoices = {"Y", "N"};
  page.messageId = "v13-1";
  const auto sent = send(nurse, page);
  ASSERT_FALSE(sent.error) << sent.result.text;
  ASSERT_TRUE(arrives(alpha_, 1));
  const auto atCarrier = alpha_.requests()[0].body;
  // The page came in as 1.3 and leaves as 1.2, so it is written anew for its carrier and not
  // passed through.
  EXPECT_NE(atCarrier.find("wctpVersion=\"wctp-dtd-v1r2\""), std::string::npos) << atCarrier;
  EXPECT_NE(atCarrier.find("<wctp-ReplyChoice>Y</wctp-ReplyChoice>"), std::string::npos)
      << "the replies reach the carrier through the outbox: " << atCarrier;

  const auto relayId = attributeIn(atCarrier, "messageID");
  ASSERT_TRUE(settlesAt(PageState::Accepted, 1));
  // The notice itself is written in 1.0, so the version checked next can come neither from it nor
  // from alpha's setting.
  await(postFromThread(relay_->noticePort(), noticeDocument(relayId, "DELIVERED")));
  ASSERT_TRUE(arrives(nurseInbox_, 1));
  const auto forwarded = nurseInbox_.requests()[0].body;
  EXPECT_NE(forwarded.find("wctpVersion=\"wctp-dtd-v1r3\""), std::string::npos)
      << "the notice goes back in the version the sender wrote: " << forwarded;
  EXPECT_EQ(attributeIn(forwarded, "responseToMessageID"), "v13-1");

  // A document of a version nobody knows gets the failure a gateway gives for it.
  const auto unknown = bodyOf(await(postFromThread(
      relay_->senderPort(),
      wctpDocument("<wctp-VersionQuery inquirer=\"x\"/>")
          .replace(wctpDocument("").find("wctpVersion=\"1.0\""), 17, "wctpVersion=\"9.9\""))));
  // The same query was answered when it named a known version, so the version alone is the reason
  // for this failure.
  EXPECT_NE(unknown.find("errorCode=\"300\""), std::string::npos) << unknown;
}

}  // namespace
}  // namespace wctp::testing
