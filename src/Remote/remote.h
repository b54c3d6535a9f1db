// The base of every remote-control client of the data container: the SCPI sessions over TCP and
// RS-232 and the binary-protocol remote. A remote observes every element through the setters,
// collects its own changes in one reusable change set and commits it with sendParameter. The
// factory table makes a remote of a given type.
#pragma once

#include <cstdint>

#include "database/container/containerhooks.h"
#include "database/parameter/error.h"
#include "database/parameter/parameterinterface.h"

class CDataContainer;
class CParameter;
class CScpiIn;

// Every element setter doing nothing, so that a remote overrides only what it acts on.
class CRemoteSetters : public CParameterInterface {
 public:
#include "database/parameter/noopsetters.def"
};

class CRemote : public CRemoteSetters, public CRemoteClient {
 public:
  enum : uint32_t { TYPE_COUNT = 6 };
  using CreateFn = CRemote* (*)();

  CRemote();
  ~CRemote() override;

  // ---- factory ----
  // A new remote of the type with its type set, or null when the table has no entry.
  static CRemote* Create(unsigned long ulType);
  static bool isValidID(unsigned long ulType);
  // Entries for the remotes that other parts of the firmware bring (serial session, binary
  // protocol); set once at start-up before the first client is made.
  static void SetEntry(unsigned long ulType, CreateFn fn);
  static CreateFn m_RemoteList[TYPE_COUNT];
  // The table as the data container asks for it.
  static CRemoteFactory* GetFactory();

  // ---- trace sinks without effect in the base ----
  void setTraceFStrength(int16_t, bool, CParameterInterface*) override {}
  void setTraceBearing(int16_t, int16_t, int16_t, int16_t, int16_t, bool, CParameterInterface*) override {}
  void setTraceLevelChannelFreq(int32_t, int16_t*, int16_t*, int16_t*, uint32_t*, int32_t, int16_t*, int16_t*,
                                int16_t*, uint32_t*, CParameterInterface*) override {}
  void setTraceIFPan(int32_t, int16_t*, uint32_t, CParameterInterface*) override {}

  // ---- elements the base keeps a copy of ----
  void setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) override;
  void setMTraceControl(int16_t value, CParameterInterface* from) override;
  void setITraceControl(int16_t value, CParameterInterface* from) override;
  void setIFPanTraceControl(int16_t value, CParameterInterface* from) override;
  void setTestresult(int16_t value, CParameterInterface* from) override;
  void setInitiate(int16_t value, CParameterInterface* from) override = 0;
  void setSystemReset(int16_t value, CParameterInterface* from) override = 0;

  // ---- the remote's own ----
  // Closes the remote's channel (derived classes) and asks the container to delete it.
  virtual void OnClose();
  // Attaches the remote to the container in its client slot; a3..a8 are the derived class's.
  void init(CDataContainer* pDc, int32_t nSlot, int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7,
            int32_t a8) override;
  // Commits the reusable change set; returns the error of the set or of the commit.
  virtual CError sendParameter();
  // The reusable change set, re-initialised for this remote.
  CParameter* newParameter();
  virtual CScpiIn* getScpiIn() { return nullptr; }
  virtual void enableRemoteParameter(bool bOn) {}
  virtual bool isRemoteParameterEnabled() { return false; }

  CParameter* getParameter() const { return m_pParameter; }
  const SENSFUNC_TYPE& getSensorFunction() const { return m_SensorFunction; }
  int16_t getMTraceControl() const { return m_sMTraceControl; }
  int16_t getITraceControl() const { return m_sITraceControl; }
  int16_t getIFPanTraceControl() const { return m_sIFPanTraceControl; }
  int16_t getFunctionConcurrent() const { return m_sFunctionConcurrent; }
  void setFunctionConcurrent(int16_t s) { m_sFunctionConcurrent = s; }
  void setRemoteHandle(long l) { m_lRemoteHandle = static_cast<int32_t>(l); }
  int32_t getRemoteHandle() const { return m_lRemoteHandle; }
  void setID(long l) { m_nType = static_cast<int32_t>(l); }
  int32_t getID() const { return m_nType; }
  int16_t GetTestresult() const { return m_sTestresult; }
  CDataContainer* getDataContainer() const { return m_pDataContainer; }

 protected:
  CParameter* m_pParameter = nullptr;
  int16_t m_sFunctionConcurrent = 1;
  int16_t m_sMTraceControl = 2;
  int16_t m_sITraceControl = 2;
  int16_t m_sIFPanTraceControl = 2;
  int32_t m_lRemoteHandle = -1;
  int16_t m_sTestresult = -1;
  CError m_LastError;
};
