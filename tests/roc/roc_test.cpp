// Time-dependent ROC and AUC through the data pass: every estimator against its plain oracle on
// random, tie-heavy and frequency-weighted data, the published peer values on lung, the IPCW
// perturbation standard errors, the driver's messages and the output data sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "../data/test_host.h"
#include "numeric/missing.h"
#include "oracles.h"
#include "roc/auc.h"
#include "roc/auc_work.h"
#include "roc/roc_methods.h"
#include "runtime/data/csv_reader.h"
#include "runtime/data/data_services.h"
#include "runtime/data/library.h"
#include "runtime/data/output_dataset.h"

namespace kav {
namespace {

using testing_host::Obs;
using testing_host::Replicate;
using testing_host::ToData;
using testing_host::Step;
using testing_host::TestData;

std::vector<Obs> RandomData(std::uint64_t seed, std::size_t n, bool ties, bool freq) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> unif(0, 1);
  std::normal_distribution<double> norm(0, 1);
  std::vector<Obs> o;
  for (std::size_t i = 0; i < n; ++i) {
    Obs r;
    r.x = ties ? std::floor(unif(g) * 4) : std::round(norm(g) * 100) / 100;
    r.t = ties ? 1 + std::floor(unif(g) * 6) : std::round(-std::log(unif(g)) * 1000) / 10 + 0.1;
    r.d = unif(g) < 0.65 ? 1 : 0;
    r.f = freq ? std::floor(unif(g) * 4) : 1;
    o.push_back(r);
  }
  o[0].f = std::max(o[0].f, 1.0);
  o[0].d = 1;
  o[1].f = std::max(o[1].f, 1.0);
  return o;
}

std::unique_ptr<Step> MakeStep(const std::vector<Obs>& o, bool withFreq,
                               std::vector<std::string> preds = {"x"}) {
  auto s = std::make_unique<Step>(ToData(o, withFreq), "t", "e", std::vector<double>{0}, preds,
                                  withFreq ? "w" : "");
  if (s->DataPass() != 0) throw std::runtime_error("data pass failed");
  return s;
}

RocView View(Step& s) {
  RocView v;
  if (BuildSurvivalView(s.ctx.analysisData, &v) != 0) throw std::runtime_error("view failed");
  return v;
}

std::vector<TimePoint> Times(const RocView& v, const std::vector<double>& ts) {
  std::vector<TimePoint> out;
  for (double t : ts) {
    TimePoint tp;
    tp.time = t;
    tp.pos = static_cast<std::int32_t>(out.size());
    tp.blocksUpTo = BlocksUpTo(v, t);
    tp.casesUpTo = tp.blocksUpTo;
    out.push_back(tp);
  }
  return out;
}

void ExpectSame(double expected, double actual, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(IsMissing(actual)) << what << ": expected missing, got " << actual;
  } else {
    EXPECT_NEAR(actual, expected, 1e-10) << what;
  }
}

// Event times of the data, ascending (the time points of a request without AT=).
std::vector<double> EventTimes(const std::vector<Obs>& o) {
  std::vector<double> t;
  for (const auto& r : o) if (r.d == 1 && r.f > 0) t.push_back(r.t);
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  return t;
}

struct DataCase {
  const char* name;
  std::uint64_t seed;
  std::size_t n;
  bool ties, freq;
};
const DataCase kCases[] = {
    {"random", 11, 60, false, false},
    {"tie-heavy", 12, 70, true, false},
    {"frequency", 13, 50, false, true},
    {"ties and frequency", 14, 60, true, true},
};

// ---- Estimators against the oracles --------------------------------------------------------

TEST(RocEstimators, AllEstimatorsMatchTheirOracles) {
  for (const DataCase& dc : kCases) {
    SCOPED_TRACE(dc.name);
    const std::vector<Obs> o = RandomData(dc.seed, dc.n, dc.ties, dc.freq);
    auto s = MakeStep(o, dc.freq);
    const RocView v = View(*s);
    const std::vector<double> ev = EventTimes(o);
    const std::vector<double> ts = {ev[ev.size() / 4], ev[ev.size() / 2], ev[3 * ev.size() / 4],
                                    (ev[1] + ev[2]) / 2};
    std::vector<double> sorted = ts;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<TimePoint> tp = Times(v, sorted);
    const std::size_t K = tp.size();
    // IPCW: the sweep over every event time and the per-time curve.
    std::vector<double> w;
    IpcwWeights(v, false, &w);
    const std::vector<TimePoint> all = Times(v, ev);
    std::vector<double> sweep(all.size());
    IpcwAucSweep(v, v.rank[0].data(), v.D[0], v.freq.data(), w.data(), all, sweep.data());
    for (std::size_t i = 0; i < all.size(); ++i) ExpectSame(roc_oracle::Ipcw(o, ev[i]).auc, sweep[i], "IPCW sweep");
    RocCells cells;
    cells.Init(v, K);
    for (std::size_t i = 0; i < K; ++i) {
      const auto oc = roc_oracle::Ipcw(o, sorted[i]);
      const double a = IpcwCurve(v, 0, w, sorted[i], false, cells.Sens(i, 0).data(), cells.Spec(i, 0).data());
      ExpectSame(oc.auc, a, "IPCW curve");
      for (std::size_t c = 0; c < oc.sens.size(); ++c) {
        ExpectSame(oc.sens[c], cells.Sens(i, 0)[c], "IPCW sens");
        ExpectSame(oc.spec[c], cells.Spec(i, 0)[c], "IPCW spec");
      }
    }
    // KM and NNE, symmetric and one-sided.
    std::vector<double> auc(K);
    ASSERT_EQ(HlpAuc(v, 0, tp, false, 0, false, auc.data(), &cells), 0);
    for (std::size_t i = 0; i < K; ++i) {
      const auto oc = roc_oracle::KaplanMeier(o, sorted[i]);
      ExpectSame(oc.auc, auc[i], "KM AUC");
      for (std::size_t c = 0; c < oc.sens.size(); ++c) {
        ExpectSame(oc.sens[c], cells.Sens(i, 0)[c], "KM sens");
        ExpectSame(oc.spec[c], cells.Spec(i, 0)[c], "KM spec");
      }
    }
    for (double span : {0.0, 0.05, 0.2}) {
      for (bool oneSided : {false, true}) {
        ASSERT_EQ(HlpAuc(v, 0, tp, true, span, oneSided, auc.data(), &cells), 0);
        for (std::size_t i = 0; i < K; ++i) {
          const auto oc = roc_oracle::Nne(o, sorted[i], span, oneSided);
          ExpectSame(oc.auc, auc[i], "NNE AUC");
          for (std::size_t c = 0; c < oc.sens.size(); ++c) {
            ExpectSame(oc.sens[c], cells.Sens(i, 0)[c], "NNE sens");
            ExpectSame(oc.spec[c], cells.Spec(i, 0)[c], "NNE spec");
          }
        }
      }
    }
    // Recursive.
    ASSERT_EQ(RecursiveAuc(v, 0, tp, auc.data(), nullptr), 0);
    for (std::size_t i = 0; i < K; ++i) ExpectSame(roc_oracle::Recursive(o, sorted[i]), auc[i], "Recursive");
    // Integrated AUC over the IPCW AUCs, with and without a limit.
    for (double limit : {kNoTimeLimit, ev[ev.size() / 2]}) {
      std::vector<double> ofBlock(static_cast<std::size_t>(v.blocks), MissingValue());
      for (std::size_t i = 0; i < all.size(); ++i) ofBlock[static_cast<std::size_t>(all[i].blocksUpTo - 1)] = sweep[i];
      const double expected = roc_oracle::Iauc(o, limit, [&](double t) {
        const auto it = std::find(ev.begin(), ev.end(), t);
        return sweep[static_cast<std::size_t>(it - ev.begin())];
      });
      EXPECT_NEAR(ComputeIAUC(v, ofBlock, limit), expected, 1e-12);
    }
  }
}

