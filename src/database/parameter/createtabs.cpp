// The creators of the live descriptors and their table; the change-set slots' are in
// createtabs_transport.cpp (each half alone is a large unit to compile).
#include "database/parameter/createtabs.h"

#include "database/parameter/catalogue_values.h"
#include "database/parameter/selections.h"

using namespace kzcat;

// Every creator builds a new object with the values of its row.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax)  \
  CUBPara* Create##Name() {                                                                           \
    using T = kzt::Type;                                                                              \
    auto* p = new ParaMinMaxDefRes<T, N>(Id, #Name, Access, Sel, RowValue<T>(Min), RowValue<T>(Max), \
                                         RowValue<T>(Def), RowValue<T>(Res), KZ_IS_ONOFF_##Form);     \
    p->setInstNoMin(LMin);                                                                            \
    p->setInstNoMax(LMax);                                                                            \
    return p;                                                                                         \
  }
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT

namespace {
using CParaTab = CreateTabOf<CreateParaFunc>;

constexpr CParaTab MakeParaTab() {
  CParaTab t;
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  t.m_Tab[Id] = &Create##Name;
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
  return t;
}

constexpr CParaTab s_ParaTab = MakeParaTab();
}  // namespace

// Indexed by element id; the ids without element stay null.
const CreateParaFunc (&CreateParaTab)[CreateTabLen] = s_ParaTab.m_Tab;
