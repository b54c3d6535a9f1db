// Units with string data: network addresses, destinations of measured data, file names,
// sensor-function names and the scan stop condition. Every text is checked whole before
// anything of it reaches the data container or the file system.
#include <cstdio>
#include <cstring>

#include "Scpi/action_names.h"
#include "Scpi/remoteactionvn460.h"
#include "MeasuredData/sensfunc.h"
#include "Scpi/scpihelp.h"
#include "WebServer/vfs.h"
#include "database/container/containerhooks.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

enum : int32_t { DD_FILE_SYSTEM_BUSY = 75, E_FILE_NOT_FOUND = 42, E_MEDIA_PROTECTED = 44, E_INVALID_STRING = 26 };

bool IsLast(char terminator) { return terminator != ','; }

bool IsFlagCommand(COMMAND_MODE_TYPE code) {
  return code == 0x70 || code == 0x71 || code == 0x75 || code == 0x76 || code == 0x7d || code == 0x7e;
}

// A strict dotted address (four parts 0..255); the all-ones address counts as invalid here.
bool ReadAddress(const char* text, uint32_t& address) {
  return dotted2address(text, &address) == 0 && address != 0xFFFFFFFFu;
}

// A server address as the network stack reads it (shortened forms too); all ones is invalid.
bool ReadServerAddress(const char* text, uint32_t& address) {
  return ConvertDottedAddress(text, &address) && address != 0xFFFFFFFFu;
}

// The four bytes of a.b.c.d as instances 0 (a) to 3 (d).
void PutAddress(CParameter* set, int32_t (CSubPara::*put)(const int16_t&, int16_t), uint32_t address) {
  for (int16_t i = 0; i < 4; ++i) (set->*put)(int16_t((address >> (24 - 8 * i)) & 0xFF), i);
}

}  // namespace

void CRemoteActionVN460::StringAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                                      uint8_t query, char terminator, CError& error) {
  GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  if (query) {
    error = sendParameter();
    if (error.IsError()) return;
    if (code == 0x87) return FileRead(text, error);
    if (code != 0xbc) {
      error = CError(E_STRING_NOT_ALLOWED, 0, 0);
      return;
    }
    // [SENSe]:DATA? with a function name: that function only, if the session has it on.
    const SENSFUNC_TYPE flag = pSensFunc != nullptr ? pSensFunc->getFuncForString(text) : SENSFUNC_TYPE();
    if (flag.IsEmpty()) {
      error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      return;
    }
    const int n = fillSensData(flag);
    if (n <= 0) error = CError(E_SETTINGS_CONFLICT, 0, 0);
    else if (CScpiOut* out = Out()) out->Message(m_szReply, n);
    return;
  }
  CParameter* set = Pending();
  if (set == nullptr || Dc() == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  uint32_t address = 0;
  switch (code) {
    case 0x19:  // SYSTem:NTS: an address that does not convert is dropped
      if (ReadServerAddress(text, address)) set->setNtpQueryServer(address);
      return;
    case 0xfc:  // DIAGnostic:DEBug: the trace server is a destination like any other
      if (!ReadServerAddress(text, address)) return;
      if (!CDestinationList::DestinationAllowed(address, SessionClientAddress())) error = CError(E_INVALID_STRING, 0, 0);
      else set->setIPTraceServer(address);
      return;
    case 0x27:
    case 0x28:
    case 0x2b:
    case 0x2f:
    case 0x30:
    case 0x32: {
      if (!ReadAddress(text, address)) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
        return;
      }
      int32_t (CSubPara::*put)(const int16_t&, int16_t) = nullptr;
      switch (code) {
        case 0x27: put = &CSubPara::setLanAddressPersistent; break;
        case 0x28: put = &CSubPara::setLanGatewayPersistent; break;
        case 0x2b: put = &CSubPara::setLanSubnetmaskPersistent; break;
        case 0x2f: put = &CSubPara::setLanAddress; break;
        case 0x30: put = &CSubPara::setLanGateway; break;
        default: put = &CSubPara::setLanSubnetmask; break;
      }
      PutAddress(set, put, address);
      return;
    }
    case 0x6d:
    case 0x6e:
    case 0x6f:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x78:
    case 0x7b:
    case 0x7c:
    case 0x7d:
    case 0x7e:
      return TracUdpString(code, item, text, terminator, error);
    case 0x83:
    case 0x84:
      return;
    case 0x87:
      // The name waits in the reply buffer for the block that follows; a name that does not
      // fit leaves none, so the block cannot land in a file of another name.
      m_szReply[0] = '\0';
      error = CheckFileName(text);
      if (!error.IsError()) std::snprintf(m_szReply, sizeof(m_szReply), "%s", text);
      return;
    case 0x88:
      return FileDelete(text, error);
    case 0xb3:
    case 0xb5:
      return FunctionList(code, item, text, terminator, error);
    case 0xc4:
    case 0xc5:
    case 0xca:
    case 0xcb: {
      if (my_stricmp(text, "stop:signal") != 0 && my_stricmp(text, "stop:sign") != 0) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
        return;
      }
      // The stop condition is the switched-on state of the scan's no-signal hold time.
      const bool fscan = code == 0xc4 || code == 0xc5;
      const bool on = code == 0xc4 || code == 0xca;
      bool carriedOn = false;
      const int16_t* carried = fscan ? set->getFScanTNosig(&carriedOn) : set->getMScanTNosig(&carriedOn);
      bool liveOn = false;
      const int16_t value =
          carried != nullptr ? *carried : (fscan ? Dc()->getFScanTNosig(&liveOn) : Dc()->getMScanTNosig(&liveOn));
      if (fscan) set->setFScanTNosig(value, on);
      else set->setMScanTNosig(value, on);
      return;
    }
    default:
      error = CError(E_STRING_NOT_ALLOWED, 0, 0);
      return;
  }
}

