// The folded log of the front-ends, with a short period and a real event loop.
#include <gtest/gtest.h>

#include <QStringList>

#include "api/LogFold.h"
#include "support/EventLoopWait.h"

namespace tessivo::api {
namespace {

using tessivo::testing::run_until;

TEST(LogFold, RepeatsAreToldAsACountOncePerPeriodAndBeforeAnotherLine) {
  QStringList written;
  LogFold fold([&](const QString& line) { written << line; }, 50);
  for (int i = 0; i < 1000; ++i) fold.line("refused: 1000 commands wait already");
  // The first at once, the rest folded until the period is over.
  EXPECT_EQ(written, QStringList{"refused: 1000 commands wait already"});
  ASSERT_TRUE(run_until([&] { return written.size() == 2; }));
  EXPECT_EQ(written[1], "refused: 1000 commands wait already (x 999 in 1 s)");

  // Another line tells the count so far first; a line on its own is not counted.
  written.clear();
  fold.line("a");
  fold.line("a");
  fold.line("a");
  fold.line("b");
  EXPECT_EQ(written, (QStringList{"a", "a (x 2 in 1 s)", "b"}));
  // A period with no repeats writes nothing; the same line after it is logged at once.
  tessivo::testing::run_for(120);
  fold.line("b");
  EXPECT_EQ(written, (QStringList{"a", "a (x 2 in 1 s)", "b", "b"}));

  // What is left is told when the front-end stops.
  fold.line("b");
  fold.flush();
  EXPECT_EQ(written.last(), "b (x 1 in 1 s)");
  fold.line("b");
  EXPECT_EQ(written.last(), "b");
}

}  // namespace
}  // namespace tessivo::api
