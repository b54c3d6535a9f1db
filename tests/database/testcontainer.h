// The store's container as the tests see it: a signal handler that owns the element table and
// answers read requests, with the container's store and read operations.
#pragma once

#include "database/paratable.h"

class CTestContainer : public CSignalHandler, public CParaTable {
 public:
  long Dispatcher(CSignal* sig) override {
    if (AnswerRead(sig)) return CSignalHandler::Dispatcher(sig);
    return 0;
  }
  void GetFilter(uint32_t* list, uint32_t max) override { CParaTable::GetFilter(list, max); }

  template <class T>
  long getGeneric(long id, T* value, long index, bool* on = nullptr) {
    return CParaTable::getGeneric<T>(*this, id, value, index, on);
  }
  template <class T>
  void getGenericMin(long id, T* value) {
    CParaTable::getGenericMin<T>(*this, id, value);
  }
  template <class T>
  void getGenericMax(long id, T* value) {
    CParaTable::getGenericMax<T>(*this, id, value);
  }
};
