// The per-partition kernels of kav.dask: each takes the numpy arrays of one piece of the data
// (a partition, or the rows of one predictor bucket) and returns small summaries that the
// client merges; docs/distributed.md derives the algorithms and their cost. The formulas and
// tie conventions are those of the single-machine estimators (docs/survroc.md) and of the Cox
// fitter (fit/cox.cpp); the sums only run in another order.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "concordance/concordance.h"
#include "fit/fit.h"
#include "fit/newton.h"
#include "fit/tie_sums.h"
#include "python/partition.h"

namespace py = pybind11;

namespace {

using Index = std::size_t;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Checked length of a one-dimensional argument.
Index Length(const py::array& a, const char* what) {
  if (a.ndim() != 1) throw py::value_error(std::string(what) + ": expected a one-dimensional array");
  return static_cast<Index>(a.shape(0));
}

void SameLength(Index n, const py::array& a, const char* what) {
  if (Length(a, what) != n) throw py::value_error(std::string(what) + ": length differs from the time ranks");
}

py::array_t<double> ToArray(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Fenwick tree of weights over ranks 0..n-1: prefix sums in O(log n).
class Fenwick {
 public:
  explicit Fenwick(Index n) : t_(n + 1, 0.0) {}
  void Add(Index r, double v) {
    for (Index i = r + 1; i < t_.size(); i += i & (~i + 1)) t_[i] += v;
  }
  // Weight of ranks < r.
  double Below(Index r) const {
    double s = 0;
    for (Index i = r; i > 0; i -= i & (~i + 1)) s += t_[i];
    return s;
  }
  double At(Index r) const { return Below(r + 1) - Below(r); }
  double Total() const { return Below(t_.size() - 1); }

 private:
  std::vector<double> t_;
};

// The rows of one predictor bucket: global time rank, status, predictor, frequency; ordered by
// time rank, with the dense ranks of the predictor inside the bucket.
struct BucketRows {
  Index n = 0, distinct = 0;
  std::vector<Index> order;         // positions by ascending time rank
  std::vector<std::int64_t> trank;  // by position in `order`
  std::vector<std::uint8_t> event;
  std::vector<double> w;
  std::vector<Index> xrank;
};

BucketRows SortBucket(const I64& trank, const py::array_t<std::int8_t>& status, const F64& x,
                      const F64& w, Index nTimes) {
  BucketRows b;
  b.n = Length(trank, "time ranks");
  SameLength(b.n, status, "status");
  SameLength(b.n, x, "predictor");
  SameLength(b.n, w, "frequency");
  const std::int64_t* tr = trank.data();
  const double* xv = x.data();
  for (Index i = 0; i < b.n; ++i) {
    if (tr[i] < 0 || static_cast<Index>(tr[i]) >= nTimes) throw py::value_error("time rank out of range");
  }
  b.order.resize(b.n);
  std::iota(b.order.begin(), b.order.end(), Index{0});
  std::stable_sort(b.order.begin(), b.order.end(), [&](Index a, Index c) { return tr[a] < tr[c]; });
  std::vector<double> values(xv, xv + b.n);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  b.distinct = values.size();
  b.trank.resize(b.n);
  b.event.resize(b.n);
  b.w.resize(b.n);
  b.xrank.resize(b.n);
  for (Index p = 0; p < b.n; ++p) {
    const Index i = b.order[p];
    b.trank[p] = tr[i];
    b.event[p] = status.data()[i] != 0 ? 1 : 0;
    b.w[p] = w.data()[i];
    b.xrank[p] = static_cast<Index>(std::lower_bound(values.begin(), values.end(), xv[i]) - values.begin());
  }
  return b;
}

// Cumulative sums of a histogram over time ranks: le[r] = sum_{s <= r} h[s].
std::vector<double> CumLe(const F64& h, Index n, const char* what) {
  if (Length(h, what) != n) throw py::value_error(std::string(what) + ": expected one value per distinct time");
  std::vector<double> c(n);
  double s = 0;
  for (Index r = 0; r < n; ++r) c[r] = (s += h.data()[r]);
  return c;
}

// Harrell's and Uno's sums of one predictor bucket against the whole group. The bucket's rows
// are compared with one another exactly (rank trees over the bucket's predictor values); the
// rows of the other buckets enter through their time histograms alone, since every one of them
// has a smaller (lower buckets) or larger (upper buckets) predictor value:
//   ev, all      the group's events and observations per time rank (for H_j and ties in time)
//   lev, lall    the same over the buckets below this one, uev, uall above it
//   uno          per time rank the weight 1/G(t-)^2 of an event before TAU (Uno), else empty
// Harrell's pair counts follow the ascending sweep of the single-machine estimator: an event
// is compared with the events of earlier times, a censored observation with the events up to
// and including its time.
// The standard-error sums are those of the ordered-pair formula:
//   G_j = sum_l w_l sign(x_j - x_l) ([d_l, t_l <= t_j] - [d_j, t_j <= t_l])
//   H_j = E(<= t_j) + d_j (R(>= t_j) - 2 E(= t_j)),  tie_j: the part of H_j at x_l = x_j.
// Uno's sums weigh the pair of an event i and an observation with a strictly later time by
// 1/G(t_i-)^2. O(n log n) for n rows in the bucket, O(D) for D distinct times.
py::dict BucketConcordance(const I64& trank, const py::array_t<std::int8_t>& status, const F64& x,
                           const F64& w, const F64& ev, const F64& all, const F64& lev,
                           const F64& lall, const F64& uev, const F64& uall, const F64& uno,
                           bool harrellSe) {
  const Index D = Length(ev, "event histogram");
  const BucketRows b = SortBucket(trank, status, x, w, D);
  const std::vector<double> E = CumLe(ev, D, "events"), R = CumLe(all, D, "observations");
  const std::vector<double> LE = CumLe(lev, D, "lower events"), LA = CumLe(lall, D, "lower observations");
  const std::vector<double> UE = CumLe(uev, D, "upper events"), UA = CumLe(uall, D, "upper observations");
  const double totalAll = D > 0 ? R[D - 1] : 0, lowerAll = D > 0 ? LA[D - 1] : 0, upperAll = D > 0 ? UA[D - 1] : 0;
  auto before = [](const std::vector<double>& c, Index r) { return r > 0 ? c[r - 1] : 0.0; };
  const bool withUno = uno.size() > 0;
  std::vector<double> UL, UU;  // Uno-weighted events of the lower and upper buckets, cumulative
  if (withUno) {
    if (Length(uno, "Uno weights") != D) throw py::value_error("Uno weights: expected one value per distinct time");
    UL.resize(D);
    UU.resize(D);
    double sl = 0, su = 0;
    for (Index r = 0; r < D; ++r) {
      UL[r] = (sl += uno.data()[r] * lev.data()[r]);
      UU[r] = (su += uno.data()[r] * uev.data()[r]);
    }
  }
  long double smaller = 0, larger = 0, tiesX = 0;
  long double uSmaller = 0, uLarger = 0, uTies = 0;
  std::vector<double> g(b.n, 0.0), tie(b.n, 0.0);
  Fenwick events(b.distinct), unoEvents(withUno ? b.distinct : 0);
  // Ascending sweep: counts, the first half of G, the events-up-to-t_j part of tie_j.
  for (Index p = 0; p < b.n;) {
    Index q = p;
    while (q < b.n && b.trank[q] == b.trank[p]) ++q;
    const Index r = static_cast<Index>(b.trank[p]);
    std::vector<double> eqBefore;
    for (Index i = p; i < q; ++i) {
      const Index xr = b.xrank[i];
      const double f = b.w[i];
      if (b.event[i] != 0) {
        // Events of earlier times: the tree before this block's events join it.
        const double s = events.Below(xr), e = events.At(xr), l = events.Total() - s - e;
        smaller += static_cast<long double>(f) * (s + before(LE, r));
        larger += static_cast<long double>(f) * (l + before(UE, r));
        tiesX += static_cast<long double>(f) * e;
      }
      if (withUno) {
        // Uno: every observation against the events strictly before its time.
        const double s = unoEvents.Below(xr), e = unoEvents.At(xr), l = unoEvents.Total() - s - e;
        uSmaller += static_cast<long double>(f) * (s + before(UL, r));
        uLarger += static_cast<long double>(f) * (l + before(UU, r));
        uTies += static_cast<long double>(f) * e;
      }
      eqBefore.push_back(events.At(xr));
    }
    for (Index i = p; i < q; ++i) {
      if (b.event[i] == 0) continue;
      events.Add(b.xrank[i], b.w[i]);
      if (withUno) unoEvents.Add(b.xrank[i], b.w[i] * uno.data()[r]);
    }
    for (Index i = p; i < q; ++i) {
      const Index xr = b.xrank[i];
      const double s = events.Below(xr), e = events.At(xr), l = events.Total() - s - e;
      if (b.event[i] == 0) {
        // Censored: the events up to and including its own time.
        const double f = b.w[i];
        smaller += static_cast<long double>(f) * (s + LE[r]);
        larger += static_cast<long double>(f) * (l + UE[r]);
        tiesX += static_cast<long double>(f) * e;
      }
      g[i] = (s + LE[r]) - (l + UE[r]);
      tie[i] = e;
      if (b.event[i] != 0) tie[i] -= 2 * (e - eqBefore[i - p]);  // - 2 X_E(= t_j)
    }
    p = q;
  }
  py::dict out;
  // Seen from the later member: an earlier event with a larger value is a concordant pair.
  out["concordant"] = static_cast<double>(larger);
  out["discordant"] = static_cast<double>(smaller);
  out["ties_x"] = static_cast<double>(tiesX);
  if (withUno) {
    out["uno_concordant"] = static_cast<double>(uLarger);
    out["uno_discordant"] = static_cast<double>(uSmaller);
    out["uno_ties_x"] = static_cast<double>(uTies);
  }
  if (!harrellSe) return out;
  // Descending sweep: the observations from t_j on, for the events' second half of G.
  Fenwick fromHere(b.distinct);
  for (Index q = b.n; q > 0;) {
    Index p = q;
    while (p > 0 && b.trank[p - 1] == b.trank[q - 1]) --p;
    const Index r = static_cast<Index>(b.trank[p]);
    for (Index i = p; i < q; ++i) fromHere.Add(b.xrank[i], b.w[i]);
    for (Index i = p; i < q; ++i) {
      if (b.event[i] == 0) continue;
      const Index xr = b.xrank[i];
      const double s = fromHere.Below(xr), e = fromHere.At(xr), l = fromHere.Total() - s - e;
      const double lowerFrom = lowerAll - before(LA, r), upperFrom = upperAll - before(UA, r);
      g[i] -= (s + lowerFrom) - (l + upperFrom);
      tie[i] += e;
    }
    q = p;
  }
  long double W = 0, Sab = 0, Sbb = 0, Tie = 0, Rgg = 0, Rhh = 0, Rgh = 0;
  for (Index i = 0; i < b.n; ++i) {
    const Index r = static_cast<Index>(b.trank[i]);
    double h = E[r];
    if (b.event[i] != 0) h += (totalAll - before(R, r)) - 2 * ev.data()[r];
    const long double wp = b.w[i];
    W += wp;
    Sab += wp * g[i];
    Sbb += wp * h;
    Tie += wp * tie[i];
    Rgg += wp * g[i] * g[i];
    Rhh += wp * static_cast<long double>(h) * h;
    Rgh += wp * g[i] * h;
  }
  out["W"] = static_cast<double>(W);
  out["Sab"] = static_cast<double>(Sab);
  out["Sbb"] = static_cast<double>(Sbb);
  out["tie"] = static_cast<double>(Tie);
  out["Rgg"] = static_cast<double>(Rgg);
  out["Rhh"] = static_cast<double>(Rhh);
  out["Rgh"] = static_cast<double>(Rgh);
  return out;
}

// The delta-method standard error from the merged sums (missing: NaN): the single-machine
// estimator's own formula.
double MergedHarrellStdErr(double W, double Sab, double Sbb, double tie, double Rgg, double Rhh, double Rgh) {
  return kav::HarrellStdErrFromSums(W, Sab, Sbb, tie, Rgg, Rhh, Rgh);
}

// IPCW AUC(t) sums of one predictor bucket at the time points given by their last time rank
// `upto` (cases: events with rank <= upto weighing w / G(t-), caseWeight per rank; controls:
// rank > upto weighing w). Per time point: the bucket's own pair sum
// sum case x control ([x_i > x_j] + [x_i = x_j] / 2), its case total and its control total.
// The pairs with other buckets follow from the totals. O(n log n + n T).
py::tuple BucketAuc(const I64& trank, const py::array_t<std::int8_t>& status, const F64& x,
                    const F64& w, const F64& caseWeight, const I64& upto) {
  const Index n = Length(trank, "time ranks");
  SameLength(n, status, "status");
  SameLength(n, x, "predictor");
  SameLength(n, w, "frequency");
  const Index D = Length(caseWeight, "case weights"), T = Length(upto, "time points");
  std::vector<Index> order(n);
  std::iota(order.begin(), order.end(), Index{0});
  const double* xv = x.data();
  std::sort(order.begin(), order.end(), [&](Index a, Index c) { return xv[a] < xv[c]; });
  std::vector<double> within(T, 0.0), cases(T, 0.0), controls(T, 0.0);
  for (Index k = 0; k < T; ++k) {
    const std::int64_t u = upto.data()[k];
    long double num = 0, ctrlBelow = 0, caseTot = 0, ctrlTot = 0;
    for (Index p = 0; p < n;) {
      Index q = p;
      long double caseHere = 0, ctrlHere = 0;
      while (q < n && xv[order[q]] == xv[order[p]]) {
        const Index i = order[q++];
        const std::int64_t r = trank.data()[i];
        if (r < 0 || static_cast<Index>(r) >= D) throw py::value_error("time rank out of range");
        if (r > u) {
          ctrlHere += w.data()[i];
        } else if (status.data()[i] != 0) {
          caseHere += w.data()[i] * caseWeight.data()[r];
        }
      }
      num += caseHere * (ctrlBelow + 0.5L * ctrlHere);
      ctrlBelow += ctrlHere;
      caseTot += caseHere;
      ctrlTot += ctrlHere;
      p = q;
    }
    within[k] = static_cast<double>(num);
    cases[k] = static_cast<double>(caseTot);
    controls[k] = static_cast<double>(ctrlTot);
  }
  return py::make_tuple(ToArray(within), ToArray(cases), ToArray(controls));
}

// The Cox sums of one partition at beta, per distinct event time e of the group (0..E-1):
//   events at e: m (weight), d0 = sum w r, d1 = sum w r x, d2 = sum w r x x' (packed lower)
//   risk only at e: the same sums r0, r1, r2 over the censored rows whose time lies in
//   [t_e, t_{e+1}) (at risk up to and including t_e; rows before the first event time are at
//   no risk set and are left out)
// with r = exp(x'beta), x the centred design row; and over the events, sum w x'beta and
// sum w x. `slot` is e for every row (-1 before the first event time), `event` whether the row
// is an event (then its time is t_e). O(n k^2).
py::dict CoxPartitionSums(const I64& slot, const py::array_t<std::int8_t>& event, const F64& w,
                          const F64& x, const F64& beta, std::int64_t nEventTimes) {
  const Index n = Length(slot, "event-time slots");
  SameLength(n, event, "status");
  SameLength(n, w, "frequency");
  const Index k = Length(beta, "coefficients");
  if (x.ndim() != 2 || static_cast<Index>(x.shape(0)) != n || static_cast<Index>(x.shape(1)) != k)
    throw py::value_error("design: expected rows x coefficients");
  if (nEventTimes < 0) throw py::value_error("negative number of event times");
  const Index E = static_cast<Index>(nEventTimes), kk = k * (k + 1) / 2;
  const Index width = 1 + k + kk;
  std::vector<double> ev(E * width, 0.0), risk(E * width, 0.0), m(E, 0.0), gnum(k, 0.0);
  long double llnum = 0;
  const double* xs = x.data();
  for (Index i = 0; i < n; ++i) {
    const std::int64_t s = slot.data()[i];
    if (s < 0) continue;
    if (static_cast<Index>(s) >= E) throw py::value_error("event-time slot out of range");
    const double* xi = xs + i * k;
    double eta = 0;
    for (Index a = 0; a < k; ++a) eta += xi[a] * beta.data()[a];
    const double wi = w.data()[i], r = wi * std::exp(eta);
    double* acc = (event.data()[i] != 0 ? ev.data() : risk.data()) + static_cast<Index>(s) * width;
    acc[0] += r;
    Index idx = 1 + k;
    for (Index a = 0; a < k; ++a) {
      const double ra = r * xi[a];
      acc[1 + a] += ra;
      for (Index c = 0; c <= a; ++c) acc[idx++] += ra * xi[c];
    }
    if (event.data()[i] != 0) {
      m[static_cast<Index>(s)] += wi;
      llnum += static_cast<long double>(wi) * eta;
      for (Index a = 0; a < k; ++a) gnum[a] += wi * xi[a];
    }
  }
  py::dict out;
  out["events"] = ToArray(ev);
  out["risk"] = ToArray(risk);
  out["m"] = ToArray(m);
  out["llnum"] = static_cast<double>(llnum);
  out["gnum"] = ToArray(gnum);
  return out;
}

// The log partial likelihood, score and information from the merged per-event-time sums,
// latest time first: the risk set of t_e is every slot after e plus the censored rows of e,
// the tie group the events of e. BRESLOW and EFRON as in the single-machine fitter
// (c_l = l/m for EFRON, 0 for BRESLOW, Efron's sums over l in closed form above 64 ties).
py::tuple CoxCombine(const F64& events, const F64& risk, const F64& m, double llnum, const F64& gnum,
                     bool efron) {
  const Index k = Length(gnum, "score numerator"), kk = k * (k + 1) / 2, width = 1 + k + kk;
  const Index E = Length(m, "tie weights");
  if (Length(events, "event sums") != E * width || Length(risk, "risk sums") != E * width)
    throw py::value_error("event and risk sums: expected one row per event time");
  double ll = llnum;
  std::vector<double> g(gnum.data(), gnum.data() + k), h(kk, 0.0), s1(k), s2(kk);
  std::vector<double> run(width, 0.0), r(width);
  for (Index e = E; e-- > 0;) {
    const double* dv = events.data() + e * width;
    const double* rv = risk.data() + e * width;
    for (Index c = 0; c < width; ++c) r[c] = run[c] + rv[c];
    const double mm = m.data()[e];
    if (mm > 0) {
      const double r0 = r[0], d0 = dv[0];
      const double* r1 = r.data() + 1;
      const double* r2 = r.data() + 1 + k;
      const double* d1 = dv + 1;
      const double* d2 = dv + 1 + k;
      const double s0 = r0 + d0;
      for (Index a = 0; a < k; ++a) s1[a] = r1[a] + d1[a];
      for (Index q = 0; q < kk; ++q) s2[q] = r2[q] + d2[q];
      double logsum = 0, a0 = 0, a1 = 0, u2 = 0, uv = 0, v2 = 0;
      if (!efron || mm <= 1) {
        logsum = mm * std::log(s0);
        a0 = mm / s0;
        u2 = mm / (s0 * s0);
      } else {
        const kav::fit::EfronSums es = kav::fit::EfronTieSums(r0, d0, mm);
        logsum = es.logSum;
        a0 = es.a0;
        a1 = es.a1;
        u2 = es.u2;
        uv = es.uv;
        v2 = es.v2;
      }
      ll -= logsum;
      Index idx = 0;
      for (Index a = 0; a < k; ++a) {
        g[a] -= s1[a] * a0 - d1[a] * a1;
        for (Index c = 0; c <= a; ++c, ++idx) {
          const double sa = s1[a], sb = s1[c];
          h[idx] += s2[idx] * a0 - d2[idx] * a1 - (sa * sb * u2 - (sa * d1[c] + d1[a] * sb) * uv + d1[a] * d1[c] * v2);
        }
      }
    }
    for (Index c = 0; c < width; ++c) run[c] = r[c] + dv[c];
  }
  py::array_t<double> info({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(k)});
  Index idx = 0;
  for (Index a = 0; a < k; ++a)
    for (Index c = 0; c <= a; ++c, ++idx) info.mutable_at(a, c) = info.mutable_at(c, a) = h[idx];
  return py::make_tuple(ll, ToArray(g), info);
}

// The fitters' Newton-Raphson with step halving, its convergence rule and its statuses, over
// an evaluator in Python (one pass over the cluster per call): evaluate(theta, derivs) returns
// (log likelihood, score, information) or None when the value is not finite.
py::dict MaximizeNewton(const py::function& evaluate, std::vector<double> start, int maxIter,
                        int maxHalving, double gconv, double singular) {
  kav::fit::FitOptions options;
  options.maxIter = maxIter;
  options.maxHalving = maxHalving;
  options.gconv = gconv;
  options.singular = singular;
  if (!kav::fit::ValidOptions(options)) throw py::value_error("Newton options out of range");
  const Index k = start.size();
  const kav::fit::Evaluator eval = [&](const std::vector<double>& theta, bool derivs, double* ll,
                                       std::vector<double>* g, std::vector<double>* info) {
    py::object res = evaluate(ToArray(theta), derivs);
    if (res.is_none()) return false;
    auto t = res.cast<py::tuple>();
    *ll = t[0].cast<double>();
    if (!std::isfinite(*ll)) return false;
    if (derivs) {
      *g = t[1].cast<std::vector<double>>();
      auto im = t[2].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
      if (g->size() != k || static_cast<Index>(im.size()) != k * k) throw py::value_error("evaluator: wrong sizes");
      info->assign(im.data(), im.data() + k * k);
      for (double v : *g)
        if (!std::isfinite(v)) return false;
      for (double v : *info)
        if (!std::isfinite(v)) return false;
    }
    return true;
  };
  const kav::fit::NewtonResult nr = kav::fit::MaximizeNewton(eval, std::move(start), options, false);
  py::dict out;
  out["status"] = nr.status;
  out["status_text"] = std::string(kav::fit::FitStatusText(nr.status));
  out["iterations"] = nr.iterations;
  out["loglik"] = nr.logLik;
  out["rel_gradient"] = nr.relGradient;
  out["theta"] = ToArray(nr.theta);
  out["cov"] = ToArray(nr.cov);
  out["info"] = ToArray(nr.info);
  out["step"] = ToArray(nr.step);
  return out;
}

}  // namespace

namespace kav::python {

void BindPartitionKernels(py::module_& m) {
  m.def("bucket_concordance", &BucketConcordance, py::arg("trank"), py::arg("status"), py::arg("x"),
        py::arg("w"), py::arg("ev"), py::arg("all"), py::arg("lev"), py::arg("lall"), py::arg("uev"),
        py::arg("uall"), py::arg("uno"), py::arg("harrell_se"),
        "Harrell's and Uno's sums of one predictor bucket against the group's time histograms.");
  m.def("harrell_se_from_sums", &MergedHarrellStdErr,
        "Delta-method standard error of Harrell's concordance from the merged sums.");
  m.def("bucket_auc", &BucketAuc, "IPCW AUC(t) sums of one predictor bucket.");
  m.def("cox_partition_sums", &CoxPartitionSums, "Cox sums of one partition per event time.");
  m.def("cox_combine", &CoxCombine, "Cox log likelihood, score and information from merged sums.");
  m.def("maximize_newton", &MaximizeNewton, py::arg("evaluate"), py::arg("start"),
        py::arg("max_iter"), py::arg("max_halving"), py::arg("gconv"), py::arg("singular"),
        "The fitters' Newton-Raphson over a Python evaluator.");
}

}  // namespace kav::python
