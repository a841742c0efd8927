// Accelerated-failure-time fits: row screening, aliasing sweep, the log likelihood with its
// analytic derivatives in b and the log scales (numerical in the generalized gamma shape),
// start values, the fit and its robust covariance.
#include "fit/aft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fit/newton.h"
#include "numeric/distributions.h"
#include "numeric/missing.h"

namespace kav::fit {

namespace {

using Index = std::size_t;

struct Prepared {
  const AftDistribution* dist = nullptr;
  int k = 0;  // active design columns
  Index n = 0;
  std::vector<double> x, y, w;
  std::vector<double> f, cw;     // Robust: each row's replicates and case weight (w = f cw)
  std::vector<std::int64_t> cl;  // Robust with clusters: each row's cluster
  std::vector<int> st;           // each row's stratum (empty: one scale)
  std::vector<std::uint8_t> ev;
  std::vector<int> active;
  std::vector<std::uint8_t> aliased;  // p
  std::int64_t rowsRead = 0, nonPositive = 0;
  double events = 0, censored = 0, sumLogEventTimes = 0;
  double replicates = 0;  // sum of the frequencies of the used rows
  int hugeColumn = -1;
  int nStrata = 1, emptyStratum = -1;
  bool hasScale = true, hasShape = false;
  [[nodiscard]] int nScale() const { return hasScale ? nStrata : 0; }
  [[nodiscard]] int nTheta() const { return k + nScale() + (hasShape ? 1 : 0); }
  [[nodiscard]] int Stratum(Index r) const { return st.empty() ? 0 : st[r]; }
};

int Prepare(const AftData& d, AftDist dist, double tol, Prepared* pr) {
  const Index n = d.time.size();
  const int p = d.p;
  const Index pp = static_cast<Index>(std::max(p, 0));
  pr->rowsRead = static_cast<std::int64_t>(n);
  if (p < 0 || !ValidAftDist(dist) || d.event.size() != n || (!d.freq.empty() && d.freq.size() != n) ||
      d.x.size() != n * pp || (!d.weight.empty() && d.weight.size() != n) ||
      (!d.strata.empty() && d.strata.size() != n) || (!d.cluster.empty() && d.cluster.size() != n))
    return kFitBadInput;
  pr->dist = &AftDistributionOf(dist);
  pr->hasScale = !(pr->dist->fixedScale > 0);
  pr->hasShape = pr->dist->hasShape;
  if (d.robust && pr->hasShape) return kFitBadInput;
  const bool logTime = pr->dist->logTime;
  std::vector<Index> rows;
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(d.time[i]) || !std::isfinite(d.event[i])) continue;
    if (!d.freq.empty() && !(std::isfinite(d.freq[i]) && d.freq[i] >= 1.0)) continue;
    if (!d.weight.empty() && !(std::isfinite(d.weight[i]) && d.weight[i] > 0)) continue;
    if (!d.strata.empty() && d.strata[i] < 0) return kFitBadInput;
    bool ok = true;
    for (Index j = 0; j < pp && ok; ++j) ok = std::isfinite(d.x[i * pp + j]);
    if (!ok) continue;
    if (logTime && !(d.time[i] > 0)) {
      ++pr->nonPositive;
      continue;
    }
    rows.push_back(i);
  }
  if (rows.empty()) return kFitNoData;
  std::int64_t highest = 0;
  for (Index i : rows) highest = d.strata.empty() ? 0 : std::max(highest, d.strata[i]);
  if (highest >= static_cast<std::int64_t>(rows.size())) return kFitBadInput;
  pr->nStrata = static_cast<int>(highest) + 1;
  if (pr->nStrata > 1 && !pr->hasScale) return kFitBadInput;
  std::vector<double> cross(pp * pp, 0.0);
  for (Index i : rows) {
    const double wi = d.freq.empty() ? 1.0 : std::floor(d.freq[i]);
    const double* xi = d.x.data() + i * pp;
    for (Index a = 0; a < pp; ++a)
      for (Index b = 0; b <= a; ++b) cross[a * pp + b] += wi * xi[a] * xi[b];
  }
  for (Index a = 0; a < pp; ++a)
    for (Index b = 0; b < a; ++b) cross[b * pp + a] = cross[a * pp + b];
  // Values whose squares overflow cannot be fitted; refused by name rather than aliased.
  for (Index a = 0; a < pp; ++a)
    if (!std::isfinite(cross[a * pp + a])) {
      pr->hugeColumn = static_cast<int>(a);
      return kFitHugeValues;
    }
  // A negative tolerance keeps every column (the likelihood over all p columns).
  pr->aliased = tol < 0 ? std::vector<std::uint8_t>(pp, 0) : FindAliased(cross, p, tol);
  for (int j = 0; j < p; ++j)
    if (!pr->aliased[static_cast<Index>(j)]) pr->active.push_back(j);
  pr->k = static_cast<int>(pr->active.size());
  const Index k = static_cast<Index>(pr->k);
  pr->n = rows.size();
  pr->x.resize(pr->n * k);
  pr->y.resize(pr->n);
  pr->w.resize(pr->n);
  pr->ev.resize(pr->n);
  if (d.robust) {
    pr->f.resize(pr->n);
    pr->cw.resize(pr->n);
    if (!d.cluster.empty()) pr->cl.resize(pr->n);
  }
  if (pr->nStrata > 1) pr->st.resize(pr->n);
  std::vector<double> stratumEvents(static_cast<Index>(pr->nStrata), 0.0);
  for (Index r = 0; r < pr->n; ++r) {
    const Index i = rows[r];
    const double fr = d.freq.empty() ? 1.0 : std::floor(d.freq[i]);
    const double cw = d.weight.empty() ? 1.0 : d.weight[i];
    pr->w[r] = fr * cw;
    pr->replicates += fr;
    if (d.robust) {
      pr->f[r] = fr;
      pr->cw[r] = cw;
      if (!d.cluster.empty()) pr->cl[r] = d.cluster[i];
    }
    if (pr->nStrata > 1) pr->st[r] = static_cast<int>(d.strata[i]);
    pr->ev[r] = d.event[i] != 0 ? 1 : 0;
    if (pr->ev[r]) stratumEvents[static_cast<Index>(pr->Stratum(r))] += 1;
    pr->y[r] = logTime ? std::log(d.time[i]) : d.time[i];
    if (pr->ev[r]) {
      pr->events += pr->w[r];
      if (logTime) pr->sumLogEventTimes += pr->w[r] * pr->y[r];
    } else {
      pr->censored += pr->w[r];
    }
    for (Index a = 0; a < k; ++a) pr->x[r * k + a] = d.x[i * pp + static_cast<Index>(pr->active[a])];
  }
  // A stratum without an event has no maximum in its scale (the censored rows alone push
  // sigma to a bound); the first one is named.
  if (pr->events > 0)
    for (int s = 0; s < pr->nStrata; ++s)
      if (stratumEvents[static_cast<Index>(s)] == 0) {
        pr->emptyStratum = s;
        return kFitNoEvents;
      }
  return kFitConverged;
}

