/*
 * Serves two signals: one sets up the tables and the window, the other transforms the requester's
 * data in place and returns the same signal.
 */
#include "Streams/ffttask.h"

long CFFTTask::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigSetFFT: {
      auto* s = static_cast<CSetFFT*>(sig);
      // Init reports success with 0; after a failure, requests go back untransformed until a later
      // set-up succeeds.
      m_bReady = m_FFT.Init(s->m_lPoints) == 0;
      if (m_bReady) m_FFT.InitWindow(s->m_Kind, s->m_dParam);
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigCalcFFT: {
      auto* c = static_cast<CCalcFFT*>(sig);
      // Without tables there is nothing to transform with; the data go back as they came.
      if (m_bReady && c->m_pData) {
        if (c->m_lInverse) {
          m_FFT.compute(static_cast<cplx*>(c->m_pData), true);
        } else if (c->m_lReal) {
          m_FFT.CalcWindowedFFT(static_cast<double*>(c->m_pData));
        } else {
          m_FFT.CalcWindowedFFT(static_cast<cplx*>(c->m_pData));
        }
      }
      // With no one to reply to, the signal ends here and is deleted.
      if (c->m_pReplyTo) c->m_pReplyTo->Send(c, false, false);
      else delete c;
      return 1;
    }
    default:
      return 0;
  }
}
