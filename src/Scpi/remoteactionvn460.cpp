/*
 * Holds the working state of one session's actions from construction to destruction and checks the
 * numeric suffixes of a command header. The constructor allocates the status buffer and the
 * scanner interface, which the destructor frees. The suffix check edits the caller's array as it
 * goes.
 */
#include "Scpi/remoteactionvn460.h"

#include "database/parameter/scannerinterface.h"

CRemoteActionVN460::CRemoteActionVN460() {
  m_AntennaLower.Add(0);
  m_AntennaUpper.Add(99);
  m_CrossLower.Add(1);
  m_CrossLower.Add(1);
  m_CrossUpper.Add(12);
  m_CrossUpper.Add(12);
  m_MemSet.init();
  m_Time.clear();
  m_Date.clear();
  m_TimeZone.clear();
  m_Format.reset();
  m_TracUdp = TracUdp();
  m_pStatusData = new char[kStatusDataSize];
  m_pStatusWrite = m_pStatusData;
  m_pScanner = new CScannerInterface();
}

CRemoteActionVN460::~CRemoteActionVN460() {
  delete[] m_pStatusData;
  delete[] m_pBlockStage;
  delete m_pScanner;
}

uint16_t CRemoteActionVN460::GetNumSuff(uint16_t* suffixes, COMMAND_MODE_TYPE code, CError& error) {
  error = CError();
  if (code <= 13) return 1;
  // The level whose suffix the command uses; -1 none.
  int level = -1;
  bool routeBound = false;
  switch (code) {
    case 0xe0:
    case 0xe1:
    case 0xe2:
    case 0xe3:
    case 0xe4:
      level = 0;
      routeBound = true;
      break;
    case 0xe9:
      level = 1;
      break;
    case 0xf1:
    case 0xf2:
    case 0xf6:
    case 0xfe:
      level = 3;
      break;
    case 0xf7:
      level = 2;
      break;
    default:
      break;
  }
  int count = 0;
  while (count < kSuffixCopy && suffixes[count] != 0) ++count;
  uint16_t taken = 1;
  if (level >= 0 && level < count) {
    taken = suffixes[level];
    // The used suffix is neutralised so that the loop below judges only the others. Code 0xf1 with
    // 1,1,1,4 takes 4 and passes; with 2,1,1,4 it still returns 4, but with the error set.
    suffixes[level] = 1;
    if (routeBound && taken > 2) {
      error = CError(E_HEADER_SUFFIX, 0, 0);
      return taken;
    }
  }
  for (int i = 0; i < count; ++i)
    if (suffixes[i] != 1) {
      error = CError(E_HEADER_SUFFIX, 0, 0);
      break;
    }
  return taken;
}

// The caller owns the object.
CRemoteAction* CreateScpiAction() { return new CRemoteActionVN460(); }