// Enough listed event times for the grouped products of the KM and NNE sweep (groups of 128
// blocks, new blocks merged in batches of 64, blocks leaving the NNE window), against the
// per-cutoff oracles.
std::vector<Obs> SweepData(std::uint64_t seed, std::size_t n, double freqScale) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> unif(0, 1);
  std::normal_distribution<double> norm(0, 1);
  std::vector<Obs> o;
  for (std::size_t i = 0; i < n; ++i) {
    Obs r;
    r.x = std::round(norm(g) * 1000) / 1000;
    r.t = std::round(-std::log(unif(g)) * std::exp(-r.x) * 1e6) / 1e6 + 1e-6;
    r.d = unif(g) < 0.7 ? 1 : 0;
    r.f = (1 + std::floor(unif(g) * 3)) * freqScale;
    o.push_back(r);
  }
  return o;
}

// HlpAuc of the first source, curves and AUC(t), against the KM oracle (nne false) or the NNE
// oracle at the ascending times ts, with the per-factor and with the grouped products.
void ExpectHlpMatchesOracle(const std::vector<Obs>& o, const RocView& v, const std::vector<double>& ts,
                            bool nne, double span, bool oneSided) {
  std::vector<roc_oracle::Curve> expected;
  for (double t : ts) {
    expected.push_back(nne ? roc_oracle::Nne(o, t, span, oneSided) : roc_oracle::KaplanMeier(o, t));
  }
  for (std::int64_t groupedFrom : {std::int64_t{0}, kHlpGroupedFrom}) {
    SCOPED_TRACE(groupedFrom == 0 ? "grouped products" : "per-factor products");
    RocCells cells;
    cells.Init(v, ts.size());
    std::vector<double> auc(ts.size());
    ASSERT_EQ(HlpAuc(v, 0, Times(v, ts), nne, span, oneSided, auc.data(), &cells, groupedFrom), 0);
    for (std::size_t i = 0; i < ts.size(); ++i) {
      const roc_oracle::Curve& oc = expected[i];
      ExpectSame(oc.auc, auc[i], "AUC");
      for (std::size_t c = 0; c < oc.sens.size(); ++c) {
        ExpectSame(oc.sens[c], cells.Sens(i, 0)[c], "sens");
        ExpectSame(oc.spec[c], cells.Spec(i, 0)[c], "spec");
      }
    }
  }
}

TEST(RocEstimators, KmAndNneSweepsMatchTheirOraclesOnManyEventTimes) {
  const std::vector<Obs> o = SweepData(31, 400, 1);
  auto s = MakeStep(o, true);
  const RocView v = View(*s);
  const std::vector<double> ev = EventTimes(o);
  const std::vector<double> ts = {ev[ev.size() / 5], ev[ev.size() / 2], ev[9 * ev.size() / 10]};
  ASSERT_GT(Times(v, ts).back().blocksUpTo, 256);
  ExpectHlpMatchesOracle(o, v, ts, false, 0, false);
  ExpectHlpMatchesOracle(o, v, ts, true, 0.6, false);
}

TEST(RocEstimators, NneWindowLeavingTheLatestEventTimes) {
  // The larger the marker, the earlier the event: as the one-sided window moves up, the events
  // that leave it are the latest, and their blocks keep no member at risk until the next merge.
  std::vector<Obs> o;
  for (int i = 0; i < 320; ++i) o.push_back({static_cast<double>(320 - i), 1, 1, static_cast<double>(i)});
  auto s = MakeStep(o, false);
  const RocView v = View(*s);
  ExpectHlpMatchesOracle(o, v, {160.5, 318.5}, true, 0.5, true);
}

TEST(RocEstimators, KmIsTheSameForScaledFrequencies) {
  // KM depends on the frequencies only through ratios: weights of 10^12 give the same curves.
  const std::vector<Obs> base = SweepData(32, 300, 1);
  auto sb = MakeStep(base, true);
  const RocView vb = View(*sb);
  const std::vector<double> ev = EventTimes(base);
  const std::vector<double> ts = {ev[ev.size() / 2], ev[9 * ev.size() / 10]};
  const auto tb = Times(vb, ts);
  std::vector<double> expected(ts.size()), actual(ts.size());
  ASSERT_EQ(HlpAuc(vb, 0, tb, false, 0, false, expected.data(), nullptr, 0), 0);
  for (double scale : {1e12}) {
    SCOPED_TRACE(scale);
    auto ss = MakeStep(SweepData(32, 300, scale), true);
    const RocView vs = View(*ss);
    ASSERT_EQ(HlpAuc(vs, 0, Times(vs, ts), false, 0, false, actual.data(), nullptr, 0), 0);
    for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12);
  }
}

TEST(RocEstimators, RecursiveCellsTraceTheDefinition) {
  // sens(c) = P(X > c, T <= t)/(1 - S), spec(c) = P(X <= c, T > t)/S: without censoring these
  // are empirical proportions.
  std::vector<Obs> o;
  std::mt19937_64 g(5);
  std::uniform_int_distribution<int> xi(0, 5), ti(1, 8);
  for (int i = 0; i < 40; ++i) o.push_back({static_cast<double>(ti(g)), 1, 1, static_cast<double>(xi(g))});
  auto s = MakeStep(o, false);
  const RocView v = View(*s);
  const auto tp = Times(v, {4});
  RocCells cells;
  cells.Init(v, 1);
  std::vector<double> auc(1);
  ASSERT_EQ(RecursiveAuc(v, 0, tp, auc.data(), &cells), 0);
  const auto xs = roc_oracle::DistinctX(o);
  double early = 0;
  for (const auto& r : o) early += r.t <= 4;
  for (std::size_t c = 0; c < xs.size(); ++c) {
    double a = 0, b = 0;
    for (const auto& r : o) {
      a += r.t <= 4 && r.x > xs[c];
      b += r.t > 4 && r.x <= xs[c];
    }
    EXPECT_NEAR(cells.Sens(0, 0)[c], a / early, 1e-12);
    EXPECT_NEAR(cells.Spec(0, 0)[c], b / (40 - early), 1e-12);
  }
  // Without censoring the recursion is the empirical AUC with half ties.
  EXPECT_NEAR(auc[0], roc_oracle::Ipcw(o, 4).auc, 1e-12);
}

