// Commands without data: *RST, INITiate, ABORt, the resets, RETurn, routes, the RAM volume
// format and the lock release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebServer/vfs.h"
#include "actionrig.h"

using namespace acttest;
using namespace ctest;

namespace {

class NoData : public ActionTest {
 protected:
  uint32_t Frequency() {
    return Live([](CDataContainer& dc) { return dc.getFrequency(); });
  }
};


TEST_F(NoData, ResetRestoresTheDatabaseFormatsAndTraceLimits) {
  CSession& s = NewSession();
  RunTable(s, {{"FREQ 90 MHZ", "FREQ?\n", "90000000", {}}});
  // As FORMat:SREGister sets it, from the session's input process.
  s.Run([&] { s.m_State.SetRegQuery(SREG_HEX); });
  m_Rx.Clear();
  RunTable(s, {
                  {"", "*RST;FREQ?\n", "98500000", {}},
                  // The register answers follow FORMat:SREGister back to decimal.
                  {"*ESE 5", "*ESE?;:FORM:SREG?\n", "5;ASC", {}},
              });
  EXPECT_EQ(m_Rx.Count(ID_SYSTEM_RESET), 1);
  EXPECT_EQ(s.m_Action.m_TraceLimits, (Lines{"0:50", "1:50", "2:50"}));
  EXPECT_EQ(s.m_State.GetRegQuery(), SREG_ASCII);
}

TEST_F(NoData, ResetAfterARefusedChangeReportsItAndResetsNothing) {
  CSession& s = NewSession();
  RunTable(s, {{"FREQ 90 MHZ", "FREQ 4 GHZ;*RST\n", "", {kTooHigh}}});
  EXPECT_EQ(Frequency(), 90000000u);
  EXPECT_TRUE(s.m_Action.m_TraceLimits.empty());
}

TEST_F(NoData, InitiateAndAbortCommitFirst) {
  CSession& s = NewSession();
  m_Rx.Clear();
  RunTable(s, {{"", "INIT\n", "", {}}});
  EXPECT_EQ(m_Rx.Count(ID_INITIATE), 1);
  RunTable(s, {{"", "FREQ 4 GHZ;:INIT\n", "", {kTooHigh}}});
  EXPECT_EQ(m_Rx.Count(ID_INITIATE), 1);
  RunTable(s, {{"", "INIT:CONM;*TRG\n", "", {}}});
  EXPECT_EQ(m_Rx.Count(ID_INITIATE), 3);
  RunTable(s, {{"", "ABOR\n", "", {}}});
  EXPECT_EQ(m_Rx.Count(kzid::Abort), 1);
  RunTable(s, {{"", "FREQ 4 GHZ;:ABOR\n", "", {kTooHigh}}});
  EXPECT_EQ(m_Rx.Count(kzid::Abort), 1);
}

// A change before the release in the same message is reported when it is refused. The release
// goes as in one set with it: a change refused as it is put (its value) keeps the lock, one the
// container refuses at its checks (a conflict) releases it all the same; taken, it holds and the
// lock is released.
TEST_F(NoData, ARefusedChangeBeforeTheLockReleaseIsToldAndReleasesAsTheCommitOrdersIt) {
  CSession& owner = NewSession(0x0A000001);
  CSession& other = NewSession(0x0A000002);
  const char kLockedOut[] = "-360,\"Communication error;Write protected\"";
  const char kConflict[] = "-221,\"Settings conflict;Not during scan\"";
  RunTable(owner, {{"FREQ 90 MHZ", "SYST:LOCK:REQ?\n", "1", {}}});
  struct Case {
    CSession* from;
    bool scan;  // the receiver refuses every frequency, as during a scan, and nothing else
    const char* message;
    const char* reply;
    std::vector<std::string> errors;
    const char* owner;
    uint32_t frequency;
  };
  const Case cases[] = {
      // Refused for its value as it is put: told, and the owner keeps the lock.
      {&owner, false, "FREQ 4 GHZ;:SYST:LOCK:REL\n", "", {kTooHigh}, "\"10.0.0.1\"", 90000000u},
      {&owner, true, "FREQ 4 GHZ;:SYST:LOCK:REL\n", "", {kTooHigh}, "\"10.0.0.1\"", 90000000u},
      // Refused by the receiver's check: told, and the lock goes all the same.
      {&owner, true, "FREQ 92 MHZ;:SYST:LOCK:REL\n", "", {kConflict}, "\"NONE\"", 90000000u},
      {&owner, true, "SYST:LOCK:REQ?\n", "1", {}, "\"10.0.0.1\"", 90000000u},
      // Refused for the lock another client holds: told; the release was never theirs to make.
      {&other, false, "FREQ 92 MHZ;:SYST:LOCK:REL\n", "", {kLockedOut}, "\"10.0.0.1\"", 90000000u},
      {&other, false, "SYST:LOCK:REL\n", "", {}, "\"10.0.0.1\"", 90000000u},
      // Taken: the change holds and the lock goes.
      {&owner, false, "FREQ 91 MHZ;:SYST:LOCK:REL\n", "", {}, "\"NONE\"", 91000000u},
      // A unit turned away alone as it is read leaves the rest of its message to take effect,
      // the release too, as it leaves INIT to start.
      {&owner, false, "SYST:LOCK:REQ?;:FREQ 5 GHZ;:SYST:LOCK:REL\n", "1",
       {"-222,\"Data out of range;:FREQ 5 GHZ\""}, "\"NONE\"", 91000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    m_Rx.m_fnConsistency = [scan = c.scan](CParameter* pSet) {
      return scan && pSet->getFrequency() != nullptr ? CError(34, 8, 0) : CError();
    };
    RunTable(*c.from, {{"", c.message, c.reply, c.errors}});
    RunTable(other, {{"", "SYST:LOCK:OWN?\n", c.owner, {}}});
    EXPECT_EQ(Frequency(), c.frequency);
  }
  m_Rx.m_fnConsistency = nullptr;
}

TEST_F(NoData, CommandsThatPutOneElement) {
  CSession& s = NewSession();
  m_Rx.Clear();
  RunTable(s, {
                  {"", "SYST:RES\n", "", {}},
                  {"", "CAL:FILT\n", "", {}},
                  {"", "CAL:ROSC:STOR\n", "", {}},
                  {"", "SWE:SUPP;SUPP:SORT\n", "", {}},
                  {"", "CALC:IFP:MARK:MAX;MAX:LEFT\n", "", {}},
                  // The statistics are the receiver's, yet clearing them is allowed.
                  {"", "FM:RDS:GRO:CLE\n", "", {}},
                  {"", "CALC:IFP:CLE\n", "", {}},
                  {"", "TRAC:TCP:DEL:INAC\n", "", {}},
              });
  EXPECT_EQ(m_Rx.Count(kzid::HWReset), 1);
  EXPECT_EQ(m_Rx.Count(kzid::CalFilter), 1);
  EXPECT_EQ(m_Rx.Count(kzid::CalOCXOStore), 1);
  EXPECT_EQ(m_Rx.Count(kzid::IfPanCenterMode), 1);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIfPanCenterMode(); }), 0);
}

