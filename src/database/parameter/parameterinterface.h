// The observer interface of the parameter database. Every party that reads or changes receiver
// settings implements it and is a client of the data container: when an element changes, the
// container calls that element's setter on every client but the one that caused the change.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/parameter/catalogue_types.h"

class CDataContainer;
class CParameter;
class CParameterInterface;
struct CError;

class CParameterInterfaceBase : public CSignalHandler {
 public:
  ~CParameterInterfaceBase() override = default;

  virtual void setDataContainer(CDataContainer* pDataContainer) { m_pDataContainer = pDataContainer; }
  // Error for everybody (to null) or for one client.
  virtual void setError(CError error, CParameterInterface* from, CParameterInterface* to) = 0;
  // Measured values and traces; the container passes them through unchanged.
  virtual void setTraceLevel(int16_t sLevel, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceOffset(int32_t lOffset, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceFStrength(int16_t sStrength, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bFlag,
                                    CParameterInterface* from) = 0;
  virtual void setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bFlag,
                                    CParameterInterface* from) = 0;
  virtual void setTracePm(int16_t sPm, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceBand(int32_t lBand, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceBearing(int16_t s1, int16_t s2, int16_t s3, int16_t s4, int16_t s5, bool bFlag,
                               CParameterInterface* from) = 0;
  virtual void traceRowDone(bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bFlag, CParameterInterface* from) = 0;
  virtual void setTraceLevelChannelFreq(int32_t lCount1, int16_t* pA1, int16_t* pB1, int16_t* pC1, uint32_t* pF1,
                                        int32_t lCount2, int16_t* pA2, int16_t* pB2, int16_t* pC2, uint32_t* pF2,
                                        CParameterInterface* from) = 0;
  virtual void setTraceIFPan(int32_t lCount, int16_t* pValues, uint32_t ulFreq, CParameterInterface* from) = 0;
  virtual void flushTraceCache(CParameterInterface* from) = 0;
  virtual void tick(bool bFlag) = 0;
  // The client's collecting set, or null when it collects nothing. bOriginator: asked as the
  // originator of a change (true) or as a notified client (false).
  virtual CParameter* getRemoteParameter(bool bOriginator) { return nullptr; }
  virtual void transferRemoteParameter() {}

 protected:
  CDataContainer* m_pDataContainer = nullptr;
};

// One setter per element, in catalogue order, in the element's form.
#define KZ_OBSERVER_SETTER_PLAIN(Stem, T) virtual void set##Stem(T value, CParameterInterface* from) = 0;
#define KZ_OBSERVER_SETTER_INDEXED(Stem, T) \
  virtual void set##Stem(T value, int16_t index, CParameterInterface* from) = 0;
#define KZ_OBSERVER_SETTER_ONOFF(Stem, T) virtual void set##Stem(T value, bool on, CParameterInterface* from) = 0;

class CParameterInterface : public CParameterInterfaceBase {
 public:
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_OBSERVER_SETTER_##Form(Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
};

#undef KZ_OBSERVER_SETTER_PLAIN
#undef KZ_OBSERVER_SETTER_INDEXED
#undef KZ_OBSERVER_SETTER_ONOFF
