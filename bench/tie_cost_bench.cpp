// The cost of one likelihood evaluation (with derivatives) of one tie, by tie method and tie
// size: EFRON and EXACT on two rows whose frequencies make the tie (the same cost for 10 and
// 10^9 tied events), DISCRETE on a tie of d events with its work estimate beside the time
// (what kDiscreteWorkLimit is set from). Prints a markdown table.
#include <chrono>
#include <cstdio>
#include <vector>

#include "fit/cox.h"

using namespace kav::fit;

namespace {

double Seconds(const CoxData& c, Ties ties, int* status) {
  const double beta[1] = {0.2};
  CoxDerivatives out;
  const auto t0 = std::chrono::steady_clock::now();
  *status = CoxLogLikelihood(c, ties, beta, &out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::printf("| method | tied events | work estimate | status | seconds |\n|---|---|---|---|---|\n");
  for (Ties ties : {Ties::kEfron, Ties::kExact}) {
    for (double d : {10.0, 1e4, 1e9}) {
      const std::vector<double> t{1, 1, 2}, e{1, 1, 0}, x{0.1, -0.1, 0.3}, f{d / 2, d / 2, d};
      CoxData c{t, e, f, x, {}, 1};
      int st = 0;
      const double s = Seconds(c, ties, &st);
      std::printf("| %s | %.0f | | %d | %.6f |\n", ties == Ties::kEfron ? "EFRON" : "EXACT", d, st, s);
    }
  }
  // DISCRETE: d tied rows of frequency 1 (x spread so the subset sums stay finite) and one
  // censored row; the estimate d min(F, n d) (1 + p + p(p+1)/2) is d (d + 1) 3 here.
  for (int d : {1000, 4000, 8000, 12000}) {
    std::vector<double> t, e, x, f;
    for (int i = 0; i < d; ++i) {
      t.push_back(1);
      e.push_back(1);
      x.push_back(-3.0 * i / d);
      f.push_back(1);
    }
    t.push_back(2), e.push_back(0), x.push_back(0.3), f.push_back(1);
    CoxData c{t, e, f, x, {}, 1};
    int st = 0;
    const double s = Seconds(c, Ties::kDiscrete, &st);
    std::printf("| DISCRETE | %d | %.3g | %d | %.3f |\n", d, static_cast<double>(d) * (d + 1) * 3, st, s);
  }
  return 0;
}