TEST_F(NoData, ReturnLeavesTheServiceRoot) {
  CSession& s = NewSession();
  s.m_Parser.SetServiceRoot(true);
  m_Rx.Clear();
  RunTable(s, {{"", "RET\n", "", {}}});
  EXPECT_EQ(m_Rx.Count(kzid::RxState), 1);
}

TEST_F(NoData, RamVolumeInitializeWaitsForABusyVolumeKillFormatsIt) {
  CSession& s = NewSession();
  std::vector<unsigned char> image(VfsLayout::kDataPos + 4096, 0);
  Vfs ram;
  ram.m_pImage = image.data();
  ram.m_nSize = uint32_t(image.size());
  ram.m_nCapacity = 4096;
  ram.format();
  vfsCluster.m_pVfs[1] = &ram;
  ASSERT_GE(ram.add("keep.txt", "abc", 3), 0);
  ASSERT_EQ(ram.name2index("keep.txt"), 0);

  // Another party's transfer marked the volume busy: INITialize refuses and keeps the files;
  // KILL reports the busy volume, formats it all the same and clears the mark.
  Publish([](CParameter& p) { p.setVfsBusy(1); });
  const char kBusy[] = "-250,\"Mass storage error;FILE SYSTEM BUSY, try later\"";
  const char kLockedOut[] = "-360,\"Communication error;Write protected\"";
  RunTable(s, {{"", "MMEM:INIT\n", "", {kBusy}}});
  EXPECT_EQ(ram.name2index("keep.txt"), 0);
  EXPECT_TRUE(ram.isBusy());
  RunTable(s, {{"", "MMEM:KILL\n", "", {kBusy}}});
  EXPECT_LT(ram.name2index("keep.txt"), 0);
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getVfsBusyOwner(); }), -1);

  ASSERT_GE(ram.add("kill.txt", "x", 1), 0);
  RunTable(s, {{"", "MMEM:KILL\n", "", {}}});
  EXPECT_LT(ram.name2index("kill.txt"), 0);
  EXPECT_FALSE(ram.isBusy());
  // KILL goes on whatever kept it from marking the volume, another client's lock as well.
  CSession& l = NewSession(0x0A000002);
  RunTable(l, {{"", "SYST:LOCK:REQ?\n", "1", {}}});
  ASSERT_GE(ram.add("kill.txt", "x", 1), 0);
  RunTable(s, {{"", "MMEM:INIT\n", "", {kLockedOut}}});
  EXPECT_EQ(ram.name2index("kill.txt"), 0);
  RunTable(s, {{"", "MMEM:KILL\n", "", {kLockedOut}}});
  EXPECT_LT(ram.name2index("kill.txt"), 0);
  EXPECT_FALSE(ram.isBusy());
  RunTable(l, {{"", "SYST:LOCK:REL\n", "", {}}});
  ASSERT_GE(ram.add("again.txt", "x", 1), 0);
  RunTable(s, {{"", "MMEM:INIT\n", "", {}}});
  EXPECT_LT(ram.name2index("again.txt"), 0);
  EXPECT_FALSE(ram.isBusy());
  // The busy mark is released for good: a later format works as well.
  RunTable(s, {{"", "MMEM:INIT\n", "", {}}});
  vfsCluster.m_pVfs[1] = nullptr;
}

}  // namespace
