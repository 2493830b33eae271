// Events as values: a text or byte array lent by the raiser reaches the handler without a copy,
// and its owner finds it as it was once the event has been handled.
#include <gtest/gtest.h>

#include <stdexcept>

#include "wctp/Events.h"

namespace wctp {
namespace {

// These tests lend a value with EventLoan, raise an event through an EventAdapter method, and
// check from inside the handler and after the call where the storage went; the last one looks only
// at the loan itself. Comparing data() pointers is what tells a move from a copy. That works
// because Long has 100000 characters and so lives on the heap: a short text may sit inside the
// string object, and its address would then change even on a move.
const Text Long(100000, 'm');

TEST(EventAdapter, LentTextIsMovedIntoTheEventAndBack) {
  Text msg = Long;
  const char* const storage = msg.data();
  bool seen = false;
  EventAdapter adapter([&](const Event& e) {
    const auto& reply = std::get<event::ReplyMsg>(e);
    EXPECT_EQ(reply.Msg.data(), storage);  // the owner's storage itself: nothing was copied
    EXPECT_EQ(reply.Msg, Long);
    EXPECT_EQ(reply.DeviceID, "dev");
    // The expectations above sit inside the lambda, so without this flag the test would pass even
    // if the handler never ran.
    seen = true;
  });
  {
    const detail::EventLoan lent(msg);
    adapter.ReplyMsg("id", "dev", "host", msg);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(msg, Long);
  EXPECT_EQ(msg.data(), storage);
}

TEST(EventAdapter, LentBytesAreMovedIntoTheEventAndBack) {
  ByteArray bytes(50000, 0xAB);
  const auto* const storage = bytes.data();
  EventAdapter adapter(
      [&](const Event& e) { EXPECT_EQ(std::get<event::NewMsgBinary>(e).bData.data(), storage); });
  const detail::EventLoan lent(bytes);
  adapter.NewMsgBinary("dev", "host", bytes);
  EXPECT_EQ(bytes, ByteArray(50000, 0xAB));
}

TEST(EventAdapter, TextsThatAreNotLentAreCopiedAndLeftAlone) {
  const Text msg = Long;
  Text other = "other";
  // A loan is in force here, but on another object: what counts is whether the argument is the
  // lent object itself.
  const detail::EventLoan lent(other);
  EventAdapter adapter([&](const Event& e) {
    EXPECT_NE(std::get<event::SubmitResponse>(e).Msg.data(), msg.data());
    EXPECT_EQ(msg, Long);
  });
  adapter.SubmitResponse(msg, WCTPAccepted);
}

TEST(EventAdapter, TheOwnerGetsItsTextBackWhenTheHandlerThrows) {
  Text msg = Long;
  EventAdapter adapter([](const Event&) { throw std::runtime_error("handler"); });
  const detail::EventLoan lent(msg);
  // The exception reaches the raiser, so the text has to come back while the stack unwinds too.
  EXPECT_THROW(adapter.TransientQueryResponse(msg), std::runtime_error);
  EXPECT_EQ(msg, Long);
}

TEST(EventAdapter, ATextGivenForTwoParametersIsCopiedIntoBoth) {
  Text text = Long;
  EventAdapter adapter([&](const Event& e) {
    const auto& failure = std::get<event::Error>(e);
    EXPECT_EQ(failure.Task, Long);
    EXPECT_EQ(failure.ErrDesc, Long);
  });
  const detail::EventLoan lent(text);
  // Both parameters refer to the one lent object. Moving it into Task would leave nothing for
  // ErrDesc.
  adapter.Error(text, 5, text);
  EXPECT_EQ(text, Long);
}

// A sink that hands one event to two adapters, as a host's own fan-out would.
class TwoAdapters : public EventAdapter {
 public:
  explicit TwoAdapters(EventAdapter& second, Handler first)
      : EventAdapter(std::move(first)), second_(second) {}
  void NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) override {
    // The loan covers both calls, so this one must have put the text back before the next line
    // passes it on.
    EventAdapter::NewMsg(DeviceID, Addressee, Msg);
    second_.NewMsg(DeviceID, Addressee, Msg);
  }

 private:
  EventAdapter& second_;
};

TEST(EventAdapter, EveryReceiverOfALentTextGetsItWhole) {
  Text msg = Long;
  std::vector<Text> received;
  const auto keep = [&](const Event& e) { received.push_back(std::get<event::NewMsg>(e).Msg); };
  EventAdapter second(keep);
  TwoAdapters first(second, keep);
  const detail::EventLoan lent(msg);
  first.NewMsg("dev", "host", msg);
  EXPECT_EQ(received, (std::vector<Text>{Long, Long}));
}

TEST(EventAdapter, ALoanEndsWithItsScopeAndTheOuterOneHolds) {
  Text outer = "outer", inner = "inner";
  const detail::EventLoan lentOuter(outer);
  {
    const detail::EventLoan lentInner(inner);
    // The address is compared, so an equal text elsewhere would not do.
    EXPECT_EQ(detail::lentEventValue(), &inner);
  }
  EXPECT_EQ(detail::lentEventValue(), &outer);
}

}  // namespace
}  // namespace wctp
