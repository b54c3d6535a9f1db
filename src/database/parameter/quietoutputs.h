// Empty sinks for what a parameter interface does not take: errors, measured-data traces and the
// tick. Clients that only act on settings derive from this instead of writing them out again.
#pragma once

#include <cstdint>

#include "database/parameter/error.h"

class CParameterInterface;

template <class Base>
class CQuietOutputs : public Base {
 public:
  using Base::Base;
  void setError(CError, CParameterInterface*, CParameterInterface*) override {}
  void setTraceLevel(int16_t, bool, CParameterInterface*) override {}
  void setTraceOffset(int32_t, bool, CParameterInterface*) override {}
  void setTraceFStrength(int16_t, bool, CParameterInterface*) override {}
  void setTraceAmAmPosAmNeg(int16_t, int16_t, int16_t, bool, CParameterInterface*) override {}
  void setTraceFmFmPosFmNeg(int32_t, int32_t, int32_t, bool, CParameterInterface*) override {}
  void setTracePm(int16_t, bool, CParameterInterface*) override {}
  void setTraceBand(int32_t, bool, CParameterInterface*) override {}
  void setTraceBearing(int16_t, int16_t, int16_t, int16_t, int16_t, bool, CParameterInterface*) override {}
  void traceRowDone(bool, CParameterInterface*) override {}
  void setTraceChannelFreq(int16_t, uint32_t, bool, CParameterInterface*) override {}
  void setTraceLevelChannelFreq(int32_t, int16_t*, int16_t*, int16_t*, uint32_t*, int32_t, int16_t*, int16_t*,
                                int16_t*, uint32_t*, CParameterInterface*) override {}
  void setTraceIFPan(int32_t, int16_t*, uint32_t, CParameterInterface*) override {}
  void flushTraceCache(CParameterInterface*) override {}
  void tick(bool) override {}
};