// Log likelihood with analytic derivatives in b and tau = log(sigma) at shape q.
bool EvalFixedShape(const Prepared& pr, const std::vector<double>& theta, double q, bool derivs,
                    double* ll, std::vector<double>* grad, std::vector<double>* info) {
  const int k = pr.k;
  const int nt = pr.nTheta();
  const Index nk = static_cast<Index>(nt);
  const AftDistribution& fn = *pr.dist;
  const int ns = pr.nScale();
  std::vector<double> taus(static_cast<Index>(std::max(ns, 1)), std::log(fn.fixedScale > 0 ? fn.fixedScale : 1.0));
  std::vector<double> sigmas(taus.size());
  for (int s = 0; s < ns; ++s) taus[static_cast<Index>(s)] = theta[static_cast<Index>(k + s)];
  for (Index s = 0; s < taus.size(); ++s) {
    sigmas[s] = std::exp(taus[s]);
    if (!std::isfinite(sigmas[s]) || !(sigmas[s] > 0)) return false;
  }
  const double parms[2] = {q, 0.0};
  double total = 0;
  // Accumulate the negative Hessian on the k + ns leading parameters (packed lower); the log
  // scales of two strata share no row, so their cross terms are 0.
  const int kb = k + ns;
  std::vector<double> g(static_cast<Index>(kb), 0.0), h(static_cast<Index>(kb) * static_cast<Index>(kb + 1) / 2, 0.0);
  double out[kAftDerivCount];
  for (Index r = 0; r < pr.n; ++r) {
    const int s = pr.Stratum(r);
    const double tau = taus[static_cast<Index>(s)], sigma = sigmas[static_cast<Index>(s)];
    const double* x = &pr.x[r * static_cast<Index>(k)];
    double eta = 0;
    for (int a = 0; a < k; ++a) eta += x[a] * theta[static_cast<Index>(a)];
    const double z = (pr.y[r] - eta) / sigma;
    const int code = pr.ev[r] ? kCensorEvent : kCensorRight;
    double v = 0;
    if (fn.nll(code, &z, parms, &v) != 0) return false;
    const double w = pr.w[r];
    const double delta = pr.ev[r] ? 1.0 : 0.0;
    total -= w * (v + delta * tau);
    if (!derivs) continue;
    if (fn.deriv(code, &z, parms, out) != 0) return false;
    const double d1 = out[kAftD1], d2 = out[kAftD2];
    // d nll/d eta = -d1/sigma, d nll/d tau = -z d1 + delta;
    // d2/d eta2 = d2/sigma^2, d2/d eta d tau = (z d2 + d1)/sigma, d2/d tau2 = z d1 + z^2 d2.
    const double gb = w * d1 / sigma, hbb = w * d2 / (sigma * sigma);
    Index idx = 0;
    for (int a = 0; a < k; ++a) {
      g[static_cast<Index>(a)] += gb * x[a];
      const double ha = hbb * x[a];
      for (int b = 0; b <= a; ++b) h[idx++] += ha * x[b];
    }
    if (pr.hasScale) {
      const Index ks = static_cast<Index>(k + s);
      g[ks] += w * (z * d1 - delta);
      const double hbt = w * (z * d2 + d1) / sigma;
      idx = ks * (ks + 1) / 2;
      for (int a = 0; a < k; ++a) h[idx++] += hbt * x[a];
      h[idx + static_cast<Index>(s)] += w * (z * d1 + z * z * d2);
    }
  }
  if (!std::isfinite(total)) return false;
  *ll = total;
  if (!derivs) return true;
  grad->assign(nk, 0.0);
  info->assign(nk * nk, 0.0);
  Index idx = 0;
  for (int a = 0; a < kb; ++a) {
    (*grad)[static_cast<Index>(a)] = g[static_cast<Index>(a)];
    for (int b = 0; b <= a; ++b, ++idx)
      (*info)[static_cast<Index>(a) * nk + static_cast<Index>(b)] = (*info)[static_cast<Index>(b) * nk + static_cast<Index>(a)] = h[idx];
  }
  for (double v : *grad)
    if (!std::isfinite(v)) return false;
  for (double v : *info)
    if (!std::isfinite(v)) return false;
  return true;
}

