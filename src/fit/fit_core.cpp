// Fit statuses, the Newton-Raphson maximiser with step halving, Cholesky with a pivot tolerance,
// the aliasing sweep and Wald chi-squares.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "fit/fit.h"
#include "fit/newton.h"
#include "numeric/kernels.h"

namespace kav::fit {

// Maps each FitStatus to its text; any other integer, including the unused codes between and
// beyond them, gets "unknown status".
const char* FitStatusText(int status) {
  switch (status) {
    case kFitConverged: return "converged";
    case kFitNoData: return "no usable observation";
    case kFitNoEvents: return "no event among the usable observations";
    case kFitSingular: return "singular information matrix";
    case kFitSeparation: return "the likelihood increases without bound (separation)";
    case kFitNotConverged: return "iteration limit reached without convergence";
    case kFitNumerical: return "the likelihood cannot be evaluated (overflow)";
    case kFitBadInput: return "invalid input to the fitter";
    case kFitWorkBound: return "the tied event times need more work than the tie method allows";
    case kFitHugeValues: return "the values of a design column are too large for the fit";
    case kFitTooManyParameters: return "more parameters than the data can estimate";
    default: return "unknown status";
  }
}

// Accepts non-negative iteration and halving limits, a positive gconv and a pivot tolerance in [0,
// 1); singular = 1 would reject every pivot, since a reduced diagonal never exceeds its original.
bool ValidOptions(const FitOptions& options) {
  return options.maxIter >= 0 && options.maxHalving >= 0 && options.gconv > 0 &&
         options.singular >= 0 && options.singular < 1;
}

namespace {
// Row-major index of (i, j) in a matrix with k columns, widened to size_t before multiplying so
// large orders cannot overflow int.
std::size_t At(int i, int j, int k) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(k) + static_cast<std::size_t>(j);
}
}  // namespace

// In-place Cholesky that reads and writes only the lower triangle (the upper keeps the input).
// Column j fails when its original diagonal is not positive, its reduced pivot d is not above tol
// times that diagonal, or d is not finite. Example: {4, 2; 2, 1}: pivot 2, then l10 = 1 and d = 1
// - 1 = 0, so it fails for any tol >= 0.
bool CholeskyFactor(std::vector<double>& a, int k, double tol) {
  for (int j = 0; j < k; ++j) {
    const double orig = a[At(j, j, k)];
    double d = orig;
    for (int l = 0; l < j; ++l) d -= a[At(j, l, k)] * a[At(j, l, k)];
    if (!(orig > 0) || !(d > tol * orig) || !std::isfinite(d)) return false;
    const double piv = std::sqrt(d);
    a[At(j, j, k)] = piv;
    for (int i = j + 1; i < k; ++i) {
      double s = a[At(i, j, k)];
      for (int l = 0; l < j; ++l) s -= a[At(i, l, k)] * a[At(j, l, k)];
      a[At(i, j, k)] = s / piv;
    }
  }
  return true;
}

// Solves L L' x = b in place from the lower factor: forward substitution for L y = b, then
// backward for L' x = y, reading L' as the transpose of the lower triangle.
void CholeskySolve(const std::vector<double>& l, int k, std::vector<double>& b) {
  for (int i = 0; i < k; ++i) {
    double s = b[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j) s -= l[At(i, j, k)] * b[static_cast<std::size_t>(j)];
    b[static_cast<std::size_t>(i)] = s / l[At(i, i, k)];
  }
  for (int i = k - 1; i >= 0; --i) {
    double s = b[static_cast<std::size_t>(i)];
    for (int j = i + 1; j < k; ++j) s -= l[At(j, i, k)] * b[static_cast<std::size_t>(j)];
    b[static_cast<std::size_t>(i)] = s / l[At(i, i, k)];
  }
}

