// Reading requests in pieces, at every split point.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "WebServer/httpparse.h"
#include "WebServer/vfs.h"
#include "support/sim.h"

using R = CHttpRequestReader;

namespace {

// Feeding stops at the first state other than kNeedMore, so later pieces are never offered and the
// result is that of the deciding piece. Five bytes in pieces of 2 go in as 2, 2 and 1; an empty
// string returns kNeedMore without a call to feed.
R::State FeedInPieces(R& r, const std::string& s, size_t piece) {
  R::State st = R::kNeedMore;
  for (size_t i = 0; i < s.size() && st == R::kNeedMore; i += piece)
    st = r.feed(s.data() + i, std::min(piece, s.size() - i));
  return st;
}

}  // namespace

TEST(HttpRequestReader, FindsTheEndOfTheHeaderAtEverySplit) {
  const std::string req =
      "POST /dir.cgi?x=1 HTTP/1.0\r\nContent-Type: text/plain\r\ncontent-length:  5\r\n\r\nhello";
  // The last round passes the whole request, body included, in a single call.
  for (size_t piece = 1; piece <= req.size(); ++piece) {
    SCOPED_TRACE(piece);
    R r(8192, 1400);
    ASSERT_EQ(FeedInPieces(r, req, piece), R::kComplete);
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.path(), "/dir.cgi?x=1");
    EXPECT_TRUE(r.hasVersion());
  }
}

TEST(HttpRequestReader, Cases) {
  // A request line without a version is complete at its own line end, while one with a version
  // needs the blank line too. The 5000-character path has no line end at all and must still be
  // refused.
  struct Case {
    std::string text;
    R::State state;
    std::string path;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", R::kComplete, "/"},
      {"GET /a b HTTP/1.0\r\n\r\n", R::kComplete, "/a"},
      {"\r\nGET /x HTTP/1.0\n\n", R::kComplete, "/x"},
      {"GET /simple\r\n", R::kComplete, "/simple"},
      {"GET / HTTP/1.0\r\nHost: x\r\n", R::kNeedMore, ""},
      {"GET / HTTP/1.0\r\n", R::kNeedMore, ""},
      {"GE", R::kNeedMore, ""},
      {"G3T / HTTP/1.0\r\n\r\n", R::kBad, ""},
      {" GET / HTTP/1.0\r\n\r\n", R::kBad, ""},
      {"GET http://host/ HTTP/1.0\r\n\r\n", R::kBad, ""},
      {"GET /a\x01 HTTP/1.0\r\n\r\n", R::kBad, ""},
      {"VERYVERYLONGMETHODNAME / HTTP/1.0\r\n\r\n", R::kBad, ""},
      {"\r\n\r\n\r\n", R::kBad, ""},
      {"GET /" + std::string(1500, 'p') + " HTTP/1.0\r\n\r\n", R::kUriTooLong, ""},
      {"GET /" + std::string(5000, 'p'), R::kUriTooLong, ""},
      {"GET / HTTP/1.0\r\nA: " + std::string(9000, 'h'), R::kTooLarge, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    R r(8192, 1400);
    EXPECT_EQ(r.feed(c.text.data(), c.text.size()), c.state);
    // The empty paths in the other rows are placeholders and are not compared.
    if (c.state == R::kComplete) {
      EXPECT_EQ(r.path(), c.path);
    }
  }
}

TEST(HtmlEscape, ReplacesWhatMeansSomething) {
  std::string s = "a<b>&\"'c";
  EXPECT_EQ(HtmlEscape(s.data(), s.size()), "a&lt;b&gt;&amp;&quot;&#39;c");
}

// ---- the volume lock among processes ---------------------------------------------------------------

class VfsLockTest : public sim::Sim {};

TEST_F(VfsLockTest, AWriterWaitsForTheHolderAndTheHolderMayNest) {
  vfsCluster.expRamThere(false);
  Vfs* ram = vfsCluster.getVfs(1);
  // A plain vector is enough: the holder pushes before its unlock, the writer only after its add
  // got the lock.
  std::vector<std::string> order;
  std::atomic<bool> holding{false};
  os::Pid holder = sim::Spawn([&] {
    ram->lock();
    // The picture update: delete, add and append under one lock; each takes it again inside.
    ram->delFile("tv.bmp");
    ram->add("tv.bmp", "head", 4);
    // Set with the lock held, so the writer's add starts while the volume is taken; the delay
    // gives it time to run into the lock.
    holding = true;
    os::delay(50);
    // Append works only on the last file, so had "other" slipped in, this would fail and the size
    // stay 4 instead of 8.
    ram->append("tv.bmp", "data", 4);
    order.push_back("holder");
    ram->unlock();
  }, 20, "holder");
  os::Pid writer = sim::Spawn([&] {
    while (!holding) os::delay(1);
    ram->add("other", "x", 1);
    order.push_back("writer");
  }, 10, "writer");
  EXPECT_TRUE(os::join(holder));
  EXPECT_TRUE(os::join(writer));
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "writer"}));
  EXPECT_STREQ(vfsCluster.getFileInfo(1, 0)->getName(), "tv.bmp");
  EXPECT_EQ(vfsCluster.getFileInfo(1, 0)->getSize(), 8u);
  EXPECT_STREQ(vfsCluster.getFileInfo(1, 1)->getName(), "other");
}
