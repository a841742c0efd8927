// Harrell's concordance within strata and over (start, stop] risk sets, with the
// infinitesimal-jackknife standard error: one backward sweep in time per stratum.
#include "concordance/risk_set_concordance.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "numeric/rank_weight_tree.h"

namespace kav {

namespace {

struct Influence {
  std::vector<double> conc, disc, tied;  // per row: partner weight of each kind
};

struct Sums {
  double conc = 0, disc = 0, tiedX = 0, tiedY = 0, tiedXY = 0;
};

// One stratum (the rows `idx`). Going back in time, a row joins the at-risk tree at its stop
// time (a censored row before the events of its time, so that it is compared with them) and
// leaves it when the sweep passes its start; the events of one time are compared with the tree
// before they join it. The tree of the events passed so far gives each row its pairs as a
// partner: the events it faced are those added while it was in the tree (subtracted when it
// joins, added when it leaves).
void SweepStratum(const RiskSetRows& rows, std::span<const double> score, std::vector<std::size_t>& idx,
                  Sums* sums, Influence* inf) {
  // Dense ranks of the stratum's scores.
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
  std::vector<std::int64_t> rank(idx.size());
  std::int64_t D = 0;
  for (std::size_t p = 0; p < idx.size(); ++p) {
    if (p > 0 && score[idx[p]] != score[idx[p - 1]]) ++D;
    rank[p] = D;
  }
  ++D;
  // rankOf by position in idx; order positions by stop (descending, censored first) and start.
  std::vector<std::size_t> byStop(idx.size()), byStart;
  std::iota(byStop.begin(), byStop.end(), std::size_t{0});
  std::sort(byStop.begin(), byStop.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t ra = idx[a], rb = idx[b];
    if (rows.stop[ra] != rows.stop[rb]) return rows.stop[ra] > rows.stop[rb];
    if (rows.event[ra] != rows.event[rb]) return rows.event[ra] < rows.event[rb];
    return rank[a] < rank[b];  // the events of one time grouped by rank (pairs tied in x and y)
  });
  const bool hasStart = !rows.start.empty();
  if (hasStart) {
    byStart.resize(idx.size());
    std::iota(byStart.begin(), byStart.end(), std::size_t{0});
    std::sort(byStart.begin(), byStart.end(),
              [&](std::size_t a, std::size_t b) { return rows.start[idx[a]] > rows.start[idx[b]]; });
  }
  RankWeightTree atRisk, events;
  atRisk.Reset(D);
  events.Reset(D);
  double s, e, l;
  // A partner row against the events passed: it is concordant with the events of larger score.
  auto partner = [&](std::size_t p, double sign) {
    events.Query(rank[p], &s, &e, &l);
    const std::size_t r = idx[p];
    inf->conc[r] += sign * l;
    inf->disc[r] += sign * s;
    inf->tied[r] += sign * e;
  };
  std::vector<char> left(hasStart ? idx.size() : 0, 0);
  std::size_t nextStart = 0;
  for (std::size_t i = 0; i < byStop.size();) {
    const std::size_t p = byStop[i];
    const std::size_t r = idx[p];
    if (rows.event[r] == 0) {
      partner(p, -1.0);
      atRisk.Add(rank[p], rows.freq[r]);
      ++i;
      continue;
    }
    const double t = rows.stop[r];
    // Rows whose interval starts at or after t are not at risk at t.
    if (hasStart) {
      for (; nextStart < byStart.size() && rows.start[idx[byStart[nextStart]]] >= t; ++nextStart) {
        const std::size_t q = byStart[nextStart];
        partner(q, 1.0);
        atRisk.Add(rank[q], -rows.freq[idx[q]]);
        left[q] = 1;
      }
    }
    std::size_t j = i;
    double F = 0, G = 0;  // event weight of the time, and of its current run of one rank
    for (; j < byStop.size() && rows.stop[idx[byStop[j]]] == t && rows.event[idx[byStop[j]]] != 0; ++j) {
      const std::size_t q = byStop[j];
      const std::size_t rq = idx[q];
      const double f = rows.freq[rq];
      if (j > i && rank[q] != rank[byStop[j - 1]]) {
        sums->tiedXY += G * (G - 1) / 2;
        G = 0;
      }
      F += f;
      G += f;
      atRisk.Query(rank[q], &s, &e, &l);
      sums->conc += f * s;
      sums->disc += f * l;
      sums->tiedX += f * e;
      inf->conc[rq] += s;
      inf->disc[rq] += l;
      inf->tied[rq] += e;
    }
    sums->tiedXY += G * (G - 1) / 2;
    sums->tiedY += F * (F - 1) / 2;
    for (std::size_t k = i; k < j; ++k) events.Add(rank[byStop[k]], rows.freq[idx[byStop[k]]]);
    for (std::size_t k = i; k < j; ++k) {
      partner(byStop[k], -1.0);
      atRisk.Add(rank[byStop[k]], rows.freq[idx[byStop[k]]]);
    }
    i = j;
  }
  // Rows still at risk at the first time faced every event added since they joined.
  for (std::size_t p = 0; p < idx.size(); ++p) {
    if (!hasStart || left[p] == 0) partner(p, 1.0);
  }
}

}  // namespace

RiskSetConcordance RiskSetHarrell(const RiskSetRows& rows, std::span<const double> score,
                                  std::vector<double>* dfbeta) {
  const std::size_t n = rows.stop.size();
  // The rows of each stratum, in row order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!rows.stratum.empty()) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rows.stratum[a] < rows.stratum[b]; });
  }
  Sums sums;
  Influence inf{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  std::vector<std::size_t> idx;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && !rows.stratum.empty() && rows.stratum[order[b]] == rows.stratum[order[a]]) ++b;
    if (rows.stratum.empty()) b = n;
    idx.assign(order.begin() + static_cast<std::ptrdiff_t>(a), order.begin() + static_cast<std::ptrdiff_t>(b));
    SweepStratum(rows, score, idx, &sums, &inf);
    a = b;
  }
  RiskSetConcordance out;
  out.concordant = sums.conc;
  out.discordant = sums.disc;
  out.tiedX = sums.tiedX;
  out.tiedY = sums.tiedY;
  out.tiedXY = sums.tiedXY;
  const double N = sums.conc + sums.disc + sums.tiedX;
  if (dfbeta != nullptr) dfbeta->assign(n, 0.0);
  if (!(N > 0)) {
    out.estimate = out.stdErr = std::nan("");
    return out;
  }
  out.estimate = (sums.conc + 0.5 * sums.tiedX) / N;
  const double somers = (sums.conc - sums.disc) / N;
  long double V = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double d = ((inf.conc[r] - inf.disc[r]) - (inf.conc[r] + inf.disc[r] + inf.tied[r]) * somers) / (2 * N);
    V += static_cast<long double>(rows.freq[r]) * d * d;
    if (dfbeta != nullptr) (*dfbeta)[r] = d;
  }
  out.stdErr = static_cast<double>(std::sqrt(V));
  return out;
}

}  // namespace kav