TEST(RocEstimators, FrequenciesEqualReplicatedRows) {
  for (bool ties : {false, true}) {
    const std::vector<Obs> o = RandomData(ties ? 21 : 22, 50, ties, true);
    auto sf = MakeStep(o, true);
    auto sr = MakeStep(Replicate(o), false);
    const RocView vf = View(*sf);
    sr->Activate();
    const RocView vr = View(*sr);
    const std::vector<double> ev = EventTimes(o);
    const std::vector<double> ts = {ev[ev.size() / 3], ev[2 * ev.size() / 3]};
    const auto tf = Times(vf, ts), tr = Times(vr, ts);
    std::vector<double> a(2), b(2), wf, wr;
    IpcwWeights(vf, false, &wf);
    IpcwWeights(vr, false, &wr);
    IpcwAucSweep(vf, vf.rank[0].data(), vf.D[0], vf.freq.data(), wf.data(), tf, a.data());
    IpcwAucSweep(vr, vr.rank[0].data(), vr.D[0], vr.freq.data(), wr.data(), tr, b.data());
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-12);
    for (bool nne : {false, true}) {
      HlpAuc(vf, 0, tf, nne, 0.1, false, a.data(), nullptr);
      HlpAuc(vr, 0, tr, nne, 0.1, false, b.data(), nullptr);
      for (int i = 0; i < 2; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-12);
    }
    RecursiveAuc(vf, 0, tf, a.data(), nullptr);
    RecursiveAuc(vr, 0, tr, b.data(), nullptr);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-12);
  }
}

TEST(RocEstimators, EdgeCases) {
  // One distinct predictor value: KM gives 0.5; perfect separation gives 1 for KM and IPCW.
  std::vector<Obs> flat, sep;
  for (int i = 0; i < 10; ++i) {
    flat.push_back({static_cast<double>(i + 1), i % 3 != 0, 1, 7});
    sep.push_back({static_cast<double>(i + 1), 1, 1, static_cast<double>(10 - i)});
  }
  auto sf = MakeStep(flat, false);
  RocView vf = View(*sf);
  auto tpf = Times(vf, {5});
  std::vector<double> a(1);
  HlpAuc(vf, 0, tpf, false, 0, false, a.data(), nullptr);
  EXPECT_NEAR(a[0], 0.5, 1e-12);
  auto ss = MakeStep(sep, false);
  RocView vs = View(*ss);
  auto tps = Times(vs, {5});
  HlpAuc(vs, 0, tps, false, 0, false, a.data(), nullptr);
  EXPECT_NEAR(a[0], 1.0, 1e-12);
  std::vector<double> w;
  IpcwWeights(vs, false, &w);
  IpcwAucSweep(vs, vs.rank[0].data(), vs.D[0], vs.freq.data(), w.data(), tps, a.data());
  EXPECT_NEAR(a[0], 1.0, 1e-12);
  // No failure by t (S(t) = 1): KM and NNE sensitivity and AUC are missing; Recursive too.
  auto tp0 = Times(vs, {0.5});
  RocCells cells;
  cells.Init(vs, 1);
  HlpAuc(vs, 0, tp0, false, 0, false, a.data(), &cells);
  EXPECT_TRUE(IsMissing(a[0]));
  EXPECT_TRUE(IsMissing(cells.Sens(0, 0)[0]));
  HlpAuc(vs, 0, tp0, true, 0.1, false, a.data(), &cells);
  EXPECT_TRUE(IsMissing(a[0]));
  RecursiveAuc(vs, 0, tp0, a.data(), nullptr);
  EXPECT_TRUE(IsMissing(a[0]));
  // IAUC with a limit before the first event: no mass.
  EXPECT_EQ(ComputeIAUC(vs, std::vector<double>(static_cast<std::size_t>(vs.blocks), 0.7), 0.5), 0.5);
  // A missing AUC(t) adds neither to the sum nor to the mass.
  std::vector<double> ofBlock(static_cast<std::size_t>(vs.blocks), 0.8);
  ofBlock[0] = MissingValue();
  EXPECT_NEAR(ComputeIAUC(vs, ofBlock, kNoTimeLimit), 0.8, 1e-12);
}

// ---- Peers on lung ---------------------------------------------------------------------------

struct PeerPoint {
  double cutoff, fp, tp;
};

std::vector<PeerPoint> ReadPeer(const std::string& file) {
  std::ifstream in(std::string(KAV_SOURCE_DIR) + "/../../shared/reference/peers/" + file);
  if (!in) in.open("/work/shared/reference/peers/" + file);
  std::vector<PeerPoint> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.rfind("-Inf", 0) == 0) continue;
    PeerPoint p{};
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &p.cutoff, &p.fp, &p.tp) == 3) out.push_back(p);
  }
  return out;
}

std::unique_ptr<Step> LungStep() {
  TestData d = testing_host::LoadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv");
  auto s = std::make_unique<Step>(std::move(d), "time", "status", std::vector<double>{1},
                                  std::vector<std::string>{"age"});
  if (s->DataPass() != 0) throw std::runtime_error("data pass failed");
  return s;
}

TEST(RocPeers, LungKmAndNneMatchSurvivalRoc) {
  auto s = LungStep();
  const RocView v = View(*s);
  const std::vector<double> ts = {180, 365, 730};
  const auto tp = Times(v, ts);
  const double kmAuc[] = {0.567603309276698, 0.554517255808219, 0.594809895715037};
  const double nneAuc[] = {0.571720603936873, 0.538213688052635, 0.594552912388284};
  const double nneOneSided[] = {0.576540225105887, 0.561130477846715, 0.571384608143333};
  const double span = 0.0844020585807261;
  RocCells km, nne;
  km.Init(v, 3);
  nne.Init(v, 3);
  std::vector<double> a(3), b(3), c(3);
  ASSERT_EQ(HlpAuc(v, 0, tp, false, 0, false, a.data(), &km), 0);
  ASSERT_EQ(HlpAuc(v, 0, tp, true, span, false, b.data(), &nne), 0);
  ASSERT_EQ(HlpAuc(v, 0, tp, true, span, true, c.data(), nullptr), 0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(a[i], kmAuc[i], 1e-10) << "KM AUC at " << ts[i];
    EXPECT_NEAR(b[i], nneAuc[i], 1e-10) << "NNE AUC at " << ts[i];
    EXPECT_NEAR(c[i], nneOneSided[i], 1e-10) << "one-sided NNE AUC at " << ts[i];
    const char* names[] = {"t180", "t365", "t730"};
    for (const auto& [cells, kind] : {std::pair{&km, "km"}, std::pair{&nne, "nne"}}) {
      const auto peer = ReadPeer(std::string("lung_age_") + kind + "_" + names[i] + ".csv");
      ASSERT_EQ(peer.size(), static_cast<std::size_t>(v.D[0])) << kind;
      for (std::size_t r = 0; r < peer.size(); ++r) {
        EXPECT_EQ(v.value[0][r], peer[r].cutoff);
        EXPECT_NEAR(1 - cells->Spec(i, 0)[r], peer[r].fp, 1e-10) << kind << " cutoff " << peer[r].cutoff;
        EXPECT_NEAR(cells->Sens(i, 0)[r], peer[r].tp, 1e-10) << kind << " cutoff " << peer[r].cutoff;
      }
    }
  }
}

