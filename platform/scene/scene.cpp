/*
 * Holds the simulated radio scene, a noise floor plus a list of emitters, and works out what a
 * receiver would measure from it. Levels are stored in dB but summed as linear power, so the
 * queries convert each contribution, add it to the noise and convert the sum back. Scene text
 * passes from Load through Parse, which checks each token, builds a separate scene and replaces
 * the current one only at the end; Format writes the same syntax back. The emitter spectrum
 * functions work apart from the scene, on one normalised curve and an integral table built on
 * first use.
 */
#include "scene/scene.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace scene {

namespace {

double Db2Pow(double db) { return std::pow(10.0, db / 10.0); }
double Pow2Db(double p) { return 10.0 * std::log10(p); }

// Share of an emitter's power that falls into [lo, hi].
double Share(const Emitter& e, double lo, double hi) {
  // The power counts as spread evenly over bwHz, so the share is the overlap divided by the
  // bandwidth: a 100 kHz window centred on a 200 kHz emitter gets 0.5. A bare carrier has no width
  // to divide by and is either wholly inside, edges included, or outside.
  double f = double(e.freqHz);
  if (e.bwHz == 0) return (f >= lo && f <= hi) ? 1.0 : 0.0;
  double elo = f - e.bwHz / 2.0, ehi = f + e.bwHz / 2.0;
  double ov = std::min(hi, ehi) - std::max(lo, elo);
  return ov > 0 ? ov / double(e.bwHz) : 0.0;
}

bool ParseDouble(const std::string& s, double& v) {
  if (s.empty() || s.size() > 32) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The end pointer must reach the end of the string, so trailing characters are refused, as are
  // out-of-range values, infinities and NaN. v keeps its old value on failure.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(d)) return false;
  v = d;
  return true;
}

bool ParseMod(const std::string& s, Mod& m) {
  std::string u;
  // The cast matters because toupper is undefined for negative char values.
  for (char c : s) u += char(std::toupper(static_cast<unsigned char>(c)));
  if (u == "CW") m = Mod::CW;
  else if (u == "AM") m = Mod::AM;
  else if (u == "FM") m = Mod::FM;
  else if (u == "PM") m = Mod::PM;
  else return false;
  return true;
}

std::string FormatNumber(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

const char* ModName(Mod m) {
  switch (m) {
    case Mod::AM: return "AM";
    case Mod::FM: return "FM";
    case Mod::PM: return "PM";
    default: return "CW";
  }
}

bool ParseFrequency(const std::string& s, uint64_t& hz) {
  if (s.empty() || s.size() > 24) return false;
  std::string num = s;
  // Only the unit goes here and the prefix stays for the next step: "97.3MHz" becomes "97.3M",
  // then 97.3 times 1e6.
  if (num.size() > 2 && (num.ends_with("Hz") || num.ends_with("hz"))) num.resize(num.size() - 2);
  double mult = 1.0;
  char last = num.empty() ? 0 : num.back();
  // A lower-case m is not taken as mega; it stays in the number and makes ParseDouble fail.
  if (last == 'k' || last == 'K') mult = 1e3;
  else if (last == 'M') mult = 1e6;
  else if (last == 'G' || last == 'g') mult = 1e9;
  if (mult != 1.0) num.pop_back();
  double v;
  if (!ParseDouble(num, v)) return false;
  double f = v * mult;
  if (!(f >= 0.0) || f > double(Scene::kMaxFreqHz)) return false;
  // Rounds rather than truncates, since a product such as 97.3 * 1e6 may land just below the whole
  // number.
  hz = uint64_t(std::llround(f));
  return true;
}

bool Scene::Add(const Emitter& e) {
  if (m_Emitters.size() >= kMaxEmitters) return false;
  if (e.freqHz > kMaxFreqHz || e.bwHz > kMaxBwHz) return false;
  // The ranges are written as negated conditions so that NaN, for which every comparison is false,
  // is refused as well.
  if (!(e.leveldBuV >= kMinLevel && e.leveldBuV <= kMaxLevel)) return false;
  if (!(e.depthPct >= 0.0 && e.depthPct <= 100.0)) return false;
  if (!(e.devHz >= 0.0 && e.devHz <= 10e6)) return false;
  if (!(e.rateHz >= 0.0 && e.rateHz <= 1e6)) return false;
  m_Emitters.push_back(e);
  return true;
}

double Scene::NoiseIn(uint32_t bwHz) const {
  // Treats a zero bandwidth as 1 Hz to keep the logarithm finite. With a floor of -27 dBuV per
  // kHz, 25 kHz adds 13.98 dB and gives -13.02.
  double bw = std::max<uint32_t>(bwHz, 1);
  return m_lfNoise + Pow2Db(bw / 1000.0);
}

Reading Scene::Observe(uint64_t centreHz, uint32_t bwHz) const {
  Reading r;
  double lo = double(centreHz) - bwHz / 2.0, hi = double(centreHz) + bwHz / 2.0;
  r.noisedBuV = NoiseIn(bwHz);
  double p = Db2Pow(r.noisedBuV);
  double best = 0.0;
  for (const Emitter& e : m_Emitters) {
    double share = Share(e, lo, hi);
    if (share <= 0.0) continue;
    double pe = Db2Pow(e.leveldBuV) * share;
    p += pe;
    // Ranks emitters by the power inside the passband, not by their full level, so a strong one
    // that barely overlaps can lose to a weaker one. On equal power the earlier emitter stays.
    if (pe > best) {
      best = pe;
      r.hasEmitter = true;
      r.emitter = int(&e - m_Emitters.data());
      // Both sides become signed before subtracting; an emitter below the centre would otherwise
      // wrap to a huge unsigned value.
      r.offsetHz = int64_t(e.freqHz) - int64_t(centreHz);
      r.mod = e.mod;
      // Parameters that don't belong to the emitter's modulation are reported as 0, whatever the
      // emitter holds.
      r.depthPct = e.mod == Mod::AM ? e.depthPct : 0.0;
      r.devHz = (e.mod == Mod::FM || e.mod == Mod::PM) ? e.devHz : 0.0;
      r.rateHz = e.mod == Mod::CW ? 0.0 : e.rateHz;
      r.bwHz = e.bwHz;
    }
  }
  r.leveldBuV = Pow2Db(p);
  return r;
}

void Scene::Spectrum(uint64_t startHz, uint32_t binHz, std::size_t n, std::vector<double>& out) const {
  out.assign(n, 0.0);
  // The floor is the same for each bin, so it is worked out once; it also keeps the sum above zero
  // for the logarithm.
  double noise = Db2Pow(NoiseIn(binHz));
  for (std::size_t i = 0; i < n; ++i) {
    double c = double(startHz) + double(i) * binHz;
    double lo = c - binHz / 2.0, hi = c + binHz / 2.0;
    double p = noise;
    for (const Emitter& e : m_Emitters) {
      // a carrier sits in exactly one bin: the half-open bin avoids counting it twice
      if (e.bwHz == 0) {
        double f = double(e.freqHz);
        if (f >= lo && f < hi) p += Db2Pow(e.leveldBuV);
      } else {
        // With 25 kHz bins, a 200 kHz emitter puts an eighth of its power into each bin it fully
        // covers, about 9 dB below its level.
        p += Db2Pow(e.leveldBuV) * Share(e, lo, hi);
      }
    }
    out[i] = Pow2Db(p);
  }
}

Scene Scene::Default() {
  Scene s;
  s.m_lfNoise = -27.0;
  auto add = [&s](uint64_t f, double l, uint32_t bw, Mod m, double depth, double dev, double rate,
                  const char* name) {
    Emitter e;
    e.freqHz = f; e.leveldBuV = l; e.bwHz = bw; e.mod = m; e.depthPct = depth; e.devHz = dev;
    e.rateHz = rate; e.name = name;
    s.Add(e);
  };
  add(97'300'000, 62.0, 200'000, Mod::FM, 0, 75'000, 1000, "broadcast");
  add(124'500'000, 35.0, 8'330, Mod::AM, 60, 0, 1000, "tower");
  add(145'500'000, 28.0, 12'500, Mod::FM, 0, 2'500, 1000, "amateur");
  add(156'800'000, 41.0, 16'000, Mod::FM, 0, 5'000, 1000, "marine16");
  add(433'920'000, 45.0, 0, Mod::CW, 0, 0, 0, "beacon");
  add(446'006'250, 30.0, 12'500, Mod::FM, 0, 2'500, 1000, "pmr1");
  AddDefaultBroadcast(s);
  return s;
}

bool Scene::Parse(const std::string& text, std::string& err) {
  static constexpr std::size_t kMaxLine = 512;
  Scene s;
  // Text without a noise line keeps the present floor. Emitters are not carried over, so empty
  // text leaves none.
  s.m_lfNoise = m_lfNoise;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Captures n by reference, so the message names the line being read at the time of the failure.
  auto fail = [&err, &n](const std::string& what) {
    err = "line " + std::to_string(n) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.size() > kMaxLine) return fail("line too long");
    // A # starts a comment anywhere, even inside a value; the length limit above still counts the
    // comment.
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> tok;
    std::string t;
    while (ls >> t) tok.push_back(t);
    if (tok.empty()) continue;
    if (tok[0] == "noise") {
      double v;
      if (tok.size() != 2 || !ParseDouble(tok[1], v) || v < -200.0 || v > 100.0)
        return fail("noise takes one level in dBuV per kHz (-200..100)");
      s.m_lfNoise = v;
    } else if (tok[0] == "emitter") {
      if (tok.size() < 3) return fail("emitter needs a frequency and a level");
      // Keys left out keep the struct's defaults: a bare CW carrier with a 1000 Hz rate. A
      // repeated key overrides the earlier one.
      Emitter e;
      if (!ParseFrequency(tok[1], e.freqHz)) return fail("bad frequency '" + tok[1] + "'");
      if (!ParseDouble(tok[2], e.leveldBuV) || e.leveldBuV < kMinLevel || e.leveldBuV > kMaxLevel)
        return fail("bad level '" + tok[2] + "'");
      for (std::size_t i = 3; i < tok.size(); ++i) {
        auto eq = tok[i].find('=');
        if (eq == std::string::npos) return fail("expected key=value, got '" + tok[i] + "'");
        std::string k = tok[i].substr(0, eq), v = tok[i].substr(eq + 1);
        double d = 0;
        uint64_t hz = 0;
        if (k == "bw") {
          if (!ParseFrequency(v, hz) || hz > kMaxBwHz) return fail("bad bandwidth '" + v + "'");
          e.bwHz = uint32_t(hz);
        } else if (k == "mod") {
          if (!ParseMod(v, e.mod)) return fail("bad modulation '" + v + "'");
        } else if (k == "depth") {
          if (!ParseDouble(v, d) || d < 0 || d > 100) return fail("bad depth '" + v + "'");
          e.depthPct = d;
        } else if (k == "dev") {
          if (!ParseFrequency(v, hz) || hz > 10'000'000) return fail("bad deviation '" + v + "'");
          e.devHz = double(hz);
        } else if (k == "pmdev") {
          if (!ParseDouble(v, d) || d < 0 || d > 100) return fail("bad phase deviation '" + v + "'");
          // Shares devHz with the dev key but holds radians, so the later of the two keys wins.
          e.devHz = d;
        } else if (k == "rate") {
          if (!ParseFrequency(v, hz) || hz > 1'000'000) return fail("bad rate '" + v + "'");
          e.rateHz = double(hz);
        } else if (k == "name") {
          if (v.empty() || v.size() > 32) return fail("bad name");
          e.name = v;
        } else {
          std::string why;
          const int b = ParseBroadcastKey(e, k, v, why);
          if (b < 0) return fail(why);
          if (b == 0) return fail("unknown key '" + k + "'");
        }
      }
      // Add returns false for a full scene too; testing first lets the two cases have their own
      // messages.
      if (s.m_Emitters.size() >= kMaxEmitters) return fail("too many emitters");
      if (!s.Add(e)) return fail("emitter out of range");
    } else {
      return fail("unknown keyword '" + tok[0] + "'");
    }
  }
  *this = std::move(s);
  err.clear();
  return true;
}

bool Scene::Load(const std::string& path, std::string& err) {
  static constexpr std::size_t kMaxFile = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Read to its end, whatever it is (a pipe has no size to ask for), one byte past the limit.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the close, which could change errno.
      err = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    // Checked after each chunk, so an endless pipe is dropped at most one buffer past the limit.
    if (text.size() > kMaxFile) {
      err = path + ": file too large (more than " + std::to_string(kMaxFile) + " bytes)";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  if (!Parse(text, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

std::string Scene::Format() const {
  // Writes only the keys that fit the modulation, for example "emitter 124500000 35 bw=8330 mod=AM
  // depth=60 rate=1000 name=tower". PM deviation keeps its fraction because it is in radians,
  // while FM deviation is rounded to whole Hz.
  std::string out = "noise " + FormatNumber(m_lfNoise) + "\n";
  for (const Emitter& e : m_Emitters) {
    out += "emitter " + std::to_string(e.freqHz) + " " + FormatNumber(e.leveldBuV);
    out += " bw=" + std::to_string(e.bwHz) + " mod=" + ModName(e.mod);
    if (e.mod == Mod::AM) out += " depth=" + FormatNumber(e.depthPct);
    if (e.mod == Mod::FM) out += " dev=" + std::to_string(uint64_t(std::llround(e.devHz)));
    if (e.mod == Mod::PM) out += " pmdev=" + FormatNumber(e.devHz);
    if (e.mod != Mod::CW) out += " rate=" + std::to_string(uint64_t(std::llround(e.rateHz)));
    if (!e.name.empty()) out += " name=" + e.name;
    out += FormatBroadcast(e);
    out += "\n";
  }
  return out;
}

namespace {

// Skirt exponent of the spread part: with it, the 26 dB point at the band edge leaves 0.5 % of
// the power beyond each edge. The knee puts the 26 dB point at the band edge.
constexpr double kSkirt = 2.75725;
// Solves Shape(1) = 10^-2.6 for the knee, which comes to about 0.114 half-bandwidths.
const double kKnee = std::pow(std::pow(10.0, 2.6) - 1.0, -1.0 / kSkirt);

// Integral of the shape from 0 to u = t / (1 - t), on a grid of t in [0, 1].
constexpr std::size_t kMassSteps = 8192;
// Substituting t maps the infinite range of u onto [0, 1], with du = dt / (1 - t)^2 as the extra
// factor. Entry i is the running integral up to t = i / 8192, added up by Simpson's rule, so the
// last entry is the integral to infinity.
const std::vector<double>& MassTable() {
  static const std::vector<double> table = [] {
    std::vector<double> m(kMassSteps + 1, 0.0);
    auto f = [](double t) {
      // The integrand tends to 0 here because the skirt falls faster than u squared; returning it
      // directly avoids dividing by zero.
      if (t >= 1.0) return 0.0;
      const double u = t / (1.0 - t);
      return EmitterSpectrum::Shape(u) / ((1.0 - t) * (1.0 - t));
    };
    const double h = 1.0 / double(kMassSteps);
    for (std::size_t i = 1; i <= kMassSteps; ++i) {
      const double a = double(i - 1) * h, b = double(i) * h;
      m[i] = m[i - 1] + h / 6.0 * (f(a) + 4.0 * f((a + b) / 2.0) + f(b));
    }
    return m;
  }();
  return table;
}

}  // namespace

double EmitterSpectrum::Shape(double u) { return 1.0 / (1.0 + std::pow(std::fabs(u) / kKnee, kSkirt)); }

// Inverse of Shape for u >= 0: a level of 10^-2.6 gives 1, the band edge. A level of zero or below
// is never reached, hence infinity.
double EmitterSpectrum::ShapeReach(double level) {
  if (!(level > 0.0)) return INFINITY;
  if (level >= 1.0) return 0.0;
  return kKnee * std::pow(1.0 / level - 1.0, 1.0 / kSkirt);
}

double EmitterSpectrum::ShapeMass(double u) {
  const auto& m = MassTable();
  const double a = std::fabs(u);
  // Infinity over infinity would be NaN, so an infinite u is mapped straight to the table's end.
  const double t = std::isfinite(a) ? a / (1.0 + a) : 1.0;
  const double x = t * double(kMassSteps);
  // The clamp keeps i + 1 inside the table: at t = 1, x is 8192, i becomes 8191 and the
  // interpolation yields the last entry.
  const std::size_t i = std::min<std::size_t>(std::size_t(x), kMassSteps - 1);
  const double v = m[i] + (m[i + 1] - m[i]) * (x - double(i));
  return u < 0 ? -v : v;
}

double EmitterSpectrum::ShapeTotal() { return 2.0 * MassTable()[kMassSteps]; }

EmitterSpectrum SpectrumOf(const Emitter& e) {
  EmitterSpectrum s;
  if (e.bwHz == 0) return s;
  s.halfBwHz = e.bwHz / 2.0;
  // AM keeps its carrier beside the sidebands; FM, PM and a keyed carrier spread it over the band.
  const double m = e.mod == Mod::AM ? e.depthPct / 100.0 : 0.0;
  // For a sine tone the sidebands hold m^2 / 2 of the carrier's power: at 60 % depth the line
  // keeps 1 / 1.18, about 0.85 of the total.
  s.lineShare = e.mod == Mod::AM ? 1.0 / (1.0 + m * m / 2.0) : 0.0;
  return s;
}

Scene& Current() {
  // Built on the first call; every caller gets a reference to this one object, so a change through
  // it is seen by all.
  static Scene s = Scene::Default();
  return s;
}

}  // namespace scene