// The full evaluation: for GAMMA the shape derivatives are central differences, the cross terms
// from differences of the analytic score.
bool Evaluate(const Prepared& pr, const std::vector<double>& theta, bool derivs, double* ll,
              std::vector<double>* grad, std::vector<double>* info) {
  if (!pr.hasShape) return EvalFixedShape(pr, theta, 0.0, derivs, ll, grad, info);
  const Index qi = static_cast<Index>(pr.nTheta() - 1);
  const double q = theta[qi];
  if (!EvalFixedShape(pr, theta, q, derivs, ll, grad, info)) return false;
  if (!derivs) return true;
  const double hq = 1e-4 * (1.0 + std::fabs(q));
  double lp = 0, lm = 0;
  std::vector<double> gp, gm, ip, im;
  if (!EvalFixedShape(pr, theta, q + hq, true, &lp, &gp, &ip) ||
      !EvalFixedShape(pr, theta, q - hq, true, &lm, &gm, &im))
    return false;
  const Index nk = qi + 1;
  (*grad)[qi] = (lp - lm) / (2 * hq);
  for (Index a = 0; a < qi; ++a) {
    const double c = -(gp[a] - gm[a]) / (2 * hq);
    (*info)[a * nk + qi] = (*info)[qi * nk + a] = c;
  }
  (*info)[qi * nk + qi] = -(lp - 2 * *ll + lm) / (hq * hq);
  return std::isfinite((*grad)[qi]) && std::isfinite((*info)[qi * nk + qi]);
}