TEST(RocPeers, LungIpcwMatchesTimeRoc) {
  auto s = LungStep();
  const RocView v = View(*s);
  const auto tp = Times(v, {200, 400, 700});
  std::vector<double> w, a(3);
  IpcwWeights(v, false, &w);
  IpcwAucSweep(v, v.rank[0].data(), v.D[0], v.freq.data(), w.data(), tp, a.data());
  const double peer[] = {0.533137174633138, 0.508983039428090, 0.596121923547885};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], peer[i], 1e-4);
}

// ---- The request: resampling, messages, output data sets -------------------------------------

struct Req {
  std::uint32_t kind = kRequestAuc;
  std::uint32_t method = kRocIpcw;
  std::vector<double> times;
  std::int16_t stdErr = 0, diff = 0, graph = 0, systematic = 0;
  std::int64_t seed = 7;
  std::int32_t samples = 50;
  const std::string* out = nullptr;
};

AnalysisRequest MakeRequest(Req& q) {
  AnalysisRequest r{};
  r.kind = q.kind;
  r.method = q.method;
  r.isAuc = q.kind == kRequestAuc || q.kind == kRequestAucOut || q.kind == kRequestAucDiff ||
            q.kind == kRequestIauc;
  r.isDiff = q.diff;
  r.asGraph = q.graph;
  r.usesTimes = q.kind == kRequestRocCurves || q.kind == kRequestRocOut;
  r.isIauc = q.kind == kRequestIauc;
  r.rocStdErr = q.stdErr;
  r.option = q.systematic;
  r.seed = q.seed;
  r.samples = q.samples;
  r.alpha = 0.05;
  r.span = 0.05;
  r.timeLimit = kNoTimeLimit;
  r.timeCount = static_cast<std::int32_t>(q.times.size());
  r.timeValues = q.times.empty() ? nullptr : q.times.data();
  r.outData = const_cast<std::string*>(q.out);
  return r;
}

// Runs a request and returns its work record (results kept).
std::unique_ptr<AucWork> RunReq(Step& s, Req q, int* status = nullptr) {
  s.Activate();
  AnalysisRequest r = MakeRequest(q);
  auto w = std::make_unique<AucWork>();
  const int rc = AucRun(&s.ctx, &r, w.get(), false);
  if (status != nullptr) *status = rc;
  return w;
}

std::vector<Obs> Simulate(std::mt19937_64& g, int n) {
  std::normal_distribution<double> norm(0, 1);
  std::uniform_real_distribution<double> unif(0, 1);
  std::vector<Obs> o;
  for (int i = 0; i < n; ++i) {
    const double x = norm(g);
    const double x2 = 0.5 * x + norm(g);
    const double t = -std::log(unif(g)) / std::exp(x);
    const double c = -std::log(unif(g)) / 0.4;
    o.push_back({std::min(t, c), t <= c ? 1 : 0, 1, x2});
  }
  return o;
}

// ---- The method table ------------------------------------------------------------------------

