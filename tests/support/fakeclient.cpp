// The recording setters of the tests' fake container client (database/parameter/fakes.h).
#include "database/parameter/fakes.h"

CFakeClient::~CFakeClient() = default;

// The two -1 stand for no index and no on/off state. std::any keeps v under its exact type, so a
// std::any_cast must name that same type.
#define KZ_FAKE_PLAIN(Id, Stem, T)                                  \
  void CFakeClient::set##Stem(T v, CParameterInterface* from) { \
    m_Calls.push_back({Id, -1, -1, from, std::any(v)});         \
  }
#define KZ_FAKE_INDEXED(Id, Stem, T)                                            \
  void CFakeClient::set##Stem(T v, int16_t index, CParameterInterface* from) { \
    m_Calls.push_back({Id, index, -1, from, std::any(v)});                      \
  }
// The state is stored as 1 or 0, so off stays distinct from the -1 of setters without one.
#define KZ_FAKE_ONOFF(Id, Stem, T)                                          \
  void CFakeClient::set##Stem(T v, bool on, CParameterInterface* from) { \
    m_Calls.push_back({Id, -1, on ? 1 : 0, from, std::any(v)});          \
  }
// Form, pasted onto KZ_FAKE_, picks the setter's signature: PLAIN, INDEXED or ONOFF.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_FAKE_##Form(Id, Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
#undef KZ_FAKE_PLAIN
#undef KZ_FAKE_INDEXED
#undef KZ_FAKE_ONOFF
