// Units without data: the entry, the command forms, *RST and the RAM volume format.
#include "Scpi/remoteactionvn460.h"

#include "WebServer/vfs.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

void CRemoteActionVN460::NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) {
  const uint16_t suffix = GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  if (!query) return NoDataCommand(code, suffix, error);
  error = sendParameter();
  if (error.IsError()) return;
  if (NoDataQueryCommon(code, suffix, error) || NoDataQuerySettings(code, suffix, error) ||
      NoDataQueryMeasured(code, suffixes, error))
    return;
  error = CError(code == scpi::kNoCode ? E_MISSING_PARAMETER : E_COMMAND, 0, 0);
}

void CRemoteActionVN460::NoDataCommand(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error) {
  CParameter& set = *Pending();
  // Commits first; false (the error set) when the commit failed.
  auto committed = [&] {
    error = sendParameter();
    return !error.IsError();
  };
  switch (code) {
    case 0x1:
      if (State()) State()->Cls();
      return;
    case 0x6:
      // Operation complete rises and falls again, so the event register latches it.
      if (State()) State()->SetResetStatusBit(REG_ESR, 0x0001, 0x0001, 1);
      return;
    case 0x9:
      return Reset(error);
    case 0xD:
      return;
    case 0x1E:
      set.setHWReset(1);
      return;
    case 0x24: {
      // The release goes as the lock rule, which comes before the commit's checks, takes it in
      // one set with the settings before it in the message: a set that holds an error from its
      // filling (a value out of range) takes no lock element, so the lock stays; one refused at
      // the checks (a conflict during a scan) releases it all the same. The settings go first on
      // their own, so that their refusal is reported; the release itself never is to the client:
      // only the owner releases anything.
      const bool refusedAsFilled = set.getError().IsError();
      error = sendParameter();
      if (refusedAsFilled) return;
      Pending()->setLock(0);
      sendParameter();
      return;
    }
    case 0x36:
      if (State()) State()->StatusPreset();
      return;
    case 0x5E:
      if (committed()) Pending()->setInitiate(0);
      return;
    case 0x5F:
      if (committed()) Pending()->setInitiate(1);
      return;
    case 0x62:
      if (committed()) Pending()->setAbort(0);
      return;
    case 0x79:
      set.setTracTcpDelete(1);
      return;
    case 0x89:
      return FormatRamVolume(false, error);
    case 0x8A:
      return FormatRamVolume(true, error);
    case 0x91:
      set.setCalFilter(1);
      return;
    case 0x94:
      set.resetCalFilterData();
      return;
    case 0x97:
      set.setCalOCXOStore(1);
      return;
    case 0xA2:
      // The statistics are read-only to clients; clearing them is this command's whole purpose.
      set.EnableCheckAccessRights(false);
      set.setRDSStatistics(0, 0);
      set.EnableCheckAccessRights(true);
      return;
    case 0xC2:
      set.setFScanSuppFct(0);
      return;
    case 0xC3:
      set.setFScanSuppFct(1);
      return;
    case 0xE1:
      if (suffix == 1) {
        set.setAntennaNo(0);
      } else {
        DB_XY_MATRIX open;
        set.setCrosspointSwitch(open);
      }
      return;
    case 0x103:
      SessionSwitchStarttab(0);
      set.EnableCheckAccessRights(false);
      set.setStateRxState(0);
      error = sendParameter();
      Pending()->EnableCheckAccessRights(true);
      return;
    case 0x105:
      if (Dc()) set.setIfPanMode(Dc()->getIfPanMode());
      return;
    case 0x107:
      set.setIfPanCenterMode(2);
      return;
    case 0x108:
      set.setIfPanCenterMode(0);
      return;
    case 0x109:
      set.setIfPanCenterMode(1);
      return;
    default:
      error = CError(code == scpi::kNoCode ? E_MISSING_PARAMETER : E_UNDEFINED_HEADER, 0, 0);
      return;
  }
}

void CRemoteActionVN460::Reset(CError& error) {
  error = sendParameter();
  if (error.IsError()) return;
  Pending()->setSystemReset(1);
  error = sendParameter();
  m_Format.reset();
  // The register answers follow the reset like FORMat:SREGister? does.
  if (State()) State()->SetRegQueryReset();
  for (int32_t trace = 0; trace < 3; ++trace) SessionSetTraceLimit(trace, 50);
}

// INITialize waits for a volume another party holds. KILL formats it all the same, reports why
// it could not mark it, and takes the mark away: a client that stops inside its block (a serial
// terminal gone, a connection left open) would hold the volume for everybody for ever. A block
// under way loses nothing by it: it is collected whole and stored at its end, after the format.
void CRemoteActionVN460::FormatRamVolume(bool kill, CError& error) {
  error = ClaimFileSystem();
  const bool marked = !error.IsError();
  if (!marked && !kill) return;
  if (Vfs* ram = vfsCluster.getVfs(1)) ram->format();
  if (marked) ReleaseFileSystem();
  else if (CDataContainer* dc = Dc()) dc->clearVfsBusyDispatched();
}