// Builds the inverse column by column by solving against each unit vector; cost O(k^3).
std::vector<double> CholeskyInverse(const std::vector<double>& l, int k) {
  std::vector<double> inv(static_cast<std::size_t>(k) * static_cast<std::size_t>(k), 0.0);
  std::vector<double> e(static_cast<std::size_t>(k));
  for (int c = 0; c < k; ++c) {
    std::fill(e.begin(), e.end(), 0.0);
    e[static_cast<std::size_t>(c)] = 1.0;
    CholeskySolve(l, k, e);
    for (int r = 0; r < k; ++r) inv[At(r, c, k)] = e[static_cast<std::size_t>(r)];
  }
  // Symmetrise the rounding.
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < r; ++c) {
      // The two triangles come from different solves and can differ in the last bits; averaging
      // makes the covariance exactly symmetric.
      const double m = 0.5 * (inv[At(r, c, k)] + inv[At(c, r, k)]);
      inv[At(r, c, k)] = inv[At(c, r, k)] = m;
    }
  return inv;
}

// Marks as aliased any column that is zero or non-positive on the diagonal, or whose residual is
// at most tol times its own sum of squares. Aliased columns take no part in later reductions.
// Example: {1, 1; 1, 1}: column 0 gives l10 = 1, column 1 has d = 1 - 1 = 0 and is aliased.
std::vector<std::uint8_t> FindAliased(const std::vector<double>& c, int p, double tol) {
  // Cholesky in column order over the kept columns: row j of the factor holds the regression of
  // column j on the kept earlier columns; d is its residual sum of squares.
  std::vector<std::uint8_t> aliased(static_cast<std::size_t>(p), 0);
  std::vector<double> l(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0.0);
  for (int j = 0; j < p; ++j) {
    const double orig = c[At(j, j, p)];
    double d = orig;
    for (int m = 0; m < j; ++m)
      if (!aliased[static_cast<std::size_t>(m)]) d -= l[At(j, m, p)] * l[At(j, m, p)];
    if (!(orig > 0) || !(d > tol * orig)) {
      aliased[static_cast<std::size_t>(j)] = 1;
      continue;
    }
    const double piv = std::sqrt(d);
    l[At(j, j, p)] = piv;
    for (int i = j + 1; i < p; ++i) {
      double s = c[At(i, j, p)];
      for (int m = 0; m < j; ++m)
        if (!aliased[static_cast<std::size_t>(m)]) s -= l[At(i, m, p)] * l[At(j, m, p)];
      l[At(i, j, p)] = s / piv;
    }
  }
  return aliased;
}

WaldTest WaldChiSquare(std::span<const double> estimate, std::span<const double> cov,
                       std::span<const int> columns, std::span<const std::uint8_t> aliased,
                       double tol) {
  WaldTest out;
  const int dim = static_cast<int>(estimate.size());
  std::vector<int> cols;
  for (int c : columns) {
    // Out-of-range indices are skipped silently rather than rejected.
    if (c < 0 || c >= dim) continue;
    if (!aliased.empty() && aliased[static_cast<std::size_t>(c)]) continue;
    cols.push_back(c);
  }
  const int k = static_cast<int>(cols.size());
  // A covariance smaller than dim x dim, or no column left, gives chiSq 0 with df 0.
  if (k == 0 || cov.size() < static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim))
    return out;
  std::vector<double> v(static_cast<std::size_t>(k) * static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) v[At(i, j, k)] = cov[At(cols[static_cast<std::size_t>(i)], cols[static_cast<std::size_t>(j)], dim)];
  // Drop dependent columns of V_SS (a generalized inverse), then solve on the rest.
  const std::vector<std::uint8_t> dep = FindAliased(v, k, tol);
  std::vector<int> keep;
  for (int i = 0; i < k; ++i)
    if (!dep[static_cast<std::size_t>(i)]) keep.push_back(i);
  const int r = static_cast<int>(keep.size());
  if (r == 0) return out;
  std::vector<double> sub(static_cast<std::size_t>(r) * static_cast<std::size_t>(r));
  std::vector<double> b(static_cast<std::size_t>(r));
  for (int i = 0; i < r; ++i) {
    b[static_cast<std::size_t>(i)] = estimate[static_cast<std::size_t>(cols[static_cast<std::size_t>(keep[static_cast<std::size_t>(i)])])];
    for (int j = 0; j < r; ++j)
      sub[At(i, j, r)] = v[At(keep[static_cast<std::size_t>(i)], keep[static_cast<std::size_t>(j)], k)];
  }
  std::vector<double> x = b;
  // Tolerance 0 here because near-dependence was already removed by the sweep above; a failing
  // factor still returns the empty result.
  if (!CholeskyFactor(sub, r, 0.0)) return out;
  CholeskySolve(sub, r, x);
  double chi = 0;
  // b' x with x = V_SS^-1 b is the quadratic form of the Wald statistic.
  for (int i = 0; i < r; ++i) chi += b[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
  out.chiSq = chi;
  out.df = r;
  return out;
}

