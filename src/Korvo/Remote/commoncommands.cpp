// The common commands 0x020F0001..0x020F0009: identification, version, LAN settings, antenna,
// signal source, crosspoint switch and FPGA test flags. Their outcome travels in reply word 7 and
// they commit (or discard) their own changes: nothing is left in the change set afterwards.
#include <cstdio>

#include "Korvo/Remote/morvaneparser.h"
#include "Remote/remote.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

// The values run on without gaps: cmd - CC_IDENT indexes kOffers and kNeed, so a new command needs
// its place in both tables.
enum : uint32_t {
  CC_IDENT = 0x020F0001, CC_VERSION, CC_LAN, CC_ANTENNA, CC_SOURCE, CC_XP_SET, CC_XP_GET, CC_FPGA, CC_FPGA_LONG
};
// Rows are outputs and columns inputs, counted from 0. Indexes 9 and 10 are the two loops, which
// stand on both sides: an output takes a loop's column, and the loop's row takes the real input.
constexpr unsigned kLoopA = 9, kLoopB = 10, kCells = 11, kOutputs = 9;

bool ColumnUsed(const kzt::XYMatrix11& m, unsigned c) {
  for (unsigned r = 0; r < kCells; ++r)
    if (m.Get(r, c) != 0) return true;
  return false;
}
void ClearRow(kzt::XYMatrix11& m, unsigned r) {
  for (unsigned c = 0; c < kCells; ++c) m.Set(r, c, 0);
}
void ClearColumn(kzt::XYMatrix11& m, unsigned c) {
  for (unsigned r = 0; r < kCells; ++r) m.Set(r, c, 0);
}
// Lowest column with a set cell in row r, or -1.
int FirstInput(const kzt::XYMatrix11& m, unsigned r) {
  for (unsigned c = 0; c < kCells; ++c)
    if (m.Get(r, c) != 0) return static_cast<int>(c);
  return -1;
}

}  // namespace

void CMorvaneParserBase::CommonCommands(KZ_HARGS, typSTANDARDMESSAGEHEADER* pReplyHdr) {
  // 0 means success. It has to be cleared first, because CrosspointSet and CommitCommon test it to
  // see whether a code is already there.
  pReplyHdr->w[kHdGroup] = 0;
  Common(pReq, pHdr, pReply, pReplyHdr);
  // Whatever the command did not commit leaves with it.
  if (m_pParameter != nullptr) {
    m_pParameter->empty();
    m_pParameter->SetError(CError());
  }
}

