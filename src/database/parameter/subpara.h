// The accessors of a parameter set, one group per element in catalogue order: set<Accessor>
// puts a value into the set, get<Accessor> reads what the set carries (null when it carries
// nothing), is<Accessor> tells whether the set carries the element.
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"
#include "database/parameter/parameterbase.h"

#define KZ_SUBPARA_PLAIN(Stem, T)       \
  virtual int32_t set##Stem(const T& value); \
  const T* get##Stem() const;           \
  bool is##Stem() const;
#define KZ_SUBPARA_INDEXED(Stem, T)                  \
  virtual int32_t set##Stem(const T& value, int16_t index); \
  const T* get##Stem(int16_t index) const;           \
  bool is##Stem() const;
#define KZ_SUBPARA_ONOFF(Stem, T)                 \
  virtual int32_t set##Stem(const T& value, bool on); \
  const T* get##Stem(bool* on) const;             \
  bool is##Stem() const;

class CSubPara : public CParameterBase {
 public:
  ~CSubPara() override = default;

#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_SUBPARA_##Form(Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
};

#undef KZ_SUBPARA_PLAIN
#undef KZ_SUBPARA_INDEXED
#undef KZ_SUBPARA_ONOFF
