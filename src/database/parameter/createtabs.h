// The two creation tables of the catalogue, indexed by element id (null where an id carries no
// element): the creators of the live descriptors and of the change-set slots.
#pragma once

#include "database/para.h"
#include "database/parameter/catalogue.h"
#include "database/parameter/transport.h"

using CreateParaFunc = CUBPara* (*)();
using CreateTransportFunc = CTransport* (*)();

// A creation table built at compile time, indexed by element id.
template <class F>
struct CreateTabOf {
  F m_Tab[CreateTabLen] = {};
};
extern const CreateParaFunc (&CreateParaTab)[CreateTabLen];
extern const CreateTransportFunc (&CreateTransportTab)[CreateTabLen];

// Create<Element>() and CreateTransport<Element>() of every element.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  CUBPara* Create##Name();                                                                           \
  CTransport* CreateTransport##Name();
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
