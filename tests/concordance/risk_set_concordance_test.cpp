// Harrell's concordance within strata and over (start, stop] risk sets against the O(n^2)
// definition on replicated rows: counts, estimate and the jackknife standard error.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "concordance/risk_set_concordance.h"

namespace kav {
namespace {

struct Rows {
  std::vector<double> start, stop, freq, score;
  std::vector<std::uint8_t> event;
  std::vector<std::int64_t> stratum;
  RiskSetRows View(bool withStart, bool withStrata) const {
    return {withStart ? std::span<const double>(start) : std::span<const double>(), stop, event, freq,
            withStrata ? std::span<const std::int64_t>(stratum) : std::span<const std::int64_t>()};
  }
};

// Every replicate its own unit: the pairs by the definition, each unit's partners by kind, and
// V = sum over units of dfbeta^2.
RiskSetConcordance BruteForce(const Rows& d, bool withStart, bool withStrata) {
  std::vector<std::size_t> unit;  // row of each replicate
  for (std::size_t r = 0; r < d.stop.size(); ++r)
    for (int k = 0; k < static_cast<int>(d.freq[r]); ++k) unit.push_back(r);
  const std::size_t m = unit.size();
  std::vector<double> ic(m, 0), id(m, 0), ix(m, 0);
  RiskSetConcordance c;
  for (std::size_t a = 0; a < m; ++a) {
    const std::size_t i = unit[a];
    if (d.event[i] == 0) continue;
    const double t = d.stop[i];
    for (std::size_t b = 0; b < m; ++b) {
      if (b == a) continue;
      const std::size_t j = unit[b];
      if (withStrata && d.stratum[i] != d.stratum[j]) continue;
      const double start = withStart ? d.start[j] : -1e300;
      if (!(start < t && t <= d.stop[j])) continue;
      if (d.event[j] != 0 && d.stop[j] == t) {
        if (b > a) {
          c.tiedY += 1;
          if (d.score[i] == d.score[j]) c.tiedXY += 1;
        }
        continue;
      }
      double* kind = d.score[i] > d.score[j] ? &c.concordant : d.score[i] < d.score[j] ? &c.discordant : &c.tiedX;
      *kind += 1;
      auto& own = d.score[i] > d.score[j] ? ic : d.score[i] < d.score[j] ? id : ix;
      own[a] += 1;
      own[b] += 1;
    }
  }
  const double N = c.concordant + c.discordant + c.tiedX;
  c.estimate = (c.concordant + c.tiedX / 2) / N;
  const double s = (c.concordant - c.discordant) / N;
  double V = 0;
  for (std::size_t a = 0; a < m; ++a) {
    const double f = ((ic[a] - id[a]) - (ic[a] + id[a] + ix[a]) * s) / (2 * N);
    V += f * f;
  }
  c.stdErr = std::sqrt(V);
  return c;
}

// Random rows: few distinct times and scores when tieHeavy; subjects split into (start, stop]
// pieces, each piece its own row, so that rows enter late and leave early.
Rows Random(std::mt19937_64& g, std::size_t subjects, bool tieHeavy, int strata, bool maxFreq3) {
  Rows d;
  std::uniform_int_distribution<int> coarse(1, tieHeavy ? 5 : 1000), sc(0, tieHeavy ? 3 : 100000),
      st(0, strata - 1), fr(1, maxFreq3 ? 3 : 1), pieces(1, 3);
  std::bernoulli_distribution ev(0.6);
  for (std::size_t s = 0; s < subjects; ++s) {
    const double end = coarse(g) + (tieHeavy ? 0 : 0.5);
    const int k = pieces(g);
    double from = 0;
    const auto stratum = static_cast<std::int64_t>(st(g));
    for (int p = 1; p <= k; ++p) {
      const double to = p == k ? end : from + (end - from) * 0.5;
      if (!(to > from)) break;
      d.start.push_back(from);
      d.stop.push_back(to);
      d.event.push_back(p == k && ev(g) ? 1 : 0);
      d.freq.push_back(fr(g));
      d.score.push_back(sc(g));
      d.stratum.push_back(stratum);
      from = to;
    }
  }
  return d;
}

TEST(RiskSetHarrell, MatchesTheDefinitionOnRandomAndTieHeavyRows) {
  std::mt19937_64 g(20261214);
  struct Case {
    bool tieHeavy, withStart, withStrata, freq;
    int strata;
  };
  const Case cases[] = {{false, false, false, false, 1}, {true, false, false, false, 1},
                        {false, true, false, false, 1},  {true, true, false, true, 1},
                        {false, false, true, false, 4},  {true, false, true, true, 3},
                        {true, true, true, true, 3},     {false, true, true, false, 5}};
  for (const Case& k : cases) {
    for (int rep = 0; rep < 4; ++rep) {
      const Rows d = Random(g, 40, k.tieHeavy, k.strata, k.freq);
      const RiskSetConcordance got = RiskSetHarrell(d.View(k.withStart, k.withStrata), d.score);
      const RiskSetConcordance want = BruteForce(d, k.withStart, k.withStrata);
      SCOPED_TRACE(testing::Message() << "tieHeavy " << k.tieHeavy << " start " << k.withStart << " strata "
                                      << k.withStrata << " freq " << k.freq << " rep " << rep);
      EXPECT_EQ(got.concordant, want.concordant);
      EXPECT_EQ(got.discordant, want.discordant);
      EXPECT_EQ(got.tiedX, want.tiedX);
      EXPECT_EQ(got.tiedY, want.tiedY);
      EXPECT_EQ(got.tiedXY, want.tiedXY);
      EXPECT_NEAR(got.estimate, want.estimate, 1e-13);
      EXPECT_NEAR(got.stdErr, want.stdErr, 1e-13);
    }
  }
}

// A subject's follow-up split into (start, stop] pieces with its score unchanged gives the
// counts of the unsplit rows: the piece at risk at an event is the one whose interval holds it.
TEST(RiskSetHarrell, SplitFollowUpEqualsOneRowPerSubject) {
  std::mt19937_64 g(7);
  Rows d = Random(g, 60, true, 1, false);
  Rows whole;
  for (std::size_t r = 0; r < d.stop.size(); ++r) {
    const bool last = r + 1 == d.stop.size() || d.start[r + 1] == 0;
    if (!last) d.score[r + 1] = d.score[r];  // one score per subject
    if (last) {
      whole.stop.push_back(d.stop[r]);
      whole.event.push_back(d.event[r]);
      whole.freq.push_back(1);
      whole.score.push_back(d.score[r]);
    }
  }
  for (auto& f : d.freq) f = 1;
  const RiskSetConcordance split = RiskSetHarrell(d.View(true, false), d.score);
  const RiskSetConcordance one = RiskSetHarrell(whole.View(false, false), whole.score);
  EXPECT_EQ(split.concordant, one.concordant);
  EXPECT_EQ(split.discordant, one.discordant);
  EXPECT_EQ(split.tiedX, one.tiedX);
  EXPECT_EQ(split.tiedY, one.tiedY);
  EXPECT_DOUBLE_EQ(split.estimate, one.estimate);
}

// No comparable pair (no event, or every event alone in its stratum): no estimate, no error.
TEST(RiskSetHarrell, NoComparablePairGivesNoEstimate) {
  Rows d;
  d.stop = {1, 2, 3};
  d.event = {1, 0, 1};
  d.freq = {1, 1, 1};
  d.score = {0.1, 0.2, 0.3};
  d.stratum = {0, 1, 2};
  const RiskSetConcordance c = RiskSetHarrell(d.View(false, true), d.score);
  EXPECT_EQ(c.concordant + c.discordant + c.tiedX, 0.0);
  EXPECT_TRUE(std::isnan(c.estimate));
  EXPECT_TRUE(std::isnan(c.stdErr));
  // Without strata the event at 1 faces the two later rows, both with higher scores.
  const RiskSetConcordance all = RiskSetHarrell(d.View(false, false), d.score);
  EXPECT_EQ(all.discordant, 2.0);
  EXPECT_EQ(all.estimate, 0.0);
}

}  // namespace
}  // namespace kav