// Every row keeps the host's code of its keyword, is found back by code and by keyword, and
// what it says it computes matches its entry points: AUC and curves need an estimate,
// standard errors a resampling.
TEST(RocMethodTable, RowsKeepTheirCodesAndMatchTheirEntryPoints) {
  const std::pair<const char*, std::uint32_t> contract[] = {
      {"RECURSIVE", kRocRecursive}, {"IPCW", kRocIpcw}, {"KM", kRocKm}, {"NNE", kRocNne}, {"HZ", kRocHz}};
  for (const auto& [keyword, code] : contract) {
    const RocMethod* m = FindRocMethodByKeyword(keyword);
    ASSERT_NE(m, nullptr) << keyword;
    EXPECT_EQ(m->code, code) << keyword;
  }
  std::set<std::uint32_t> codes;
  std::set<std::string> keywords;
  for (const RocMethod* m : RocMethods()) {
    SCOPED_TRACE(m->keyword);
    EXPECT_TRUE(codes.insert(m->code).second) << "a code used twice";
    EXPECT_TRUE(keywords.insert(m->keyword).second) << "a keyword used twice";
    EXPECT_NE(m->code, kRocNone);
    EXPECT_EQ(FindRocMethod(m->code), m);
    EXPECT_EQ(FindRocMethodByKeyword(m->keyword), m);
    const std::string kw = m->keyword;
    EXPECT_TRUE(std::none_of(kw.begin(), kw.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(Computes(*m, kComputesAuc), m->estimate != nullptr);
    if (Computes(*m, kComputesCurves) || Computes(*m, kComputesDifferences)) {
      EXPECT_TRUE(Computes(*m, kComputesAuc));
    }
    EXPECT_EQ(Computes(*m, kComputesStdErrors), m->resample != nullptr);
    EXPECT_GT(m->label, 0);
  }
  EXPECT_EQ(FindRocMethod(kRocNone), nullptr);
  EXPECT_EQ(FindRocMethod(99), nullptr);
  EXPECT_EQ(FindRocMethodByKeyword("ipcw"), nullptr);  // the parser hands keywords upper case
  EXPECT_EQ(RocMethodKeywords(), "RECURSIVE, IPCW, KM, NNE or HZ");
}

// A request of each method runs that method's own kernel: its AUC(t) and its curves are the
// kernel's, bit for bit (a row wired to another kernel, or a method's settings lost on the way,
// shows here).
TEST(RocMethodTable, EachMethodsRequestGivesItsKernelsResults) {
  const std::vector<Obs> o = RandomData(31, 90, true, true);
  auto s = MakeStep(o, true);
  const RocView v = View(*s);
  const std::vector<double> ts = {2, 3, 4};
  const std::vector<TimePoint> tp = Times(v, ts);
  using Kernel = std::function<void(double* auc, RocCells* cells)>;
  const std::pair<std::uint32_t, Kernel> cases[] = {
      {kRocRecursive, [&](double* auc, RocCells* cells) { ASSERT_EQ(RecursiveAuc(v, 0, tp, auc, cells), 0); }},
      {kRocIpcw,
       [&](double* auc, RocCells* cells) {
         std::vector<double> w;
         IpcwWeights(v, false, &w);
         IpcwAucSweep(v, v.rank[0].data(), v.D[0], v.freq.data(), w.data(), tp, auc);
         for (std::size_t i = 0; i < tp.size() && cells != nullptr; ++i) {
           IpcwCurve(v, 0, w, ts[i], false, cells->Sens(i, 0).data(), cells->Spec(i, 0).data());
         }
       }},
      {kRocKm, [&](double* auc, RocCells* cells) { ASSERT_EQ(HlpAuc(v, 0, tp, false, 0.05, false, auc, cells), 0); }},
      {kRocNne, [&](double* auc, RocCells* cells) { ASSERT_EQ(HlpAuc(v, 0, tp, true, 0.05, false, auc, cells), 0); }},
  };
  std::vector<std::vector<double>> seen;
  for (const auto& [method, kernel] : cases) {
    SCOPED_TRACE(FindRocMethod(method)->keyword);
    std::vector<double> auc(ts.size());
    RocCells cells;
    cells.Init(v, ts.size());
    kernel(auc.data(), &cells);
    Req q;
    q.method = method;
    q.times = ts;
    auto w = RunReq(*s, q);
    ASSERT_EQ(w->times.size(), ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(w->times[i].slot[0], auc[i]) << ts[i];
    q.kind = kRequestRocCurves;
    auto wc = RunReq(*s, q);
    ASSERT_EQ(wc->times.size(), ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
      EXPECT_EQ(wc->cells.Sens(i, 0), cells.Sens(i, 0)) << ts[i];
      EXPECT_EQ(wc->cells.Spec(i, 0), cells.Spec(i, 0)) << ts[i];
    }
    seen.push_back(auc);
  }
  // The four methods give four different answers on these data, so the comparison above tells
  // the rows apart.
  for (std::size_t a = 0; a < seen.size(); ++a) {
    for (std::size_t b = a + 1; b < seen.size(); ++b) EXPECT_NE(seen[a], seen[b]) << a << " " << b;
  }
}

// A method that gives AUC(t) but no curves or no differences refuses those requests with its
// warning, and still runs its AUC requests.
TEST(RocMethodTable, AMethodWithoutAProductRefusesItsRequests) {
  auto s = MakeStep(RandomData(5, 40, false, false), false, {"x"});
  RocMethod aucOnly = *FindRocMethod(kRocKm);
  aucOnly.computes = kComputesAuc;
  struct Case {
    std::uint32_t kind;
    std::int16_t diff;
    int message;  // 0: accepted
  };
  for (const Case& c : {Case{kRequestRocCurves, 0, 391}, Case{kRequestAucDiff, 1, 392}, Case{kRequestAuc, 0, 0}}) {
    SCOPED_TRACE(c.kind);
    Req q;
    q.kind = c.kind;
    q.diff = c.diff;
    q.times = {5};
    AnalysisRequest r = MakeRequest(q);
    s->Activate();
    const std::size_t before = s->host.Numbers().size();
    AucWork w;
    const bool used = UseEstimator(&s->ctx, r, &aucOnly, &w);
    EXPECT_EQ(used, c.message == 0);
    if (c.message != 0) {
      ASSERT_EQ(s->host.Numbers().size(), before + 1);
      EXPECT_EQ(s->host.Numbers().back(), c.message);
      EXPECT_GE(s->ctx.maxReturnCode, kReturnWarning);
    } else {
      EXPECT_EQ(s->host.Numbers().size(), before);
      EXPECT_EQ(w.estimator, &aucOnly);
    }
  }
}

TEST(RocResampling, ReproducibleSystematicAndOneSample) {
  std::mt19937_64 g(3);
  auto s = MakeStep(Simulate(g, 120), false, {"x", "x2"});
  Req q;
  q.times = {0.3, 0.8};
  q.stdErr = 1;
  auto a = RunReq(*s, q), b = RunReq(*s, q);
  q.seed = 99;
  auto c = RunReq(*s, q);
  for (std::size_t i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      const double sa = a->times[i].slot[3 * k + 2];
      EXPECT_FALSE(IsMissing(sa));
      EXPECT_EQ(sa, b->times[i].slot[3 * k + 2]);
      EXPECT_NE(sa, c->times[i].slot[3 * k + 2]);
    }
  }
  // Systematic weights: reproducible per seed, and the seed matters.
  q.systematic = 1;
  q.seed = 5;
  auto d = RunReq(*s, q), d2 = RunReq(*s, q);
  q.seed = 123456;
  auto e = RunReq(*s, q);
  EXPECT_EQ(d->times[0].slot[2], d2->times[0].slot[2]);
  EXPECT_NE(d->times[0].slot[2], e->times[0].slot[2]);
  EXPECT_FALSE(IsMissing(d->times[0].slot[2]));
  q.systematic = 0;
  q.samples = 1;
  auto f = RunReq(*s, q);
  EXPECT_TRUE(IsMissing(f->times[0].slot[2]));
  // Differences of two identical sources: 0 with a missing standard error.
  auto s2 = MakeStep(Simulate(g, 80), false, {"x", "x"});
  Req qd;
  qd.kind = 5;
  qd.diff = 1;
  qd.stdErr = 1;
  qd.times = {0.5};
  auto dd = RunReq(*s2, qd);
  const double* e01 = dd->times[0].pairs + 3 * 1;  // pair (0, 1) at 0 + 1*2/2 = 1
  EXPECT_EQ(e01[0], 0.0);
  EXPECT_TRUE(IsMissing(e01[2]));
}

TEST(RocResampling, CensoringFactorsMatchTheStepByStepDefinition) {
  const std::vector<Obs> o = RandomData(31, 40, true, true);
  auto s = MakeStep(o, true);
  const RocView v = View(*s);
  PerturbState p;
  ASSERT_EQ(PerturbInitialize(v, 17, false, &p), 0);
  ASSERT_EQ(PerturbKM(v, false, &p), 0);
  // The written form: per block, every record not yet censored-out is lowered, the pair sum is
  // taken over replicates explicitly, censored records gain their increment.
  const auto n = static_cast<std::size_t>(v.n);
  // The replicate weights of sample 0 drawn here from the generator: record j owns floor(f_j)
  // consecutive replicates.
  std::vector<std::int64_t> first(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) first[j + 1] = first[j] + static_cast<std::int64_t>(v.recordFreq[j]);
  std::vector<double> xi(static_cast<std::size_t>(first[n]));
  RandomState gen;
  zranui(&gen, 17);
  ASSERT_EQ(zranu(&gen, first[n], xi.data()), 0);
  for (double& x : xi) x = -std::log(x);
  ASSERT_EQ(p.h, first[n]);
  std::vector<double> M(n, 0);
  std::vector<int> flag(n, 0);
  double R = v.W, qPrev = 0, RPrev = v.W;
  const double h = static_cast<double>(p.h);
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    for (std::size_t j = 0; j < n; ++j) {
      if (flag[j] != 1) M[j] -= qPrev * h / RPrev;
      if (flag[j] == 2) flag[j] = 1;
    }
    double pairSum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      for (auto k = first[j]; k < first[j + 1]; ++k) {
        double others = 0;
        for (std::size_t l = 0; l < xi.size(); ++l) if (static_cast<std::int64_t>(l) != k) others += xi[l];
        pairSum += M[j] * xi[static_cast<std::size_t>(k)] * others;
      }
    }
    const double delta = pairSum / (h * (h - 1));
    const double q = v.blockCensored[bu] / R;
    for (auto pos = v.blockStart[bu]; pos < v.blockStart[bu + 1]; ++pos) {
      const auto pu = static_cast<std::size_t>(pos);
      const auto o2 = static_cast<std::size_t>(v.obs[pu]);
      if (v.event[pu] != 0) {
        EXPECT_NEAR(p.caseFactor[pu], 1 / (1 - delta), 1e-9);
        flag[o2] = 2;
      } else {
        M[o2] += h / R * (1 - q);
        flag[o2] = 1;
      }
    }
    RPrev = R;
    R -= v.blockTotal[bu];
    qPrev = q;
  }
}

