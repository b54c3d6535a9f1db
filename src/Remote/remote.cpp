/*
 * Creates remotes by type number and gives them a common way to collect and commit changes. Create
 * looks the type up in m_RemoteList and stamps it on the new object. Once init has bound the
 * remote to its container, newParameter hands out one change set, which sendParameter commits and
 * readies again; OnClose drops the set and asks the container to delete the client.
 */
#include "Remote/remote.h"

#include "Korvo/Remote/korvoremote.h"
#include "Remote/socketscpiremote.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

CRemote::CreateFn CRemote::m_RemoteList[CRemote::TYPE_COUNT] = {
    nullptr, nullptr, &CSocketScpiRemote::CreateRemote, &CKorvoRemote::CreateRemote, nullptr, nullptr,
};

namespace {

// The factory table as the container asks for it.
class CRemoteTableFactory : public CRemoteFactory {
 public:
  CParameterInterface* Create(uint32_t ulKind) override { return CRemote::Create(ulKind); }
  bool isValidID(uint32_t ulKind) override { return CRemote::isValidID(ulKind); }
};

CRemote::CreateFn TableEntry(unsigned long ulType) {
  // The type is unsigned, so a -1 converted to it lies far above the six entries and also gives
  // null.
  if (ulType >= CRemote::TYPE_COUNT) return nullptr;
  CRemote::CreateFn fn = CRemote::m_RemoteList[ulType];
  // An all-ones entry marks a type that is reserved.
  if (reinterpret_cast<uintptr_t>(fn) == ~uintptr_t(0)) return nullptr;
  return fn;
}

}  // namespace

CRemote::CRemote() {
  m_nType = -1;
  m_SensorFunction = SENSFUNC_TYPE(0, 1);
}

CRemote::~CRemote() { delete m_pParameter; }

CRemote* CRemote::Create(unsigned long ulType) {
  CreateFn fn = TableEntry(ulType);
  if (fn == nullptr) return nullptr;
  CRemote* p = fn();
  if (p != nullptr) p->setID(static_cast<long>(ulType));
  return p;
}

bool CRemote::isValidID(unsigned long ulType) { return TableEntry(ulType) != nullptr; }

void CRemote::SetEntry(unsigned long ulType, CreateFn fn) {
  if (ulType < TYPE_COUNT) m_RemoteList[ulType] = fn;
}

CRemoteFactory* CRemote::GetFactory() {
  static CRemoteTableFactory factory;
  return &factory;
}

void CRemote::setSensorFunction(SENSFUNC_TYPE value, CParameterInterface*) { m_SensorFunction = value; }
void CRemote::setMTraceControl(int16_t value, CParameterInterface*) { m_sMTraceControl = value; }
void CRemote::setITraceControl(int16_t value, CParameterInterface*) { m_sITraceControl = value; }
void CRemote::setIFPanTraceControl(int16_t value, CParameterInterface*) { m_sIFPanTraceControl = value; }
void CRemote::setTestresult(int16_t value, CParameterInterface*) { m_sTestresult = value; }

void CRemote::init(CDataContainer* pDc, int32_t nSlot, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  setDataContainer(pDc);
  setRemoteHandle(nSlot);
}

CParameter* CRemote::newParameter() {
  if (m_pParameter == nullptr) {
    m_pParameter = new CParameter;
    m_pParameter->setsetAllParamsMode(SETALLPARAMS_TWO);
  }
  m_pParameter->init(this, true);
  return m_pParameter;
}

CError CRemote::sendParameter() {
  if (m_pParameter == nullptr) return m_LastError;
  // Taken before the empty test, so an error noted while collecting is returned even if the set is
  // empty; that branch then clears it so that it is not reported twice.
  m_LastError = m_pParameter->getError();
  if (m_pParameter->isEmpty()) {
    m_pParameter->SetError(CError());
    return m_LastError;
  }
  m_sTestresult = -1;
  if (m_pDataContainer != nullptr) m_pDataContainer->setParam(m_pParameter, this, false);
  // Only an error replaces the one saved above, and it is read before init readies the set again.
  if (m_pParameter->getError().IsError()) m_LastError = m_pParameter->getError();
  m_pParameter->init(this, true);
  return m_LastError;
}

void CRemote::OnClose() {
  // Clearing the pointer as well keeps the destructor from deleting the set a second time.
  delete m_pParameter;
  m_pParameter = nullptr;
  // Comes last: nothing of this object is touched after the container is told to delete it.
  if (m_pDataContainer != nullptr) m_pDataContainer->deleteClient(m_lRemoteHandle);
}