void CMorvaneParserBase::Common(KZ_HARGS, typSTANDARDMESSAGEHEADER* pReplyHdr) {
  uint32_t& result = pReplyHdr->w[kHdGroup];
  const uint32_t cmd = pHdr->w[kHdObject];
  const uint32_t svc = pHdr->w[kHdService];
  if (cmd < CC_IDENT || cmd > CC_FPGA_LONG) {
    ReserveStdMsg(pReply);
    result = kCcUnknown;
    return;
  }
  // Which commands offer get (bit 0) and set (bit 1).
  static const uint8_t kOffers[9] = {1, 1, 3, 3, 3, 2, 1, 3, 1};
  // The range test above keeps the index within 0 to 8. CC_ANTENNA is index 3 with value 3, get
  // and set; CC_XP_SET is index 5 with value 2, set alone.
  const uint8_t offers = kOffers[cmd - CC_IDENT];
  if (!((svc == 0 && (offers & 1)) || (svc == 2 && (offers & 2)))) {
    ReserveStdMsg(pReply);
    result = kCcWrongService;
    return;
  }
  if (cmd == CC_VERSION && Group(pHdr) != 1) {
    ReserveStdMsg(pReply);
    result = kCcWrongGroup;
    return;
  }
  if (svc == 0) {
    switch (cmd) {
      case CC_IDENT: {
        // Two texts of 80 bytes take words 0 to 19 and 20 to 39; the serial number goes to word
        // 41, the last of the 168 bytes.
        ReserveData(pReply, 168);
        PutText(pReply, 0, 80, "Veltrona");
        PutText(pReply, 20, 80, "KZ720");
        int a = 0, b = 0, c = 0;
        // Fields that do not parse stay 0. A serial number of 12.34/5 becomes 12034005.
        std::sscanf(Dc()->getSerialNumber().c_str(), "%d.%d/%d", &a, &b, &c);
        Put(pReply, 41, static_cast<uint32_t>(a) * 1000000u + static_cast<uint32_t>(b) * 1000u + static_cast<uint32_t>(c));
        break;
      }
      case CC_VERSION: {
        ReserveData(pReply, 88);
        Put(pReply, 0, VersionWord());
        char text[80];
        IdentText(text);
        PutText(pReply, 1, 80, text);
        break;
      }
      case CC_LAN: {
        ReserveData(pReply, 44);
        Put(pReply, 0, 1);
        Put(pReply, 1, 1);
        for (int16_t i = 0; i < 6; ++i) {
          CError e;
          Put(pReply, 2 + i, static_cast<uint32_t>(Dc()->getEthernetAddress(i, &e)) & 0xFF);
        }
        auto octets = [&](int16_t (CSubDaCo::*pGet)(int16_t, CError*)) {
          uint32_t w = 0;
          for (int16_t i = 0; i < 4; ++i) {
            CError e;
            w = w << 8 | (static_cast<uint32_t>((Dc()->*pGet)(i, &e)) & 0xFF);
          }
          return w;
        };
        Put(pReply, 8, octets(&CSubDaCo::getLanAddress));
        Put(pReply, 9, octets(&CSubDaCo::getLanSubnetmask));
        Put(pReply, 10, octets(&CSubDaCo::getLanGateway));
        break;
      }
      case CC_ANTENNA:
        ReserveData(pReply, 4);
        // Widened through int32_t, so a negative number keeps its sign: -1 goes out as 0xFFFFFFFF.
        Put(pReply, 0, static_cast<uint32_t>(static_cast<int32_t>(Dc()->getAntennaNo())));
        break;
      case CC_SOURCE:
        ReserveData(pReply, 4);
        Put(pReply, 0, Dc()->getSignalSourceState());
        break;
      case CC_XP_GET: CrosspointGet(pReply); break;
      case CC_FPGA:
      case CC_FPGA_LONG:
        ReserveData(pReply, cmd == CC_FPGA ? 8 : 24);
        Put(pReply, 0, static_cast<uint32_t>(static_cast<int32_t>(Dc()->getTGen())));
        Put(pReply, 1, static_cast<uint32_t>(static_cast<int32_t>(Dc()->getTVer())));
        break;
      default: break;
    }
    return;
  }
  ReserveStdMsg(pReply);
  // Sets start from a clean change set, so a refusal can only be their own.
  m_pParameter->empty();
  m_pParameter->SetError(CError());
  static const uint32_t kNeed[9] = {0, 0, 4, 1, 1, 1, 0, 2, 0};
  // Checked before any request word is read: LAN needs four words, since its octets reach byte 15.
  if (Words(pReq) < kNeed[cmd - CC_IDENT]) {
    result = kCcRefused;
    return;
  }
  switch (cmd) {
    case CC_LAN:
      if (Word(pReq, 0) != 1) {
        result = kCcRefused;
        return;
      }
      for (int16_t i = 0; i < 4; ++i) {
        Set()->setLanAddress(pReq->data[4 + i], i);
        Set()->setLanSubnetmask(pReq->data[8 + i], i);
        Set()->setLanGateway(pReq->data[12 + i], i);
      }
      break;
    case CC_ANTENNA: Set()->setAntennaNo(static_cast<int16_t>(static_cast<uint16_t>(Word(pReq, 0)))); break;
    case CC_SOURCE: Set()->setSignalSourceState(Word(pReq, 0)); break;
    case CC_FPGA:
      Set()->setTGen(Word(pReq, 0) != 0 ? 1 : 0);
      Set()->setTVer(Word(pReq, 1) != 0 ? 1 : 0);
      break;
    // A refused route list leaves the change set empty and its code in the result, which
    // CommitCommon then keeps.
    case CC_XP_SET: CrosspointSet(pReq, pReplyHdr); break;
    default: break;
  }
  CommitCommon(pReplyHdr);
}

// Turns the change set into an outcome. An error found while setting discards the set as a whole;
// an empty set counts as done without a commit; a code already in the result outranks the ones
// given here.
void CMorvaneParserBase::CommitCommon(typSTANDARDMESSAGEHEADER* pReplyHdr) {
  uint32_t& result = pReplyHdr->w[kHdGroup];
  if (Failed()) {
    if (result == 0) result = kCcRefused;
    m_pParameter->empty();
    m_pParameter->SetError(CError());
    return;
  }
  if (m_pParameter->isEmpty() || m_pRemote == nullptr) return;
  const CError e = m_pRemote->sendParameter();
  if (e.IsError() && result == 0) result = kCcCommitFailed;
}