// The perturbed linear predictor of a fitted source is ranked among its own values: a shift
// common to every record (an intercept's change, or a covariate mean times its coefficient
// change) leaves the ranks as they are, however large; any other shift gives the ranks of the
// shifted values counted plainly.
TEST(RocResampling, PerturbedRanksRankTheShiftedValuesAmongThemselves) {
  const std::vector<Obs> o = RandomData(41, 60, true, false);
  auto s = MakeStep(o, false);
  const RocView v = View(*s);
  PerturbState p;
  ASSERT_EQ(PerturbInitialize(v, 5, false, &p), 0);
  ASSERT_EQ(PerturbKM(v, false, &p), 0);
  const auto n = static_cast<std::size_t>(v.n);
  std::mt19937_64 g(8);
  std::normal_distribution<double> norm(0, 1);
  struct Case {
    const char* name;
    std::function<double(std::size_t)> shift;  // by observation number
  };
  const std::vector<Case> cases = {
      {"common +1e3", [](std::size_t) { return 1e3; }},
      {"common -7.5", [](std::size_t) { return -7.5; }},
      {"random", [&](std::size_t) { return 0.3 * norm(g); }},
      {"every other record", [](std::size_t i) { return i % 2 == 0 ? 0.0 : 0.05; }},
  };
  for (const Case& c : cases) {
    p.shift.assign(1, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) p.shift[0][i] = c.shift(i);
    std::vector<double> moved(n);
    for (std::size_t pu = 0; pu < n; ++pu) {
      moved[pu] = v.value[0][static_cast<std::size_t>(v.rank[0][pu])] +
                  p.shift[0][static_cast<std::size_t>(v.obs[pu])];
    }
    std::vector<std::int32_t> ranks;
    const std::int64_t D = PerturbedRanks(v, p, 0, &ranks);
    std::vector<double> seen;
    for (std::size_t pu = 0; pu < n; ++pu) {
      std::int32_t below = 0;  // distinct shifted values under this record's
      std::vector<double> counted;
      for (double m : moved) {
        if (m < moved[pu] && std::find(counted.begin(), counted.end(), m) == counted.end()) {
          counted.push_back(m);
          ++below;
        }
      }
      EXPECT_EQ(ranks[pu], below) << c.name << " position " << pu;
      if (std::find(seen.begin(), seen.end(), moved[pu]) == seen.end()) seen.push_back(moved[pu]);
    }
    EXPECT_EQ(D, static_cast<std::int64_t>(seen.size())) << c.name;
    if (std::string(c.name).rfind("common", 0) == 0) {
      EXPECT_EQ(ranks, v.rank[0]) << c.name;
      EXPECT_EQ(D, v.D[0]) << c.name;
    }
  }
}

TEST(RocResampling, StandardErrorsMatchTheSpreadOfEstimates) {
  std::mt19937_64 g(2024);
  const int reps = 200;
  std::vector<double> a1, s1, ad, sd;
  for (int rep = 0; rep < reps; ++rep) {
    auto s = MakeStep(Simulate(g, 300), false, {"x", "x2"});
    Req q;
    q.kind = 3;
    q.times = {1.0};
    q.stdErr = 1;
    q.samples = 200;
    q.seed = 1000 + rep;
    auto w = RunReq(*s, q);
    a1.push_back(w->times[0].slot[0]);
    s1.push_back(w->times[0].slot[2]);
    q.kind = 5;
    q.diff = 1;
    auto wd = RunReq(*s, q);
    ad.push_back(wd->times[0].pairs[3 * 1]);
    sd.push_back(wd->times[0].pairs[3 * 1 + 2]);
  }
  auto sdev = [](const std::vector<double>& v) {
    double m = 0, s2 = 0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) s2 += (x - m) * (x - m);
    return std::sqrt(s2 / static_cast<double>(v.size() - 1));
  };
  auto mean = [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m += x;
    return m / static_cast<double>(v.size());
  };
  std::printf("IPCW AUC(1):        mean SE %.5f, SD of estimates %.5f (ratio %.3f)\n", mean(s1),
              sdev(a1), mean(s1) / sdev(a1));
  std::printf("IPCW AUC(1) diff:   mean SE %.5f, SD of estimates %.5f (ratio %.3f)\n", mean(sd),
              sdev(ad), mean(sd) / sdev(ad));
  EXPECT_NEAR(mean(s1) / sdev(a1), 1.0, 0.15);
  EXPECT_NEAR(mean(sd) / sdev(ad), 1.0, 0.15);
}

