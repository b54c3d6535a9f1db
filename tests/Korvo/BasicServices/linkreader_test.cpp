// The link driver's frame readers without sockets: heads, resynchronisation and datagram checks
// case by case, the fuzz target's seeds and every cut of them, and random streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "../../../fuzz/linkframe_entry.h"
#include "support/corpus.h"

namespace {

std::vector<uint8_t> W(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> v;
  for (uint32_t w : ws)
    for (int b = 3; b >= 0; --b) v.push_back(uint8_t(w >> (8 * b)));
  return v;
}

std::vector<uint8_t> Frame(uint32_t n) {
  std::vector<uint8_t> f = W({kTslSync, n / 4});
  f.resize(n, 0xA5);
  return f;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The results of reading heads (and taking the frames, as the receive task does) until the stream
// ends; the reader looks ahead at most peekMost bytes at a time (0: not at all).
std::vector<uint32_t> Heads(const std::vector<uint8_t>& s, size_t peekMost = SIZE_MAX) {
  kzfuzz::MemoryReader rd(s.data(), s.size());
  rd.m_nPeekMost = peekMost;
  std::vector<uint32_t> out;
  std::vector<uint8_t> rest(kTslMaxFrame);
  for (;;) {
    uint32_t len = 0;
    uint32_t r = TSL_NextHead(rd, len);
    if (r == kTslPeerClosed) return out;
    out.push_back(r == 0 ? len : r | 0x80000000u);
    if (r == 0 && rd.Read(rest.data(), len - 8) != 0) return out;
  }
}

TEST(LinkReader, HeadsAndResynchronisation) {
  const uint32_t kShort = kTslMinFrame | 0x80000000u;
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> heads;
  };
  const std::vector<uint8_t> fbfb = {0xFB, 0xFB, 0x74, 0x65, 0x72, 0, 0, 0, 6};
  const Case cases[] = {
      {"frames back to back", Cat({Frame(24), Frame(65000), Frame(28)}), {24, 65000, 28}},
      {"length word 5 costs its head", Cat({W({kTslSync, 5}), Frame(32)}), {kShort, 32}},
      {"bad sync word: byte-wise search", Cat({W({1, 2}), Frame(40)}), {40}},
      {"FB FB 74 65 72 is missed", Cat({W({1, 2}), fbfb, Frame(28)}), {28}},
      {"too long: searched past", Cat({W({kTslSync, 16251}), Frame(24)}), {24}},
      {"sync with a bad length inside the search", Cat({W({0, 0, kTslSync, 0xFFFFFFFF}), Frame(36)}), {36}},
      {"cut head", {0xFB, 0x74, 0x65}, {}},
  };
  // The search scans what has come a buffer at a time: the same heads however the stream comes.
  for (size_t peekMost : {size_t(SIZE_MAX), size_t(0), size_t(1), size_t(3), size_t(5)})
    for (const Case& c : cases) EXPECT_EQ(Heads(c.stream, peekMost), c.heads) << c.what << ", looking ahead " << peekMost;
}

// More than the search's limit without a head: the search starts over and still finds the frame.
TEST(LinkReader, SearchGoesOnPastItsLimit) {
  std::vector<uint8_t> s = W({0, 0});
  s.resize(8 + kTslResyncLimit + 1000, 0x11);
  std::vector<uint8_t> f = Frame(24);
  s.insert(s.end(), f.begin(), f.end());
  EXPECT_EQ(Heads(s), std::vector<uint32_t>{24});
  for (size_t peekMost : {size_t(0), size_t(4093)}) EXPECT_EQ(Heads(s, peekMost), std::vector<uint32_t>{24}) << peekMost;
}

// A head that starts just before the search's limit (the first 8 bytes are the head that failed,
// the search starts after them) is found, wherever it starts.
TEST(LinkReader, HeadAcrossTheLimit) {
  for (uint32_t before = 0; before <= 8; ++before) {
    std::vector<uint8_t> s(kTslResyncLimit - before, 0x11);
    std::vector<uint8_t> f = Frame(28);
    s.insert(s.end(), f.begin(), f.end());
    for (size_t peekMost : {size_t(SIZE_MAX), size_t(0), size_t(3), size_t(4093)})
      EXPECT_EQ(Heads(s, peekMost), std::vector<uint32_t>{28})
          << "head " << before << " bytes before the limit, looking ahead " << peekMost;
  }
}

// A peer that hides a frame in every 600,000 bytes of junk: every frame is found.
TEST(LinkReader, HeadsAmongJunk) {
  const uint32_t kJunk = 600000, kBlocks = 5;
  std::vector<uint8_t> s;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    s.resize(s.size() + kJunk, uint8_t(0x20 + i));
    std::vector<uint8_t> f = Frame(24);
    s.insert(s.end(), f.begin(), f.end());
  }
  for (size_t peekMost : {size_t(SIZE_MAX), size_t(0), size_t(4093)})
    EXPECT_EQ(Heads(s, peekMost), std::vector<uint32_t>(kBlocks, 24)) << peekMost;
}

