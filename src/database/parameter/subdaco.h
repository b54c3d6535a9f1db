// The live-store accessors of the data container, one group per element in catalogue order.
// A setter stores the value and, only when the store reports success, hands it to every other
// client (and into its collecting set), then withdraws the element from the originator's own
// collecting set: a change never echoes back to the client that made it. The getters read the
// live store, from another process through a read request.
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"
#include "database/parameter/datacontainerbase.h"
#include "database/parameter/parameter.h"

#define KZ_SUBDACO_PLAIN(Stem, T)                                  \
  void set##Stem(T value, CParameterInterface* from) override;     \
  T get##Stem();                                                   \
  T get##Stem##Min();                                              \
  T get##Stem##Max();
#define KZ_SUBDACO_INDEXED(Stem, T)                                           \
  void set##Stem(T value, int16_t index, CParameterInterface* from) override; \
  T get##Stem(int16_t index, CError* err);                                    \
  T get##Stem##Min();                                                         \
  T get##Stem##Max();
#define KZ_SUBDACO_ONOFF(Stem, T)                                          \
  void set##Stem(T value, bool on, CParameterInterface* from) override;    \
  T get##Stem(bool* on);                                                   \
  T get##Stem##Min();                                                      \
  T get##Stem##Max();

class CSubDaCo : public CDataContainerBase {
 public:
  ~CSubDaCo() override = default;

#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_SUBDACO_##Form(Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT

 protected:
  // The bodies shared by every setter of one form; the element id is the only constant.
  template <class T>
  void SetPlain(int32_t nId, const T& value, CParameterInterface* pFrom,
                void (CParameterInterface::*pSetter)(T, CParameterInterface*),
                int32_t (CSubPara::*pRecord)(const T&));
  template <class T>
  void SetIndexed(int32_t nId, const T& value, int16_t nIndex, CParameterInterface* pFrom,
                  void (CParameterInterface::*pSetter)(T, int16_t, CParameterInterface*),
                  int32_t (CSubPara::*pRecord)(const T&, int16_t));
  template <class T>
  void SetOnOff(int32_t nId, const T& value, bool bOn, CParameterInterface* pFrom,
                void (CParameterInterface::*pSetter)(T, bool, CParameterInterface*),
                int32_t (CSubPara::*pRecord)(const T&, bool));
};

#undef KZ_SUBDACO_PLAIN
#undef KZ_SUBDACO_INDEXED
#undef KZ_SUBDACO_ONOFF

template <class T>
void CSubDaCo::SetPlain(int32_t nId, const T& value, CParameterInterface* pFrom,
                        void (CParameterInterface::*pSetter)(T, CParameterInterface*),
                        int32_t (CSubPara::*pRecord)(const T&)) {
  if (setGeneric<T>(nId, value, pFrom) != 0) return;
  for (int32_t it = m_Clients.startButNot(pFrom); it != 0;) {
    CParameterInterface* pClient = m_Clients.elementButNot(it, pFrom);
    if (pClient == nullptr) continue;
    (pClient->*pSetter)(value, pFrom);  // each client gets its own copy
    if (CParameter* pSet = pClient->getRemoteParameter(false)) (static_cast<CSubPara*>(pSet)->*pRecord)(value);
  }
  if (pFrom == nullptr) return;
  if (CParameter* pOwn = pFrom->getRemoteParameter(true)) pOwn->Delete(nId);
}

template <class T>
void CSubDaCo::SetIndexed(int32_t nId, const T& value, int16_t nIndex, CParameterInterface* pFrom,
                          void (CParameterInterface::*pSetter)(T, int16_t, CParameterInterface*),
                          int32_t (CSubPara::*pRecord)(const T&, int16_t)) {
  if (setGeneric<T>(nId, value, pFrom, nIndex, true) != 0) return;
  for (int32_t it = m_Clients.startButNot(pFrom); it != 0;) {
    CParameterInterface* pClient = m_Clients.elementButNot(it, pFrom);
    if (pClient == nullptr) continue;
    (pClient->*pSetter)(value, nIndex, pFrom);
    if (CParameter* pSet = pClient->getRemoteParameter(false))
      (static_cast<CSubPara*>(pSet)->*pRecord)(value, nIndex);
  }
  if (pFrom == nullptr) return;
  if (CParameter* pOwn = pFrom->getRemoteParameter(true)) pOwn->Delete(nId, nIndex, -1);
}

template <class T>
void CSubDaCo::SetOnOff(int32_t nId, const T& value, bool bOn, CParameterInterface* pFrom,
                        void (CParameterInterface::*pSetter)(T, bool, CParameterInterface*),
                        int32_t (CSubPara::*pRecord)(const T&, bool)) {
  if (setGeneric<T>(nId, value, pFrom, 0, bOn) != 0) return;
  for (int32_t it = m_Clients.startButNot(pFrom); it != 0;) {
    CParameterInterface* pClient = m_Clients.elementButNot(it, pFrom);
    if (pClient == nullptr) continue;
    (pClient->*pSetter)(value, bOn, pFrom);
    if (CParameter* pSet = pClient->getRemoteParameter(false))
      (static_cast<CSubPara*>(pSet)->*pRecord)(value, bOn);
  }
  if (pFrom == nullptr) return;
  if (CParameter* pOwn = pFrom->getRemoteParameter(true)) pOwn->Delete(nId);
}