// Systematic weights against random weights on lung: the IPCW AUC standard errors at three
// times with 50, 200 and 2000 systematic samples agree with 2000 random samples within Monte
// Carlo error (relative error of a standard error from B samples about 1 / sqrt(2 (B - 1))).
TEST(RocResampling, SystematicStandardErrorsAgreeWithRandomWeightsOnLung) {
  auto s = LungStep();
  Req q;
  q.times = {180, 365, 730};
  q.stdErr = 1;
  q.seed = 2024;
  q.samples = 2000;
  auto ref = RunReq(*s, q);
  std::printf("IPCW AUC (lung, age)   t=180    t=365    t=730\n");
  std::printf("  random     B=2000  %.5f  %.5f  %.5f\n", ref->times[0].slot[2], ref->times[1].slot[2],
              ref->times[2].slot[2]);
  q.systematic = 1;
  for (std::int32_t B : {50, 200, 2000}) {
    q.samples = B;
    auto w = RunReq(*s, q);
    auto again = RunReq(*s, q);
    std::printf("  systematic B=%-4d  %.5f  %.5f  %.5f\n", B, w->times[0].slot[2], w->times[1].slot[2],
                w->times[2].slot[2]);
    for (std::size_t i = 0; i < 3; ++i) {
      const double r = ref->times[i].slot[2], se = w->times[i].slot[2];
      ASSERT_FALSE(IsMissing(r));
      const double mc = r * std::sqrt(1.0 / (2.0 * (B - 1)) + 1.0 / (2.0 * 1999));
      EXPECT_NEAR(se, r, 3 * mc) << "B " << B << " time " << q.times[i];
      EXPECT_EQ(again->times[i].slot[2], se) << "reproducible per seed";
    }
  }
}

// A constant predictor ties every pair: AUC(t) is exactly 1/2 at every time, and its resampled
// standard error is missing (the samples do not vary), with one note for the source.
TEST(RocResampling, ConstantPredictorGivesOneHalfAndMissingStandardErrors) {
  std::mt19937_64 g(5);
  auto o = Simulate(g, 150);
  for (auto& r : o) r.x = 2.5;
  o.push_back({1e6, 0, 1, 2.5});  // a control is left after every event time
  auto s = MakeStep(o, false);
  Req q;
  q.stdErr = 1;
  q.samples = 40;
  auto w = RunReq(*s, q);
  ASSERT_GT(w->times.size(), 50u);
  for (const TimePoint& tp : w->times) {
    EXPECT_EQ(tp.slot[0], 0.5) << "time " << tp.time;
    EXPECT_TRUE(IsMissing(tp.slot[2])) << "time " << tp.time;
  }
  int notes = 0;
  for (int m : s->host.Numbers()) notes += m == 244;
  EXPECT_EQ(notes, 1);
}

// Where no control is left (the last observation is an event), AUC(t) is missing for every
// method, with one warning in the group (the first request's), and the integrated AUC leaves
// that time out.
TEST(RocRequest, NoControlLeftGivesMissingAucForEveryMethod) {
  std::vector<Obs> o;
  for (int i = 0; i < 12; ++i) o.push_back({static_cast<double>(i + 1), i % 4 != 1, 1, static_cast<double>((7 * i) % 12)});
  // The last time (12) is an event and nobody is left after it.
  auto s = MakeStep(o, false);
  for (std::uint32_t method : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(method);
    Req q;
    q.method = method;
    q.times = {6, 12};
    const std::size_t before = s->host.Numbers().size();
    int rc = -1;
    auto w = RunReq(*s, q, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(w->times.size(), 2u);
    EXPECT_FALSE(IsMissing(w->times[0].slot[0]));
    EXPECT_TRUE(IsMissing(w->times[1].slot[0]));
    int warnings = 0;
    for (std::size_t i = before; i < s->host.Numbers().size(); ++i) warnings += s->host.Numbers()[i] == 245;
    EXPECT_EQ(warnings, method == 1u ? 1 : 0);
  }
  // The integrated AUC over every event time equals the one over the times with controls.
  Req qi;
  qi.kind = 8;
  auto wi = RunReq(*s, qi);
  const RocView& v = *wi->view;
  std::vector<double> ofBlock(static_cast<std::size_t>(v.blocks), MissingValue());
  for (const TimePoint& tp : wi->times) ofBlock[static_cast<std::size_t>(tp.blocksUpTo - 1)] = tp.slot[0];
  EXPECT_TRUE(IsMissing(wi->times.back().slot[0]));
  const double iauc = ComputeIAUC(v, ofBlock, kNoTimeLimit);
  ofBlock.back() = 0.0;  // what IPCW gave before: it would pull the integral down
  EXPECT_GT(iauc, ComputeIAUC(v, ofBlock, kNoTimeLimit));
}

// Data without any event: one "no event" warning per request, no error, for every method.
TEST(RocRequest, NoEventGivesTheNoEventWarning) {
  std::vector<Obs> o;
  for (int i = 0; i < 10; ++i) o.push_back({static_cast<double>(i + 1), 0, 1, static_cast<double>(i % 3)});
  auto s = MakeStep(o, false);
  for (std::uint32_t method : {1u, 2u, 3u, 4u}) {
    for (std::uint32_t kind : {3u, 8u}) {
      Req q;
      q.method = method;
      q.kind = kind;
      q.times = kind == 3 ? std::vector<double>{5} : std::vector<double>{};
      int rc = -1;
      RunReq(*s, q, &rc);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s->host.Numbers().back(), 246);
    }
  }
  EXPECT_EQ(s->ctx.maxReturnCode, 4);
}

// The same refusal for the IPCW AUC resampling.
TEST(RocResampling, TooManyReplicatesRefuseTheResamplingWithAWarning) {
  auto o = RandomData(65, 40, false, true);
  o[2].f = 3e9;
  auto s = MakeStep(o, true);
  Req q;
  q.stdErr = 1;
  int rc = -1;
  auto w = RunReq(*s, q, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_FALSE(w->times.empty());
  EXPECT_FALSE(IsMissing(w->times[0].slot[0]));
  EXPECT_TRUE(IsMissing(w->times[0].slot[2]));
  const auto numbers = s->host.Numbers();
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 241), 1);
}