// The address item of the TRACe:UDP and TRACe:TCP commands, and the function names of the
// FLAG commands.
void CRemoteActionVN460::TracUdpString(COMMAND_MODE_TYPE code, uint16_t item, const char* text, char terminator,
                                       CError& error) {
  if (item != 1) {
    if (!IsFlagCommand(code)) {
      error = CError(E_INVALID_STRING, 0, 0);
      return;
    }
    const SENSFUNC_TYPE flag = pSensFunc != nullptr ? pSensFunc->getAllFuncForString(text) : SENSFUNC_TYPE();
    if (flag.IsEmpty()) {
      error = CError(E_INVALID_STRING, 0, 0);
      return;
    }
    m_TracUdp.addFlag(flag);
    if (IsLast(terminator)) Pending()->setTracUdp(m_TracUdp);
    return;
  }
  const bool tcp = code >= 0x78;
  const bool del = code == 0x6d || code == 0x72 || code == 0x78;
  const bool dflt = code >= 0x72 && code <= 0x76;
  const bool tags = del || code == 0x6e || code == 0x6f || code == 0x73 || code == 0x74 || code == 0x7b ||
                    code == 0x7c;
  const bool off = code == 0x6f || code == 0x71 || code == 0x74 || code == 0x76 || code == 0x7c || code == 0x7e;
  m_TracUdp = TracUdp();
  m_TracUdp.m_bDelete = del ? 1 : 0;
  m_TracUdp.m_bDefault = dflt ? 1 : 0;
  m_TracUdp.m_bTagRequest = tags ? 1 : 0;
  m_TracUdp.m_bOn = off ? 0 : 1;
  m_TracUdp.m_bTcp = tcp ? 1 : 0;
  if (m_TracUdp.setIpAddr(text) != 0) {
    error = CError(E_INVALID_STRING, 0, 0);
    return;
  }
  // Only the client's own address or a loopback address, unless the receiver was started to
  // allow any.
  if (!del && !CDestinationList::DestinationAllowed(m_TracUdp.m_nAddress, SessionClientAddress())) {
    m_TracUdp = TracUdp();
    error = CError(E_INVALID_STRING, 0, 0);
  }
}

