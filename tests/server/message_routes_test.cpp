// The server's wiring of phone messages: every kind a phone can send has one place that answers it, either
// the dispatcher itself or exactly one of the server's handlers, and the dispatcher routes it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/message_table.h"
#include "support/server_fixture.h"

namespace {

using MessageRoutesTest = ServerFixture;

TEST_F(MessageRoutesTest, EveryKindHasExactlyOneRoute) {
  Server server(*desktop, localConfig(0));
  for (int i = 0; i < InputEvent::caseCount; ++i) {
    const auto kind = InputEvent::Case(i);
    SCOPED_TRACE(testing::Message() << "case " << i << " (\"" << messageInfo(kind).wireName << "\")");
    std::vector<MessageHandler*> takers;
    for (MessageHandler* h : server.handlers()) {
      if (std::ranges::find(h->kinds(), kind) != h->kinds().end()) takers.push_back(h);
    }
    const bool answeredHere = std::ranges::find(Dispatcher::kAnsweredHere, kind) != std::end(Dispatcher::kAnsweredHere);
    if (answeredHere) {
      EXPECT_TRUE(takers.empty()) << "answered by the dispatcher, yet a handler declares it";
      EXPECT_EQ(server.dispatcher().routeFor(kind), nullptr);
    } else {
      ASSERT_EQ(takers.size(), 1u) << "neither answered by the dispatcher nor declared by exactly one handler";
      EXPECT_EQ(server.dispatcher().routeFor(kind), takers[0]);
    }
  }
}

}  // namespace