// Valid frames back to back, the smallest and the largest: every one is taken whole.
TEST(LinkReader, ValidFramesBackToBack) {
  for (uint32_t size : {kTslMinFrame, 1000u, kTslMaxFrame}) {
    const uint32_t n = 3 * kTslResyncLimit / size + 7;
    std::vector<uint8_t> s;
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> f = Frame(size);
      s.insert(s.end(), f.begin(), f.end());
    }
    EXPECT_EQ(Heads(s), std::vector<uint32_t>(n, size)) << size;
  }
}

// A datagram is taken only when it is one frame of 24..65000 bytes and exactly its length word;
// the size given is the datagram's whole size, which may be past what the buffer holds.
TEST(LinkReader, Datagrams) {
  struct Case {
    uint32_t words, size, result;
  };
  const Case cases[] = {
      {6, 24, 0},
      {10, 40, 0},
      {16250, 65000, 0},
      {10, 44, kTslUdpLength},
      {8, 8, kTslUdpLength},      // the close's wake-up
      {2, 8, kTslUdpLength},      // below a frame: a head alone
      {3, 12, kTslUdpLength},
      {5, 20, kTslUdpLength},
      {6, 23, kTslUdpLength},
      {0x40000006, 24, kTslUdpLength},   // times 4 wraps to 24
      {16250, 65001, kTslUdpLength},
      {16250, 65004, kTslUdpLength},   // cut to the buffer's 65000 bytes by the receive
      {16250, 65507, kTslUdpLength},
      {16251, 65004, kTslUdpLength},
      {16384, 65536, kTslUdpLength},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = W({kTslSync, c.words});
    d.resize(std::min(c.size, kTslMaxFrame));   // what the receive leaves in the buffer
    d.shrink_to_fit();
    EXPECT_EQ(TSL_CheckDatagram(d.data(), c.size), c.result) << c.words << " words, " << c.size << " bytes";
  }
  EXPECT_EQ(TSL_CheckDatagram(W({0, 6, 0, 0, 0, 0}).data(), 24), kTslBadSync);
  const std::vector<uint8_t> two{0xFB, 0x74};
  EXPECT_EQ(TSL_CheckDatagram(two.data(), 2), kTslBadSync);
  EXPECT_EQ(TSL_CheckDatagram(two.data(), 0), kTslBadSync);
}

TEST(LinkReader, EverySeedAndEveryCutOfIt) {
  const auto seeds = kztest::CorpusSeeds("linkframe");
  ASSERT_GE(seeds.size(), 8u);
  for (const auto& p : seeds) {
    const std::string bytes = kztest::ReadFile(p);
    SCOPED_TRACE(p.filename().string());
    for (size_t n = 0; n <= bytes.size(); n += bytes.size() > 4096 ? 97 : 1)
      EXPECT_EQ(kzfuzz::LinkFrameOne(reinterpret_cast<const uint8_t*>(bytes.data()), n), 0);
  }
}

TEST(LinkReader, RandomStreamsAndDatagrams) {
  std::mt19937 rng(61);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> s(1, uint8_t(i & 1));
    while (s.size() < 3000) {
      switch (rng() % 4) {
        case 0: {
          std::vector<uint8_t> f = Frame(24 + 4 * (rng() % 40));
          s.insert(s.end(), f.begin(), f.end());
          break;
        }
        case 1: {
          std::vector<uint8_t> h = W({kTslSync, uint32_t(rng())});
          s.insert(s.end(), h.begin(), h.end());
          break;
        }
        default:
          for (int k = 0; k < 20; ++k) s.push_back(uint8_t(rng() % 3 ? rng() : 0xFB));
      }
    }
    EXPECT_EQ(kzfuzz::LinkFrameOne(s.data(), s.size()), 0);
  }
}

}  // namespace