// Request: word 0 the count n, then n routes {input group, input number, output group, output
// number, loop flag}. Routes are applied to a copy of the live matrix, which is written back whole.
void CMorvaneParserBase::CrosspointSet(const typKOS_MSG_MEM_REF* pReq, typSTANDARDMESSAGEHEADER* pReplyHdr) {
  uint32_t& result = pReplyHdr->w[kHdGroup];
  const uint32_t n = Word(pReq, 0);
  // kNeed has made sure of at least one word, so the subtraction cannot wrap. Dividing, rather
  // than multiplying n by 5, keeps a huge count from overflowing: 11 words allow two routes.
  if (n > (Words(pReq) - 1) / 5) {
    result = kCcRefused;
    return;
  }
  kzt::XYMatrix11 m = Dc()->getCrosspointSwitch();
  for (uint32_t i = 0; i < n && result == 0; ++i) {
    // Group times 8 plus number: group 1, number 1 is 9. The 64-bit sum holds any pair of signed
    // words without overflow.
    auto number = [&](uint32_t k) {
      return int64_t(int32_t(Word(pReq, 1 + 5 * i + k))) * 8 + int64_t(int32_t(Word(pReq, 2 + 5 * i + k)));
    };
    const int64_t in = number(0), out = number(2);
    const bool bLoop = Word(pReq, 5 + 5 * i) != 0;
    // Both numbers are tested before any cell is touched; negative ones included.
    if (in < 0 || in > 9 || out < 0 || out > 9) {
      result = kCcBadRoute;
      break;
    }
    // Wraps to a huge index when the number is 0; the branches below use i1 and o1 only where
    // their number is not 0.
    const unsigned i1 = unsigned(in) - 1, o1 = unsigned(out) - 1;
    if (in == 0 && out == 0) {
      for (unsigned r = 0; r < kCells; ++r) ClearRow(m, r);
    } else if (in == 0) {
      ClearRow(m, o1);
      if (!ColumnUsed(m, kLoopA)) ClearRow(m, kLoopA);
      else if (!ColumnUsed(m, kLoopB)) ClearRow(m, kLoopB);
    } else if (out == 0) {
      // Outputs fed through a loop hold no cell in the input's own column, so the loop's row is
      // asked first; the ClearColumn of i1 would wipe the very cell that tells.
      if (m.Get(kLoopA, i1) != 0) ClearColumn(m, kLoopA);
      else if (m.Get(kLoopB, i1) != 0) ClearColumn(m, kLoopB);
      ClearColumn(m, i1);
    } else if (!bLoop) {
      m.Set(o1, i1, 1);
    } else {
      // A loop is free while no row takes from its column. Input 3 to output 5 through the first
      // loop sets cells (4, 9) and (9, 2).
      unsigned loop = 0;
      if (!ColumnUsed(m, kLoopA)) loop = kLoopA;
      else if (!ColumnUsed(m, kLoopB)) loop = kLoopB;
      else {
        result = kCcLoopsBusy;
        break;
      }
      m.Set(o1, loop, 1);
      m.Set(loop, i1, 1);
    }
  }
  // One bad route drops the whole list, as the copy is written back only on success.
  if (result == 0) Set()->setCrosspointSwitch(m);
}

void CMorvaneParserBase::CrosspointGet(typKOS_MSG_MEM_REF* pReply) {
  const kzt::XYMatrix11 m = Dc()->getCrosspointSwitch();
  uint32_t k = 0;
  for (unsigned r = 0; r < kOutputs; ++r)
    for (unsigned c = 0; c < kCells; ++c) k += m.Get(r, c) != 0;
  // Two leading words and eight words per route; an empty matrix still gets room for one record.
  ReserveData(pReply, k == 0 ? 40 : 8 + 32 * k);
  Put(pReply, 1, k);
  uint32_t at = 2;
  for (unsigned r = 0; r < kOutputs; ++r) {
    int c = FirstInput(m, r);
    bool bLoop = false;
    // Column 9 or 10 is not an input: the real one is found in the loop's own row.
    if (c == int(kLoopA) || c == int(kLoopB)) {
      bLoop = true;
      c = FirstInput(m, unsigned(c));
    }
    if (c < 0) continue;
    const uint32_t in = uint32_t(c) + 1, out = r + 1;
    // Undoes the group form that CrosspointSet reads: 9 splits into 1 and 1, 8 into 1 and 0.
    const uint32_t rec[8] = {in / 8, in % 8, out / 8, out % 8, bLoop ? 1u : 0u, (bLoop || in > 7 || out > 7) ? 1u : 0u,
                             0, 0};
    for (uint32_t w = 0; w < 8; ++w) Put(pReply, at + w, rec[w]);
    at += 8;
  }
}
