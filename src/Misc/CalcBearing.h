// Bearing computation: correlative interferometer over a circular array of eight elements, and
// Watson-Watt with two channels.
#pragma once

#include <cstdint>

struct scplx {
  float re;
  float im;
};

// One multiplexed channel measurement.
struct MUX_TYPE {
  double d0, d1, d2, d3;
  int32_t c0, c1;  // used by the two-channel arrangement only
};

class CCalcBearing {
 public:
  static const int kAzimuths = 3600;  // 0.1 degree steps
  static const int kElevations = 20;  // 3 degree steps, 0 .. 57 degrees
  static const int kColumns = 9;
  using Layer = scplx[kAzimuths][kColumns];
  using CoarseLayer = scplx[36][kColumns];

  CCalcBearing();
  virtual ~CCalcBearing();
  CCalcBearing(const CCalcBearing &) = delete;
  CCalcBearing &operator=(const CCalcBearing &) = delete;

  bool IsValid() const { return m_pRef != nullptr; }

  // Prepares the reference tables for frequency f (Hz), radius r (m), N channels (2 .. 9) and the
  // element pattern a + b cos. Unsupported N leaves everything unchanged.
  void Init(uint64_t f, double r, int32_t N, float a, float b);
  void GetPhaseDiffs(const MUX_TYPE *in, int32_t N, scplx ref, scplx *out);
  int32_t CalcAntVoltages(const scplx *in, int32_t N, scplx *out);
  double CalcBearing(const scplx *m, double *quality, double *phase, double *elevation, double step);
  double WWT(const scplx *v, double *quality, double *phase);
  void CalcRefPhasesDiff(int32_t N, double k, double a, double b, Layer *rows);
  void CalcCoarseRefPhasesDiff(CoarseLayer *coarse, const Layer *fine);
  double Phi(double x, double y);
  double myatan2(double y, double x);
  void cordic_get_mag_phase(double x, double y, double *mag, double *phase);
  void cordic_construct(int K);
  double roundnearest(double x);
  void SetElevation(double) {}
  void SetAzimuthOffset(double) {}
  void SetAntRadius(int32_t) {}

  // Table-driven sine and cosine of the oscillator tables.
  static void SinCos(double phi, double *s, double *c);

  const Layer &GetReferenceLayer(int l) const { return m_pRef[l]; }
  double GetWavelength() const { return m_lfLambda; }
  int32_t GetChannels() const { return m_nChannels; }
  uint32_t GetBuildCount() const { return m_nBuilds; }

  static bool m_bCosElevationCalculated;
  static double m_CosElevation[kElevations];

 private:
  double score(const scplx *m, const scplx *row) const;

  double m_lfRadius = 0.455;
  int32_t m_nChannels = 0;
  float m_fA = 1.0f;
  float m_fB = 0.0f;
  uint64_t m_nFrequency = 0;
  double m_Geometry[kAzimuths][kColumns] = {};
  Layer *m_pRef = nullptr;
  scplx m_CoarseElev[5][36][kColumns] = {};
  scplx m_Coarse[36][kColumns] = {};
  double m_lfLambda = 0.0;
  int32_t m_nCordicK = 0;
  double m_lfCordicGain = 1.0;
  double m_CordicTab[20][2] = {};
  uint32_t m_nBuilds = 0;  // how often the reference tables were computed
};
