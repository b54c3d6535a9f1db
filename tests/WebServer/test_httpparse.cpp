// Reading requests in pieces and splitting form uploads, at every split point.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "WebServer/httpparse.h"
#include "WebServer/vfs.h"
#include "support/sim.h"

using R = CHttpRequestReader;

namespace {

R::State FeedInPieces(R& r, const std::string& s, size_t piece) {
  R::State st = R::kNeedMore;
  for (size_t i = 0; i < s.size() && st == R::kNeedMore; i += piece)
    st = r.feed(s.data() + i, std::min(piece, s.size() - i));
  return st;
}

struct Collect : CMultipartReader::Sink {
  std::string name, data;
  int starts = 0, ends = 0;
  bool fileStart(const std::string& n) override {
    name = n;
    ++starts;
    return true;
  }
  bool fileData(const char* d, size_t n) override {
    data.append(d, n);
    return true;
  }
  bool fileEnd() override {
    ++ends;
    return true;
  }
};

}  // namespace

TEST(HttpRequestReader, FindsTheEndOfTheHeaderAtEverySplit) {
  const std::string req =
      "POST /upl.cgi?name=a.txt HTTP/1.0\r\nContent-Type: text/plain\r\ncontent-length:  5\r\n\r\nhello";
  for (size_t piece = 1; piece <= req.size(); ++piece) {
    SCOPED_TRACE(piece);
    R r(8192, 1400);
    ASSERT_EQ(FeedInPieces(r, req, piece), R::kComplete);
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.path(), "/upl.cgi?name=a.txt");
    EXPECT_EQ(r.contentLength(), 5);
    EXPECT_EQ(r.contentType(), "text/plain");
    EXPECT_TRUE(r.hasVersion());
    // The body's start is whatever came with the last piece.
    EXPECT_EQ(std::string("hello").rfind(r.rest(), 0), 0u);
  }
}

TEST(HttpRequestReader, Cases) {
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
    if (c.state == R::kComplete) {
      EXPECT_EQ(r.path(), c.path);
    }
  }
}

TEST(HttpRequestReader, ContentLengthMustBeOneNumber) {
  struct Case {
    const char* fields;
    long long length;
    bool bad;
  } cases[] = {
      {"", -1, false},
      {"Content-Length: 12\r\n", 12, false},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", 12, false},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", -1, true},
      {"Content-Length: -1\r\n", -1, true},
      {"Content-Length: 1e3\r\n", -1, true},
      {"Content-Length: 99999999999999999999\r\n", -1, true},
  };
  for (auto& c : cases) {
    R r(8192, 1400);
    std::string t = std::string("POST / HTTP/1.0\r\n") + c.fields + "\r\n";
    ASSERT_EQ(r.feed(t.data(), t.size()), R::kComplete) << c.fields;
    EXPECT_EQ(r.contentLength(), c.length) << c.fields;
    EXPECT_EQ(r.badContentLength(), c.bad) << c.fields;
  }
}

TEST(MultipartReader, TakesTheFilePartAtEverySplit) {
  std::string file;
  for (int i = 0; i < 700; ++i) file += char(i % 251);   // binary, with CR and LF inside
  file += "\r\n--XY\r\n-";                                 // nearly a boundary, is not one
  const std::string body =
      "preamble\r\n--XYZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a file\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\pic.bmp\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--XYZ--\r\nepilogue";
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(100000)}) {
    SCOPED_TRACE(piece);
    Collect c;
    CMultipartReader m("XYZ", c);
    for (size_t i = 0; i < body.size(); i += piece) m.feed(body.data() + i, std::min(piece, body.size() - i));
    EXPECT_EQ(m.state(), CMultipartReader::kDone);
    EXPECT_EQ(c.name, "pic.bmp");
    EXPECT_EQ(c.data, file);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.ends, 1);
  }
}

TEST(MultipartReader, BoundaryAndFilename) {
  EXPECT_EQ(CMultipartReader::boundaryOf("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(CMultipartReader::boundaryOf("Multipart/Form-Data; charset=x; boundary=\"q r\""), "q r");
  EXPECT_EQ(CMultipartReader::boundaryOf("text/plain"), "");
  EXPECT_EQ(CMultipartReader::boundaryOf("multipart/form-data"), "");
  EXPECT_EQ(CMultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')), "");
  EXPECT_EQ(CMultipartReader::filenameOf("Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\""), "a.txt");
  EXPECT_EQ(CMultipartReader::filenameOf("Content-Disposition: form-data; name=\"f\"; filename=b.txt"), "b.txt");
  EXPECT_EQ(CMultipartReader::filenameOf("Content-Disposition: form-data; name=\"f\"; filename=\"/x/y/c.txt\""), "c.txt");
  EXPECT_EQ(CMultipartReader::filenameOf("Content-Disposition: form-data; name=\"f\"; myfilename=\"d\""), "");
  EXPECT_EQ(CMultipartReader::filenameOf("Content-Disposition: form-data; name=\"f\""), "");
}

TEST(MultipartReader, AFormWithoutAFileOrWithGarbage) {
  Collect c;
  CMultipartReader m("B", c);
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--B--\r\n";
  EXPECT_EQ(m.feed(body.data(), body.size()), CMultipartReader::kDone);
  EXPECT_FALSE(m.sawFile());
  EXPECT_EQ(c.starts, 0);
  Collect d;
  CMultipartReader bad("B", d);
  std::string junk = "--Bjunk and more junk that never ends in a line" + std::string(100, 'j');
  EXPECT_EQ(bad.feed(junk.data(), junk.size()), CMultipartReader::kBad);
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
  std::vector<std::string> order;
  std::atomic<bool> holding{false};
  os::Pid holder = sim::Spawn([&] {
    ram->lock();
    // The picture update: delete, add and append under one lock; each takes it again inside.
    ram->delFile("tv.bmp");
    ram->add("tv.bmp", "head", 4);
    holding = true;
    os::delay(50);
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
