/*
 * Filters out signals that are not reads, then dispatches a read through the descriptor table.
 */
#include "database/parastore.h"

bool CParaStore::AnswerRead(CUBPara* const* tab, long len, CSignal* sig) {
  if (sig == nullptr || sig->GetHandle() == 0 || sig->GetSigNoRoot() != CRead::SIGNO) return false;
  auto* r = dynamic_cast<CRead*>(sig);
  if (r == nullptr) return false;
  // With len 10, id 10 skips DoRead yet still returns true.
  if (tab != nullptr && r->m_nInstNo >= 0 && r->m_nInstNo < len && tab[r->m_nInstNo] != nullptr)
    tab[r->m_nInstNo]->DoRead(r);
  return true;
}
