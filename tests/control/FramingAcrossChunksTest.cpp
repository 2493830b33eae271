// Framing across chunks: the blank line that ends a header block is looked for only in
// what can complete it, so it must be found wherever the chunks split it.
#include <gmock/gmock.h>

#include "modWCTP/Replies.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;

class FramingAcrossChunksTest : public ControlFixture {
 protected:
  void SetUp() override {
    site.userMode = false;
    control.MaxServers(1);
    ASSERT_EQ(control.WCTPServer(WCTPServerStart, 8080), 1);
    platform.server->connectionRequest(1);
  }
  const std::vector<Text>& sent() { return platform.server->element(1).sent; }
  Text notSupported() const {
    return BuildNotSupportedReply(*platform.clock, *platform.zone) + "\r\n";
  }
};

TEST_F(FramingAcrossChunksTest, ABlankLineSplitAnywhereEndsTheHeaderBlock) {
  const Text request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto blankLine = request.size() - 4;
  // Every way of cutting the request into three chunks around and inside the blank line.
  for (auto first = blankLine - 2; first <= request.size(); ++first) {
    for (auto second = first; second <= request.size(); ++second) {
      SCOPED_TRACE("chunks end at " + std::to_string(first) + " and " + std::to_string(second));
      platform.server->dataArrival(1, request.substr(0, first));
      platform.server->dataArrival(1, request.substr(first, second - first));
      EXPECT_EQ(sent().size(), second == request.size() ? 1u : 0u);
      platform.server->dataArrival(1, request.substr(second));
      EXPECT_THAT(sent(), ElementsAre(notSupported()));
      platform.server->sendComplete(1);
      platform.server->element(1).sent.clear();
      platform.server->connectionRequest(1);
    }
  }
}

TEST_F(FramingAcrossChunksTest, AHeaderDribbledOneCharacterAtATimeIsAnsweredOnceAtItsEnd) {
  const Text header = "GET / HTTP/1.1\r\n" + Text(20000, '\r') + "\n\r\n";
  for (const char c : header.substr(0, header.size() - 1))
    platform.server->dataArrival(1, Text(1, c));
  EXPECT_TRUE(sent().empty());
  platform.server->dataArrival(1, header.substr(header.size() - 1));
  EXPECT_THAT(sent(), ElementsAre(notSupported()));
}

}  // namespace
}  // namespace wctp::testing