// Least squares of y on the active columns (weighted by frequency), the scale from the
// residual spread and the intercept shifted by the mean of Z. Columns are assumed to include
// the intercept when the model has one; without one the shift is skipped.
std::vector<double> StartValues(const Prepared& pr, double tol) {
  const int k = pr.k;
  const Index kk = static_cast<Index>(k);
  std::vector<double> theta(static_cast<Index>(pr.nTheta()), 0.0);
  std::vector<double> xtx(kk * kk, 0.0), xty(kk, 0.0);
  double wsum = 0;
  for (Index r = 0; r < pr.n; ++r) {
    const double* x = &pr.x[r * kk];
    const double w = pr.w[r];
    wsum += w;
    for (Index a = 0; a < kk; ++a) {
      xty[a] += w * x[a] * pr.y[r];
      for (Index b = 0; b < kk; ++b) xtx[a * kk + b] += w * x[a] * x[b];
    }
  }
  std::vector<double> beta = xty;
  if (k > 0 && CholeskyFactor(xtx, k, tol))
    CholeskySolve(xtx, k, beta);
  else
    std::fill(beta.begin(), beta.end(), 0.0);
  double rss = 0;
  for (Index r = 0; r < pr.n; ++r) {
    double e = pr.y[r];
    for (Index a = 0; a < kk; ++a) e -= pr.x[r * kk + a] * beta[a];
    rss += pr.w[r] * e * e;
  }
  double sd = std::sqrt(rss / std::max(wsum - static_cast<double>(k), 1.0));
  if (!(sd > 1e-8)) sd = 1.0;
  const double sigma = pr.hasScale ? pr.dist->startScale(sd) : pr.dist->fixedScale;
  const double zmean = pr.dist->startZMean;
  // Find an intercept column (constant 1) to absorb the mean of Z.
  for (int a = 0; a < k; ++a) {
    bool one = true;
    for (Index r = 0; r < pr.n && one; ++r) one = pr.x[r * kk + static_cast<Index>(a)] == 1.0;
    if (one) {
      beta[static_cast<Index>(a)] -= zmean * sigma;
      break;
    }
  }
  for (Index a = 0; a < kk; ++a) theta[a] = beta[a];
  for (int s = 0; s < pr.nScale(); ++s) theta[kk + static_cast<Index>(s)] = std::log(sigma);
  return theta;
}

// The start of the fit. A distribution with a shape starts from the best of its shape starts:
// the fit of the start's distribution (no shape) with the shape appended; when none of them
// gives a finite likelihood, from its own least-squares start at the first start's shape.
std::vector<double> FitStart(const Prepared& pr, const FitOptions& options) {
  if (!pr.hasShape) return StartValues(pr, options.singular);
  std::vector<double> start;
  double best = -HUGE_VAL;
  for (const AftShapeStart& s : pr.dist->shapeStarts) {
    Prepared sub = pr;
    sub.dist = &AftDistributionOf(s.from);
    sub.hasShape = false;
    const Evaluator subEval = [&](const std::vector<double>& theta, bool derivs, double* ll,
                                  std::vector<double>* g, std::vector<double>* info) {
      return Evaluate(sub, theta, derivs, ll, g, info);
    };
    const NewtonResult r = MaximizeNewton(subEval, StartValues(sub, options.singular), options, true);
    std::vector<double> cand = r.theta;
    cand.push_back(s.shape);
    double ll = 0;
    if (Evaluate(pr, cand, false, &ll, nullptr, nullptr) && ll > best) {
      best = ll;
      start = cand;
    }
  }
  if (start.empty()) {
    start = StartValues(pr, options.singular);
    start.back() = pr.dist->shapeStarts[0].shape;
  }
  return start;
}

// A monotone likelihood: the last Newton step still above a thousandth of a design column's
// spread (or of a unit of log sigma) marks that parameter unbounded; returns whether any is.
// The spread of a constant column is 0, so the intercept is not judged.
bool FlagUnbounded(const Prepared& pr, const std::vector<double>& step, int p, std::vector<std::uint8_t>* unbounded) {
  const Index k = static_cast<Index>(pr.k);
  std::vector<double> mean(k, 0.0), var(k, 0.0);
  double wsum = 0;
  for (double w : pr.w) wsum += w;
  for (Index r = 0; r < pr.n; ++r)
    for (Index a = 0; a < k; ++a) mean[a] += pr.w[r] * pr.x[r * k + a] / wsum;
  for (Index r = 0; r < pr.n; ++r)
    for (Index a = 0; a < k; ++a) var[a] += pr.w[r] * (pr.x[r * k + a] - mean[a]) * (pr.x[r * k + a] - mean[a]) / wsum;
  bool separated = false;
  for (Index a = 0; a < k + static_cast<Index>(pr.nScale()); ++a) {
    const double spread = a < k ? std::sqrt(var[a]) : 1.0;
    if (std::fabs(step[a]) * spread > 1e-3) {
      (*unbounded)[a < k ? static_cast<Index>(pr.active[a]) : static_cast<Index>(p) + (a - k)] = 1;
      separated = true;
    }
  }
  return separated;
}