TEST(RocRequest, Messages) {
  std::mt19937_64 g(8);
  auto s = MakeStep(Simulate(g, 60), false, {"x"});
  const RocView v = View(*s);
  double firstEvent = -1, lastEvent = -1;
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    if (v.BlockEvents(b) > 0) {
      if (firstEvent < 0) firstEvent = v.blockTime[static_cast<std::size_t>(b)];
      lastEvent = v.blockTime[static_cast<std::size_t>(b)];
    }
  }
  auto last = [&](Step& st) { return st.host.Numbers().empty() ? 0 : st.host.Numbers().back(); };
  auto count = [&](Step& st, int number) {
    int c = 0;
    for (int m : st.host.Numbers()) c += m == number;
    return c;
  };
  // Times after the last and before the first event time: one warning each, times dropped.
  Req q;
  q.method = 3;
  q.times = {lastEvent + 1, lastEvent + 2, firstEvent / 2, firstEvent / 3, (firstEvent + lastEvent) / 2};
  int rc = -1;
  auto w = RunReq(*s, q, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count(*s, 105), 1);
  EXPECT_EQ(count(*s, 106), 1);
  EXPECT_EQ(w->times.size(), 1u);
  EXPECT_GE(s->ctx.maxReturnCode, 4);
  // Differences with one source.
  Req qd;
  qd.kind = 5;
  qd.diff = 1;
  RunReq(*s, qd, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(last(*s), 101);
  // HZ has no estimator.
  Req qh;
  qh.method = 5;
  RunReq(*s, qh, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(last(*s), 110);
  // A repeated listed time counts twice.
  Req qr;
  qr.method = 3;
  qr.times = {(firstEvent + lastEvent) / 2, (firstEvent + lastEvent) / 2};
  auto wr = RunReq(*s, qr);
  EXPECT_EQ(wr->timeCount, 2);
  EXPECT_EQ(wr->times.size(), 1u);
  // One time point with a graph: warning 107, the table instead.
  std::vector<Obs> one = {{1, 0, 1, 0.3}, {2, 1, 1, 0.1}, {3, 0, 1, 0.7}, {4, 0, 1, 0.2}};
  auto s1 = MakeStep(one, false);
  Req qg;
  qg.graph = 1;
  auto wg = RunReq(*s1, qg);
  EXPECT_EQ(last(*s1), 107);
  EXPECT_EQ(wg->plot, 0);
  EXPECT_EQ(wg->times.size(), 1u);
}

// ---- Output data sets ------------------------------------------------------------------------

// A stand-in for the host's BY operations: one BY variable (x2, variable 4) whose value in the
// current group is `gByValue`.
double gByValue = 0;
int FakeByVars(host::DataSet*, int* numbers, int max) {
  if (max > 0) numbers[0] = 4;
  return 1;
}
double FakeByNum(host::DataSet*, int) { return gByValue; }

struct OutputFixture {
  std::filesystem::path dir;
  runtime::Libraries libs;
  OutputFixture() {
    dir = std::filesystem::temp_directory_path() / ("kav_roc_out_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    libs.SetWork(dir.string());
    runtime::SetDataServices({&libs, nullptr});
  }
  ~OutputFixture() {
    runtime::SetDataServices({});
    std::filesystem::remove_all(dir);
  }
};

TEST(RocOutput, OutAucAndOutRocReadBack) {
  OutputFixture fx;
  std::mt19937_64 g(4);
  auto s = MakeStep(Simulate(g, 50), false, {"x", "x2"});
  s->host.rt.ops().output = runtime::DataOutputOps();
  s->host.rt.ops().byVars = FakeByVars;
  s->host.rt.ops().byNumValue = FakeByNum;
  const std::string aucName = "aucout", rocName = "rocout";
  // Two runs stand for two BY groups: the data sets are created once and grow.
  std::vector<std::unique_ptr<AucWork>> aucWork, rocWork;
  for (int group = 0; group < 2; ++group) {
    gByValue = 10 + group;
    Req qa;
    qa.kind = 4;
    qa.stdErr = 1;
    qa.samples = 20;
    qa.out = &aucName;
    s->Activate();
    AnalysisRequest ra = MakeRequest(qa);
    ASSERT_EQ(zrskauc(&s->ctx, &ra), 0);
    aucWork.push_back(RunReq(*s, qa));
    Req qr;
    qr.kind = 7;
    qr.method = 3;
    qr.times = {0.5, 1.0};
    qr.out = &rocName;
    AnalysisRequest rr = MakeRequest(qr);
    ASSERT_EQ(zrskauc(&s->ctx, &rr), 0);
    rocWork.push_back(RunReq(*s, qr));
  }
  ASSERT_EQ(RocOutputsClose(&s->ctx, true), 0);
  runtime::CsvOptions opt;
  auto auc = runtime::ReadCsv((fx.dir / "aucout.csv").string(), opt);
  auto roc = runtime::ReadCsv((fx.dir / "rocout.csv").string(), opt);
  ASSERT_TRUE(auc && roc);
  const std::vector<std::string> aucVars = {"x2", "_ID_", "_Source_", "t", "_AUC_", "_StdErr_", "_UpperAUC_", "_LowerAUC_"};
  const std::vector<std::string> rocVars = {"x2", "t", "_ID_", "_Source_", "_Cutoff_", "_Specificity_", "_Sensitivity_"};
  ASSERT_EQ(auc->VarCount(), static_cast<int>(aucVars.size()));
  for (std::size_t i = 0; i < aucVars.size(); ++i) EXPECT_EQ(auc->Var(static_cast<int>(i)).name, aucVars[i]);
  ASSERT_EQ(roc->VarCount(), static_cast<int>(rocVars.size()));
  for (std::size_t i = 0; i < rocVars.size(); ++i) EXPECT_EQ(roc->Var(static_cast<int>(i)).name, rocVars[i]);
  // Rows: per group, per source, per time point with a positive AUC.
  std::vector<std::vector<double>> expected;
  double group = 10;
  for (const auto& w : aucWork) {
    for (int k = 0; k < 2; ++k) {
      for (const TimePoint& tp : w->times) {
        const double a = tp.slot[3 * k];
        if (IsMissing(a) || !(a > 0)) continue;
        expected.push_back({static_cast<double>(k + 1), tp.time, a, tp.slot[3 * k + 2], group});
      }
    }
    group += 1;
  }
  ASSERT_EQ(auc->Rows(), static_cast<std::int64_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto r = static_cast<std::int64_t>(i);
    EXPECT_EQ(auc->Num(0, r), expected[i][4]);
    EXPECT_EQ(auc->Num(1, r), expected[i][0]);
    EXPECT_EQ(auc->Num(3, r), expected[i][1]);
    EXPECT_EQ(auc->Num(4, r), expected[i][2]);
    EXPECT_EQ(auc->Num(5, r), expected[i][3]);
    EXPECT_NEAR(auc->Num(6, r), std::min(1.0, expected[i][2] + 1.959963984540054 * expected[i][3]), 1e-12);
    EXPECT_NEAR(auc->Num(7, r), std::max(0.0, expected[i][2] - 1.959963984540054 * expected[i][3]), 1e-12);
  }
  std::int64_t r = 0;
  group = 10;
  for (const auto& w : rocWork) {
    for (std::size_t i = 0; i < w->times.size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        for (std::size_t c = 0; c < w->view->value[static_cast<std::size_t>(k)].size(); ++c, ++r) {
          ASSERT_LT(r, roc->Rows());
          EXPECT_EQ(roc->Num(0, r), group);
          EXPECT_EQ(roc->Num(1, r), w->times[i].time);
          EXPECT_EQ(roc->Num(2, r), k + 1);
          EXPECT_EQ(roc->Num(4, r), w->view->value[static_cast<std::size_t>(k)][c]);
          EXPECT_EQ(roc->Num(5, r), w->cells.Spec(i, k)[c]);
          EXPECT_EQ(roc->Num(6, r), w->cells.Sens(i, k)[c]);
        }
      }
    }
    group += 1;
  }
  EXPECT_EQ(r, roc->Rows());
}

}  // namespace
}  // namespace kav
