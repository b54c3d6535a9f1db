// Fourier transforms in a process of their own, so that no 4096-point transform holds up the root
// process. A requester sends a CCalcFFT that points at its data; the task transforms the data in
// place and sends the same signal back. The data belong to the requester again only then.
#pragma once

#include <cstdint>

#include "Misc/FFT.h"
#include "OSLayer/sighandler.h"

inline constexpr SIGNAL_ROOT_TYPE kSigSetFFT = 0x260000, kSigCalcFFT = 0x260001;

class CSetFFT : public CSignal {
 public:
  CSetFFT(int32_t n, fen_type kind, double p) : CSignal(kSigSetFFT), m_lPoints(n), m_Kind(kind), m_dParam(p) {}
  int32_t m_lPoints;
  fen_type m_Kind;
  double m_dParam;
};

class CCalcFFT : public CSignal {
 public:
  CCalcFFT(void* data, CSignalHandler* replyTo, int32_t inverse, int32_t real)
      : CSignal(kSigCalcFFT), m_pData(data), m_pReplyTo(replyTo), m_lInverse(inverse), m_lReal(real) {}
  void* m_pData;               // cplx[n], or n doubles with room for n cplx (real input)
  CSignalHandler* m_pReplyTo;
  int32_t m_lInverse;          // wins over m_lReal; no window
  int32_t m_lReal;
};

class CFFTTask : public CSignalHandler {
 public:
  static constexpr long kStack = 1024, kPriority = 31;

  CFFTTask() = default;
  long Dispatcher(CSignal* sig) override;

  void SetFFT(int32_t n, fen_type kind, double p) { Send(new CSetFFT(n, kind, p), false, false); }
  void CalcFFT(cplx* data, CSignalHandler* replyTo) { Send(new CCalcFFT(data, replyTo, 0, 0), false, false); }
  void CalcFFT(double* data, CSignalHandler* replyTo) { Send(new CCalcFFT(data, replyTo, 0, 1), false, false); }
  void CalcIFFT(cplx* data, CSignalHandler* replyTo) { Send(new CCalcFFT(data, replyTo, 1, 0), false, false); }

  int GetSize() const { return m_FFT.GetSize(); }

 private:
  CFFTExtended m_FFT;
  bool m_bReady = false;   // tables set by a CSetFFT
};