// The position in theta of each compressed parameter: the active columns, the log scales, the
// shape.
std::vector<int> Positions(const Prepared& pr, const AftFit& fit) {
  std::vector<int> pos(pr.active.begin(), pr.active.end());
  for (int s = 0; s < pr.nScale(); ++s) pos.push_back(fit.scaleIndex + s);
  if (pr.hasShape) pos.push_back(fit.shapeIndex);
  return pos;
}

// The robust covariance V B V over the compressed parameters (active columns and log scales;
// no shape), V = cov the inverse information: U_i = (d1 x_i / sigma, z d1 - delta at the log
// scale of the row's stratum) is row i's score per unit weight (EvalFixedShape's terms).
bool RobustCovariance(const Prepared& pr, const std::vector<double>& theta, const std::vector<double>& cov,
                      std::vector<double>* out) {
  const int k = pr.k;
  const Index nt = static_cast<Index>(pr.nTheta());
  const Index uk = static_cast<Index>(k);
  const AftDistribution& fn = *pr.dist;
  const double parms[2] = {0.0, 0.0};
  std::vector<double> u(pr.n * nt, 0.0);
  for (Index r = 0; r < pr.n; ++r) {
    const int s = pr.Stratum(r);
    const double sigma = pr.hasScale ? std::exp(theta[uk + static_cast<Index>(s)]) : fn.fixedScale;
    const double* x = &pr.x[r * uk];
    double eta = 0;
    for (Index a = 0; a < uk; ++a) eta += x[a] * theta[a];
    const double z = (pr.y[r] - eta) / sigma;
    double d[kAftDerivCount];
    if (fn.deriv(pr.ev[r] ? kCensorEvent : kCensorRight, &z, parms, d) != 0) return false;
    double* ur = &u[r * nt];
    for (Index a = 0; a < uk; ++a) ur[a] = d[kAftD1] * x[a] / sigma;
    if (pr.hasScale) ur[uk + static_cast<Index>(s)] = z * d[kAftD1] - (pr.ev[r] ? 1.0 : 0.0);
  }
  std::vector<double> own;
  if (pr.cl.empty()) {
    own.resize(pr.n);
    for (Index r = 0; r < pr.n; ++r) own[r] = pr.f[r] * pr.cw[r] * pr.cw[r];
  }
  SandwichCovariance(u, nt, cov, pr.w, own, pr.cl, out);
  for (double v : *out)
    if (!std::isfinite(v)) return false;
  return true;
}

// Lays the compressed estimates and covariance (active columns, scales, shape) out over theta
// and sets the scales and shape with their standard errors.
void LayOutEstimates(const Prepared& pr, const NewtonResult& nr, AftFit* fit) {
  const Index np = static_cast<Index>(fit->nParm);
  std::vector<int> pos = Positions(pr, *fit);
  const Index nt = pos.size();
  for (Index a = 0; a < nt; ++a) {
    const Index ja = static_cast<Index>(pos[a]);
    fit->estimate[ja] = nr.theta[a];
    for (Index b = 0; b < nt; ++b)
      fit->cov[ja * np + static_cast<Index>(pos[b])] = nr.cov.empty() ? MissingValue() : nr.cov[a * nt + b];
  }
  fit->covPacked = PackLower(fit->cov, fit->nParm);
  for (int k = 0; k < pr.nScale(); ++k) {
    const Index s = static_cast<Index>(fit->scaleIndex + k);
    fit->scales.push_back(std::exp(fit->estimate[s]));
    fit->logScaleSEs.push_back(std::sqrt(fit->cov[s * np + s]));
  }
  if (pr.hasScale) {
    fit->scale = fit->scales[0];
    fit->logScaleSE = fit->logScaleSEs[0];
  }
  if (pr.hasShape) {
    const Index s = static_cast<Index>(fit->shapeIndex);
    fit->shape = fit->estimate[s];
    fit->shapeSE = std::sqrt(fit->cov[s * np + s]);
  }
}

}  // namespace