std::vector<double> PackLower(std::span<const double> full, int n) {
  // n(n+1)/2 entries; zisub places (i, j), j <= i, by rows of the lower triangle.
  std::vector<double> packed(static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      packed[static_cast<std::size_t>(zisub(i, j))] = full[At(i, j, n)];
  return packed;
}

namespace {

// Factors info (a copy) and forms the Newton step; with ridge, inflates the diagonal until the
// factor exists. Returns false when no factor was found.
bool NewtonStep(const std::vector<double>& info, const std::vector<double>& grad, int k, double tol,
                bool ridge, std::vector<double>* factor, std::vector<double>* step, bool* ridged) {
  *ridged = false;
  *factor = info;
  if (CholeskyFactor(*factor, k, tol)) {
    *step = grad;
    CholeskySolve(*factor, k, *step);
    return true;
  }
  if (!ridge) return false;
  // Ridge tries lambda = 1e-6, 1e-5, ..., 1e5 (twelve values). Each diagonal becomes |d|(1 +
  // lambda) + lambda, so a zero or negative diagonal still becomes positive.
  for (double lambda = 1e-6; lambda < 1e6; lambda *= 10) {
    *factor = info;
    for (int j = 0; j < k; ++j) {
      const double d = std::fabs(info[At(j, j, k)]);
      (*factor)[At(j, j, k)] = d * (1 + lambda) + lambda;
    }
    if (CholeskyFactor(*factor, k, tol)) {
      *step = grad;
      CholeskySolve(*factor, k, *step);
      *ridged = true;
      return true;
    }
  }
  return false;
}

}  // namespace

NewtonResult MaximizeNewton(const Evaluator& eval, std::vector<double> start,
                            const FitOptions& options, bool ridge) {
  NewtonResult r;
  const int k = static_cast<int>(start.size());
  r.theta = std::move(start);
  // The start must evaluate with derivatives; otherwise nothing is iterated.
  if (!eval(r.theta, true, &r.logLik, &r.grad, &r.info)) {
    r.status = kFitNumerical;
    return r;
  }
  bool polished = false;
  std::vector<double> factor, step, trial, tgrad, tinfo;
  for (;;) {
    bool ridged = false;
    if (!NewtonStep(r.info, r.grad, k, options.singular, ridge, &factor, &step, &ridged)) {
      r.status = kFitSingular;
      break;
    }
    double gs = 0;
    for (int j = 0; j < k; ++j) gs += r.grad[static_cast<std::size_t>(j)] * step[static_cast<std::size_t>(j)];
    // A ridged step is not a true Newton step, so its criterion is set to infinity and can never
    // count as convergence.
    r.relGradient = ridged ? std::numeric_limits<double>::infinity()
                           : std::fabs(gs) / (std::fabs(r.logLik) + 1e-6);
    if (!ridged) {
      // cov and step always describe the last iterate whose information factored without ridge; a
      // ridged iterate clears them.
      r.cov = CholeskyInverse(factor, k);
      r.step = step;
    } else {
      r.cov.clear();
      r.step.clear();
    }
    // Convergence needs the criterion at two successive iterates: the first sets polished, one
    // more full step is taken, and the loop ends when the criterion holds again there.
    if (!ridged && r.relGradient < options.gconv) {
      if (polished) break;
      polished = true;
    } else {
      polished = false;
    }
    // At the iteration limit a polished iterate leaves status unset here, so it keeps the value
    // NewtonResult starts with.
    if (r.iterations >= options.maxIter) {
      if (!polished) r.status = kFitNotConverged;
      break;
    }
    // Step with halving.
    // The full step is evaluated with its derivatives (it is nearly always accepted, and one
    // pass then serves both); halved steps first test the likelihood alone.
    double scale = 1.0;
    bool accepted = false, haveDerivs = false;
    double tll = 0;
    // Up to maxHalving + 1 trials with scales 1, 1/2, 1/4, ...; a trial whose evaluation fails is
    // treated as a decrease and halved again.
    for (int h = 0; h <= options.maxHalving; ++h, scale *= 0.5) {
      trial = r.theta;
      for (int j = 0; j < k; ++j) trial[static_cast<std::size_t>(j)] += scale * step[static_cast<std::size_t>(j)];
      haveDerivs = h == 0;
      if (!eval(trial, haveDerivs, &tll, haveDerivs ? &tgrad : nullptr, haveDerivs ? &tinfo : nullptr)) continue;
      // Accepts a drop only within rounding: with logLik = -100 a trial down to -100 - 1.01e-10
      // still passes.
      if (tll >= r.logLik - 1e-12 * (std::fabs(r.logLik) + 1.0)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // No point along the step is better: at a maximum within rounding when the criterion
      // already holds, otherwise the iteration is stuck.
      if (!polished) r.status = r.relGradient < options.gconv ? kFitConverged : kFitNotConverged;
      break;
    }
    // A halved step was accepted on the likelihood alone; its gradient and information are needed
    // for the next iteration, and failing to get them ends the fit as numerical.
    if (!haveDerivs && !eval(trial, true, &tll, &tgrad, &tinfo)) {
      r.status = kFitNumerical;
      break;
    }
    r.theta = trial;
    r.logLik = tll;
    r.grad = tgrad;
    r.info = tinfo;
    ++r.iterations;
  }
  // A singular information leaves no trustworthy covariance or step, so stale ones from an earlier
  // iterate are removed.
  if (r.status == kFitSingular) {
    r.cov.clear();
    r.step.clear();
  }
  return r;
}

void SandwichCovariance(std::span<const double> u, std::size_t k, std::span<const double> v,
                        std::span<const double> w, std::span<const double> own,
                        std::span<const std::int64_t> cluster, std::vector<double>* out) {
  // Guards the division when there are no parameters; u is expected to hold n full rows of k.
  const std::size_t n = k == 0 ? 0 : u.size() / k;
  std::vector<double> b(k * k, 0.0);
  const auto addOuter = [&](const double* g, double c) {
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t q = 0; q < k; ++q) b[a * k + q] += c * g[a] * g[q];
  };
  if (cluster.empty()) {
    for (std::size_t r = 0; r < n; ++r) addOuter(&u[r * k], own[r]);
  } else {
    std::vector<std::size_t> order(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
    // Sorting by key, then by row, makes each cluster's rows contiguous and the summation order
    // reproducible.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t q) {
      return cluster[a] != cluster[q] ? cluster[a] < cluster[q] : a < q;
    });
    std::vector<double> g(k);
    for (std::size_t i = 0; i < n;) {
      std::fill(g.begin(), g.end(), 0.0);
      std::size_t j = i;
      // Residuals are summed within the cluster before the outer product. Example: k = 1, two rows
      // of one cluster with w = 1 and u = {1, -1}: g = 0, so the cluster adds nothing to B.
      for (; j < n && cluster[order[j]] == cluster[order[i]]; ++j)
        for (std::size_t a = 0; a < k; ++a) g[a] += w[order[j]] * u[order[j] * k + a];
      addOuter(g.data(), 1.0);
      i = j;
    }
  }
  std::vector<double> vb(k * k, 0.0);
  out->assign(k * k, 0.0);
  // Forms V B first, then (V B) V, two k^3 products.
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t q = 0; q < k; ++q) vb[a * k + q] += v[a * k + c] * b[c * k + q];
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t q = 0; q < k; ++q) (*out)[a * k + q] += vb[a * k + c] * v[c * k + q];
}

}  // namespace kav::fit