// Marks the file system busy for this session: the container refuses a second mark, which
// keeps two sessions from working on the files at once. The commit's error, if any; without
// one the session holds the mark until ReleaseFileSystem.
CError CRemoteActionVN460::ClaimFileSystem() {
  CParameter* set = Pending();
  if (set == nullptr) return CError(E_EXECUTION, 0, 0);
  set->EnableCheckAccessRights(false);
  set->setVfsBusy(1);
  return sendParameter();
}

void CRemoteActionVN460::FileRead(const char* name, CError& error) {
  error = CheckFileName(name);
  if (error.IsError()) return;
  if (ClaimFileSystem().IsError()) {
    error = CError(E_MASS_STORAGE, DD_FILE_SYSTEM_BUSY, 0);
    return;
  }
  // The mark only tells a read that no transfer is under way: it goes back before the answer
  // goes out, so that a slow line or a client that does not read holds up no other user of the
  // files. The handle reads the file as it is now, to the end, whatever the volume goes through.
  ReleaseFileSystem();
  if (VfsFileHandle* file = vfsCluster.getVfsFileHandle(name)) {
    const int size = file->getSize();
    const int prefix = BinPreFix::addPreFix(m_szReply, size);
    int n = file->read(m_szReply + prefix, kReplySize - prefix);
    if (CScpiOut* out = Out()) out->Message(m_szReply, prefix + (n > 0 ? n : 0));
    while (n > 0) {
      n = file->read(m_szReply, kReplySize);
      if (n > 0) ReplyContd(m_szReply, n);
    }
    delete file;
  } else {
    error = CError(E_FILE_NOT_FOUND, 0, 0);
  }
}

void CRemoteActionVN460::FileDelete(const char* name, CError& error) {
  error = CheckFileName(name);
  if (error.IsError()) return;
  error = ClaimFileSystem();
  if (error.IsError()) return;
  if (vfsCluster.delFile(1, name) != VFS_OK) {
    // The built-in volume refuses every deletion; only a file it holds is "protected".
    Vfs* builtIn = vfsCluster.getVfs(0);
    const bool held = builtIn != nullptr && builtIn->name2index(name) >= 0;
    const int r = vfsCluster.delFile(0, name);
    if (r != VFS_OK) error = CError(r == VFS_READ_ONLY && held ? E_MEDIA_PROTECTED : E_FILE_NOT_FOUND, 0, 0);
  }
  ReleaseFileSystem();
}

// The mark goes back at once, in a set of its own: riding on the next commit it would go down
// with any change of the message the container refuses (a second file command, a refused value,
// another client's lock), and the volume would stay busy for every client.
void CRemoteActionVN460::ReleaseFileSystem() {
  CParameter* pending = Pending();
  CDataContainer* dc = Dc();
  if (pending == nullptr || dc == nullptr) return;
  auto* set = new CParameter;
  set->init(pending->getFrom(), false);
  set->setVfsBusy(0);
  dc->setParam(set, pending->getFrom(), false);
  delete set;
}

void CRemoteActionVN460::FunctionList(COMMAND_MODE_TYPE code, uint16_t item, const char* name, char terminator,
                                      CError& error) {
  const bool on = code == 0xb3;
  if (item == 1) m_SensFunc = SessionSensorFunction();
  const bool concurrent = SessionFunctionConcurrent();
  if (on && !concurrent && item >= 2) {
    error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
    return;
  }
  const SENSFUNC_TYPE flag = pSensFunc != nullptr ? pSensFunc->getFuncForString(name) : SENSFUNC_TYPE();
  if (flag.IsEmpty()) {
    error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
    return;
  }
  CParameter* set = Pending();
  if (on && !concurrent) {
    set->setSensorFunction(flag);
    return;
  }
  if (on) m_SensFunc |= flag;
  else m_SensFunc &= ~flag;
  if (!IsLast(terminator)) return;
  set->setSensorFunction(m_SensFunc);
  error = sendParameter();
}