int AftLogLikelihood(const AftData& data, AftDist dist, std::span<const double> theta,
                     AftDerivatives* out) {
  Prepared pr;
  const int st = Prepare(data, dist, -1.0, &pr);
  if (st != kFitConverged) return st;
  if (theta.size() != static_cast<Index>(pr.nTheta())) return kFitBadInput;
  const std::vector<double> t(theta.begin(), theta.end());
  if (!Evaluate(pr, t, true, &out->logLik, &out->grad, &out->info)) return kFitNumerical;
  return kFitConverged;
}

AftFit FitAft(const AftData& data, AftDist dist, const FitOptions& options) {
  AftFit fit;
  if (!ValidOptions(options)) return fit;
  Prepared pr;
  fit.status = Prepare(data, dist, options.singular, &pr);
  fit.rowsRead = pr.rowsRead;
  fit.rowsUsed = static_cast<std::int64_t>(pr.n);
  fit.nonPositiveTimes = pr.nonPositive;
  fit.events = pr.events;
  fit.censored = pr.censored;
  for (double w : pr.w) fit.weightSum += w;
  fit.emptyStratum = pr.emptyStratum;
  fit.logTime = !ValidAftDist(dist) || AftLogTime(dist);
  fit.hugeColumn = pr.hugeColumn;
  if (fit.status != kFitConverged) return fit;
  const int p = data.p;
  fit.nScale = pr.nScale();
  fit.nParm = p + fit.nScale + (pr.hasShape ? 1 : 0);
  fit.scaleIndex = pr.hasScale ? p : -1;
  fit.shapeIndex = pr.hasShape ? fit.nParm - 1 : -1;
  const Index np = static_cast<Index>(fit.nParm);
  fit.estimate.assign(np, 0.0);
  fit.cov.assign(np * np, 0.0);
  fit.aliased.assign(np, 0);
  for (int j = 0; j < p; ++j) fit.aliased[static_cast<Index>(j)] = pr.aliased[static_cast<Index>(j)];
  if (pr.events <= 0) {
    fit.status = kFitNoEvents;
    fit.covPacked = PackLower(fit.cov, fit.nParm);
    return fit;
  }
  // More parameters than observations (frequency-weighted, as replicated rows would count):
  // the likelihood has no maximum to find (a saturated fit drives the scale to 0).
  if (static_cast<double>(pr.nTheta()) > pr.replicates) {
    fit.status = kFitTooManyParameters;
    fit.covPacked = PackLower(fit.cov, fit.nParm);
    return fit;
  }
  const Evaluator eval = [&](const std::vector<double>& theta, bool derivs, double* ll,
                             std::vector<double>* g, std::vector<double>* info) {
    return Evaluate(pr, theta, derivs, ll, g, info);
  };
  const NewtonResult nr = MaximizeNewton(eval, FitStart(pr, options), options, true);
  fit.status = nr.status;
  fit.unbounded.assign(np, 0);
  if (!nr.step.empty() && (nr.status == kFitConverged || nr.status == kFitNotConverged) &&
      FlagUnbounded(pr, nr.step, p, &fit.unbounded))
    fit.status = kFitSeparation;
  fit.iterations = nr.iterations;
  fit.relGradient = nr.relGradient;
  fit.logLik = nr.logLik;
  fit.logLikTime = fit.logTime ? nr.logLik - pr.sumLogEventTimes : nr.logLik;
  LayOutEstimates(pr, nr, &fit);
  std::vector<double> rc;
  if (data.robust && !nr.cov.empty()) {
    fit.robustCov.assign(np * np, 0.0);
    if (!RobustCovariance(pr, nr.theta, nr.cov, &rc)) {
      std::fill(fit.robustCov.begin(), fit.robustCov.end(), MissingValue());
    } else {
      const std::vector<int> pos = Positions(pr, fit);
      for (Index a = 0; a < pos.size(); ++a)
        for (Index b = 0; b < pos.size(); ++b)
          fit.robustCov[static_cast<Index>(pos[a]) * np + static_cast<Index>(pos[b])] = rc[a * pos.size() + b];
    }
  }
  return fit;
}

}  // namespace kav::fit
