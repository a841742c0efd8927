// Cox residuals and the proportional-hazards test against R's survival 3.5.3 (residuals.coxph,
// cox.zph(terms = FALSE)): a small tie-heavy data set with frequencies (R on the replicated
// rows), with strata, lung and veteran (class columns); frequencies against replicated rows;
// case weights and (start, stop] rows (heart, lung) against R's values in
// data/reference_cox_diagnostics.csv; the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fit/cox_diagnostics.h"
#include "reference_data.h"

namespace kav::fit {
namespace {

using testing::BuildDesign;
using testing::ExpectRel;

// Twelve rows, two covariates, tied times (four replicate events at time 2), frequencies.
struct Small {
  // Rows 2 and 3 are events at time 2 with frequencies 1 and 3, giving the four tied events. x is
  // row-major, two values per row. strata is used only by StrataMatchR.
  std::vector<double> time = {1, 1, 2, 2, 2, 3, 4, 4, 5, 6, 6, 7};
  std::vector<double> event = {1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0};
  std::vector<double> x = {0.5, 1, -1.2, 0, 0.3, 0, 1.1, 1, -0.4, 1, 2.0, 0,
                           -0.7, 1, 0.9, 0, 0.1, 1, -1.5, 1, 0.6, 0, 1.3, 0};
  std::vector<double> freq = {1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1};
  std::vector<std::int64_t> strata = {1, 2, 1, 1, 2, 2, 1, 2, 1, 2, 2, 1};
};

// A fit, and the diagnostics' input at R's estimates (R's coxph converges further than the
// fitter's criterion asks: at R's estimates the figures are compared at full precision).
struct Fitted {
  // fit holds the fitter's result. beta holds the coefficients the diagnostics are evaluated at,
  // and in is the input that refers to them.
  CoxFit fit;
  std::vector<double> beta;
  CoxDiagnosticInput in;
};

// Fits and records the data and ties. in.beta, in.cov and in.aliased stay unset until Bind is
// called on the Fitted at its final place.
Fitted FitFor(const CoxData& d, Ties ties) {
  Fitted f;
  f.fit = FitCox(d, ties);
  f.in.data = d;
  f.in.ties = ties;
  return f;
}
// The spans of in point into f: bind them once f has its final address. beta: R's estimates,
// or empty for the fitter's.
void Bind(Fitted& f, const std::vector<double>& beta = {}) {
  // in.beta refers to f.beta, and in.cov and in.aliased to f.fit. Copying or moving f after this
  // would leave them referring to the old object.
  f.beta = beta.empty() ? f.fit.estimate : beta;
  f.in.beta = f.beta;
  f.in.cov = f.fit.cov;
  f.in.aliased = f.fit.aliased;
}

// A NaN in want requires a NaN in got, as for the Schoenfeld residuals of censored rows. Any other
// value must lie within tol.
void ExpectVector(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
    }
  }
}

constexpr double NA = std::numeric_limits<double>::quiet_NaN();

// mart and dev have one value per row (12). score, sch and ssch are row-major with two per row
// (24), NaN for rows without an event. zph holds one {x1, x2, global} triple per transform.
struct SmallCase {
  const char* name;
  Ties ties;
  std::vector<double> beta;
  std::vector<double> mart, dev, score, sch, ssch;
  std::vector<std::vector<double>> zph;  // km, rank, identity, log: x1, x2, global
};

// Built once, on first use, and shared by both tests that loop over it.
const std::vector<SmallCase>& SmallCases() {
  static const std::vector<SmallCase> cases = {
      {"breslow", Ties::kBreslow, {0.74758003021858255, 1.6014571766315306},
       {0.89968001964471001, -0.0056747224407985913, 0.904162515781049, 0.13547944202908302, -0.28168939836831752,
        0.48027964571054671, 0.22892448341600391, 0.48587975038135323, -1.4022737975568103, -0.080004116448719076,
        -0.046473290080822238, -1.766025887019828},
       {1.6731469620289248, -0.10653377343170185, 1.6976094244441182, 0.14213199447213995, -0.75058563584486149,
        0.59022833982171663, 0.24917656597875734, 0.59902978529106943, -1.6746783557189782, -0.077964912534586456,
        -0.045772275404950116, -1.8793753680517513},
       {-0.16088428757404086, 0.17856900346054166, 0.010661804133188882, 0.0045484002939882749, -0.38325110995130418,
        -0.71348428805437092, 0.044128808399546166, 0.030452032836354611, 0.31408107334813845, -0.058716032631236981,
        0.8766872097488585, -0.15114513810326355, 0.017736573514060175, 0.11070811197673819, 0.53856857815292525,
        -0.28678769281234773, 0.27838279308337177, -0.48233489234309562, 0.11204599912122391, 0.12293066531949678,
        -0.047739229081087624, 0.18984525399162483, -1.6693349781257063, 0.68940874432063048},
       {-0.17882389745364691, 0.19848057038219002, NA, NA, -0.42302277933548943, -0.78934517079917665,
        0.37697722066451067, 0.21065482920082335, NA, NA, 1.600790602353436, -0.51288728851717735,
        -0.75219962021687325, 0.37593208387718391, 0.84780037978312672, -0.62406791612281609, NA, NA,
        -1.8910922422575942, 0.78133038329675453, 0.20890775774240572, -0.21866961670324547, NA, NA},
       {0.96825031741559919, 2.9452956962570336, NA, NA, -2.7766263890495031, -7.3884068080194183,
        2.3043282613162162, 4.8494200889386585, NA, NA, 2.8344745864696717, 1.7888601323966791,
        0.20065290529283886, 2.8176984857295775, 0.72003709337931232, -1.706108321112529, NA, NA,
        -1.1539029104654466, 3.075875586729083, 0.53221853563190002, 0.15915629866113745, NA, NA},
       {{0.76451764062462846, 0.087157398017044543, 1.1550840165629006},
        {0.79607067731127668, 0.070411418166145212, 1.2136461943882866},
        {1.0562933743994625, 0.17566948967870299, 1.5822531921725096},
        {0.66617292407458306, 0.029417984712199714, 1.0116315561452405}}},
      {"efron", Ties::kEfron, {0.8089508810766064, 1.8650372022490138},
       {0.89598205109886142, -0.0040727146600653529, 0.93948305360890183, 0.25370472076133455, -0.35412265444059637,
        0.44666077472687671, 0.26587062094585279, 0.58512822926810071, -1.768748936115057, -0.065965864718918965,
        0.097294621624108291, -2.1577158715319635},
       {1.6536080297611107, -0.090252032221610975, 1.9315013817860516, 0.27903125150413594, -0.84157311558841563,
        0.53874532674634656, 0.29393665716750683, 0.76766863087871484, -1.8808237217320805, -0.064568743640239484,
        0.10064220757468177, -2.0773617265810804},
       {-0.17456929234306101, 0.14698059312188677, 0.0077171251439407239, 0.0034046097403089199, -0.2955257785506063,
        -0.72498458357552265, 0.15171059461359432, 0.075113026698428842, 0.35731097114124288, -0.080099561893005836,
        0.83612960647594492, -0.16117395210264929, -0.023828053723778088, 0.11932332585015903, 0.58884789920279457,
        -0.36386145123455171, 0.30333387720394683, -0.58252048606622475, -0.010715379865858625, 0.18308993934904552,
        -0.11534119185381579, 0.18124039986894183, -1.7970394462378789, 0.74929375138691445},
       {-0.19483570248864202, 0.16404412671171809, NA, NA, -0.31708176963763707, -0.77320137261552002,
        0.48291823036236303, 0.22679862738447998, NA, NA, 1.6501615871546815, -0.55128172473783044,
        -0.76777994309676389, 0.35374117933005977, 0.83222005690323608, -0.64625882066994023, NA, NA,
        -2.027886325608399, 0.8062731834993373, 0.072113674391601101, -0.19372681650066265, NA, NA},
       {0.9037607248452455, 2.8849933913142163, NA, NA, -2.5411996956279657, -7.1046404630470912,
        2.7079364153106349, 5.8097090365622899, NA, NA, 2.8295723982220675, 1.7910178985382403,
        0.19642750887205951, 2.8932116977214344, 0.58738889675843131, -1.9352891346952845, NA, NA,
        -1.2402464717458901, 3.2722374277505022, 0.32573522839568442, 0.12828840099892158, NA, NA},
       {{1.3696529329985505, 0.10894674204334351, 2.287172027523765},
        {1.3837540370665427, 0.11426877752871294, 2.1525322692390647},
        {1.7496052432858378, 0.24729651295534205, 2.7752711738708271},
        {1.1829142800333423, 0.056676184511659594, 1.7805499943938501}}},
  };
  return cases;
}

// R's figures on the replicated rows are those of each row with its frequency.
TEST(CoxDiagnostics, SmallTiedDataWithFrequenciesMatchesR) {
  const Small s;
  // Must follow the order of the rows of SmallCase::zph.
  const TimeTransform transforms[] = {TimeTransform::kKm, TimeTransform::kRank, TimeTransform::kIdentity, TimeTransform::kLog};
  for (const SmallCase& c : SmallCases()) {
    SCOPED_TRACE(c.name);
    Fitted f = FitFor(CoxData{s.time, s.event, s.freq, s.x, {}, 2}, c.ties);
    ASSERT_EQ(f.fit.status, kFitConverged);
    // Evaluated at R's estimates, so residuals can be compared to 1e-9 whatever the fitter's own
    // stopping point.
    Bind(f, c.beta);
    const CoxResiduals r = CoxResidualsAt(f.in);
    ASSERT_EQ(r.status, kDiagOk);
    ExpectVector(r.martingale, c.mart, 1e-9, "martingale");
    ExpectVector(r.deviance, c.dev, 1e-9, "deviance");
    ExpectVector(r.score, c.score, 1e-9, "score");
    ExpectVector(r.schoenfeld, c.sch, 1e-9, "schoenfeld");
    // The fitter's covariance, at its own estimates: close to R's to some 1e-9.
    ExpectVector(r.scaledSchoenfeld, c.ssch, 1e-7, "scaled schoenfeld");
    for (int t = 0; t < 4; ++t) {
      const PhTestResult z = CoxPhTest(f.in, transforms[t]);
      ASSERT_EQ(z.status, kDiagOk) << DiagStatusText(z.status);
      const std::vector<double>& want = c.zph[static_cast<std::size_t>(t)];
      ExpectRel(z.chiSq[0], want[0], 1e-7, "x1, transform " + std::to_string(t));
      ExpectRel(z.chiSq[1], want[1], 1e-7, "x2, transform " + std::to_string(t));
      ExpectRel(z.globalChiSq, want[2], 1e-7, "global, transform " + std::to_string(t));
      EXPECT_EQ(z.globalDf, 2);
      // With 2 degrees of freedom, the chi-square upper tail is exp(−x/2). For example, a
      // chi-square of 1.155 gives p ≈ 0.561.
      ExpectRel(z.globalP, std::exp(-z.globalChiSq / 2), 1e-12, "p");  // chi-square with 2 df
    }
  }
}

// Frequencies are replicated rows, for every figure; the residuals of a row are those of each
// of its replicates, and the weighted sums of the martingale and score residuals vanish.
TEST(CoxDiagnostics, FrequenciesEqualReplicatedRows) {
  const Small s;
  Small rep;
  // Only the columns used below are emptied. The default strata is left, but it is never passed
  // on.
  rep.time.clear(), rep.event.clear(), rep.x.clear(), rep.freq.clear();
  // from[k] is the source row of replicated row k. It pairs each replicate's residuals with its
  // row's.
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < s.time.size(); ++i)
    for (int k = 0; k < static_cast<int>(s.freq[i]); ++k) {
      rep.time.push_back(s.time[i]);
      rep.event.push_back(s.event[i]);
      rep.x.insert(rep.x.end(), {s.x[2 * i], s.x[2 * i + 1]});
      from.push_back(i);
    }
  for (const SmallCase& c : SmallCases()) {
    Fitted a = FitFor(CoxData{s.time, s.event, s.freq, s.x, {}, 2}, c.ties);
    Fitted b = FitFor(CoxData{rep.time, rep.event, {}, rep.x, {}, 2}, c.ties);
    Bind(a, c.beta);
    // Both sides are bound to the same R estimates, so any difference comes from the frequency
    // handling alone.
    Bind(b, c.beta);
    const CoxResiduals ra = CoxResidualsAt(a.in), rb = CoxResidualsAt(b.in);
    double martSum = 0, scoreSum[2] = {0, 0};
    for (std::size_t k = 0; k < from.size(); ++k) {
      const std::size_t i = from[k];
      EXPECT_NEAR(ra.martingale[i], rb.martingale[k], 1e-10);
      EXPECT_NEAR(ra.deviance[i], rb.deviance[k], 1e-10);
      for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(ra.score[2 * i + j], rb.score[2 * k + j], 1e-10);
      // Each source row is added once per replicate, which is the frequency-weighted sum.
      martSum += ra.martingale[i];
      scoreSum[0] += ra.score[2 * i];
      scoreSum[1] += ra.score[2 * i + 1];
    }
    EXPECT_NEAR(martSum, 0, 1e-10);
    EXPECT_NEAR(scoreSum[0], 0, 1e-8);
    // The score residuals sum to the total score, which is zero only at the maximum. R's estimates
    // are converged, not exact, hence the looser tolerance than for the martingale sum.
    EXPECT_NEAR(scoreSum[1], 0, 1e-8);
    const PhTestResult za = CoxPhTest(a.in, TimeTransform::kRank), zb = CoxPhTest(b.in, TimeTransform::kRank);
    EXPECT_NEAR(za.globalChiSq, zb.globalChiSq, 1e-9);
  }
}

// Risk sets, hazards and means within strata; the transform of time over all rows.
TEST(CoxDiagnostics, StrataMatchR) {
  const Small s;
  // Strata without frequencies. Each row's risk set and hazard come only from its own stratum.
  Fitted f = FitFor(CoxData{s.time, s.event, {}, s.x, s.strata, 2}, Ties::kEfron);
  ASSERT_EQ(f.fit.status, kFitConverged);
  Bind(f, {0.74550452936562228, 1.0765793053529256});
  const CoxResiduals r = CoxResidualsAt(f.in);
  // Rows 1 and 4 are stratum-2 rows censored at times 1 and 2, before that stratum's first event
  // at time 3. Their cumulative hazard is 0, so their martingale and score residuals are exactly
  // 0.
  ExpectVector(r.martingale,
               {0.78388848690071855, 0, 0.80123281393232748, -0.059038975963474183, 0, 0.50211829669818642,
                0.41648585224885482, 0.34403766647682243, -1.0594151836148851, -0.081920179571213003,
                -0.76423578360379585, -0.8831529935035406},
               1e-9, "martingale");
  ExpectVector(r.score,
               {-0.099492506978719558, 0.15453889371154766, 0, 0, -0.24439262974210535, -0.58194242379486305,
                -0.015143623213405455, 0.010285747450521784, 0, 0, 0.4333161226062292, -0.053987709648121614,
                -0.3349621004769916, 0.1801255218214568, 0.40047503538891871, -0.097046737816531975,
                0.4229686845856554, -0.30771893425864383, 0.35290904675817175, -0.11563724622127426,
                -0.20849091233326458, 0.18475151411471494, -0.70718711659448774, 0.62663137464119401},
               1e-9, "score");
  const PhTestResult z = CoxPhTest(f.in, TimeTransform::kKm);
  ExpectRel(z.chiSq[0], 0.19587296299664894, 1e-7, "x1");
  ExpectRel(z.chiSq[1], 0.27527854457175749, 1e-7, "x2");
  ExpectRel(z.globalChiSq, 0.28868408265968531, 1e-7, "global");
}

// lung, age + sex + ph.karno (event status 2): R's residuals and cox.zph.
TEST(CoxDiagnostics, LungMatchesR) {
  // lung with status 2 as the event and three numeric covariates. 227 rows must remain in the
  // design.
  const testing::Design d = BuildDesign({"lung", "time", "status", {"2"}, {{"age", false}, {"sex", false}, {"ph.karno", false}}}, false);
  ASSERT_EQ(d.n(), 227u);
  {
    Fitted f = FitFor(testing::SpansOf<CoxData>(d), Ties::kEfron);
    Bind(f, {0.01237540416743957, -0.49717029015685321, -0.013321837075188095});
    const CoxResiduals r = CoxResidualsAt(f.in);
    // Sums of squares check every row loosely. The first element pins down the row order.
    double mss = 0, dss = 0;
    for (std::size_t i = 0; i < d.n(); ++i) {
      mss += r.martingale[i] * r.martingale[i];
      dss += r.deviance[i] * r.deviance[i];
    }
    EXPECT_NEAR(mss, 183.050037820152, 1e-8);
    EXPECT_NEAR(r.martingale[0], 0.154284984986296, 1e-8);
    EXPECT_NEAR(dss, 293.185043938754, 1e-8);
    EXPECT_NEAR(r.deviance[0], 0.163020568188125, 1e-8);
    const PhTestResult z = CoxPhTest(f.in, TimeTransform::kKm);
    const double chi[] = {0.478235900500191, 3.08529723266738, 8.01720859410123};
    const double pv[] = {0.489222469621824, 0.0790028294547227, 0.00463349321561082};
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(z.chiSq[j], chi[j], 1e-6) << d.names[j];
      EXPECT_NEAR(z.pValue[j], pv[j], 1e-6) << d.names[j];
    }
    EXPECT_NEAR(z.globalChiSq, 10.3589845408429, 1e-6);
    EXPECT_NEAR(z.globalP, 0.0157486420131667, 1e-6);
  }
  // A second fit with Breslow ties and the identity transform, at R's Breslow estimates.
  Fitted f = FitFor(testing::SpansOf<CoxData>(d), Ties::kBreslow);
  Bind(f, {0.012350266819403752, -0.49660460266463408, -0.013308520278006181});
  const PhTestResult z = CoxPhTest(f.in, TimeTransform::kIdentity);
  const double chi[] = {0.44044461088311426, 3.2394732922501754, 7.5534664951132005};
  for (std::size_t j = 0; j < 3; ++j) ExpectRel(z.chiSq[j], chi[j], 1e-7, d.names[j]);
  ExpectRel(z.globalChiSq, 10.04729505464438, 1e-7, "global");
}

// A class variable: one test per parameter column (celltype against squamous).
TEST(CoxDiagnostics, ClassColumnsMatchR) {
  // celltype is a class term: with karno, it makes four parameter columns, and each column gets
  // its own test. The global test has 4 degrees of freedom.
  const testing::Design d = BuildDesign({"veteran", "time", "status", {"1"}, {{"karno", false}, {"celltype", true}}}, false);
  ASSERT_EQ(d.p, 4);
  Fitted f = FitFor(testing::SpansOf<CoxData>(d), Ties::kEfron);
  Bind(f, {-0.031056631730318581, 1.1577332667856517, 0.3256449016810456, 0.71533440237888757});
  const struct {
    TimeTransform tr;
    double chi[5];
  } cases[] = {
      {TimeTransform::kRank, {15.016482080693763, 6.9693341476115593, 4.7937960909652961, 4.8249085289115135, 24.111912541848593}},
      {TimeTransform::kLog, {11.41723490589073, 5.4543796173656425, 4.435154639247596, 2.7814197756105932, 21.7192988563184}},
  };
  for (const auto& c : cases) {
    const PhTestResult z = CoxPhTest(f.in, c.tr);
    for (std::size_t j = 0; j < 4; ++j) ExpectRel(z.chiSq[j], c.chi[j], 1e-7, d.names[j]);
    ExpectRel(z.globalChiSq, c.chi[4], 1e-7, "global");
    EXPECT_EQ(z.globalDf, 4);
  }
  const CoxResiduals r = CoxResidualsAt(f.in);
  // Sum of squared score residuals per column, R's figures.
  const double sumsq[] = {51744.068782526396, 11.75781317846744, 15.521908665267933, 47.953346214406984};
  for (std::size_t j = 0; j < 4; ++j) {
    double ss = 0;
    for (std::size_t i = 0; i < d.n(); ++i) ss += r.score[i * 4 + j] * r.score[i * 4 + j];
    ExpectRel(ss, sumsq[j], 1e-8, d.names[j]);
  }
}

// Case weights, (start, stop] rows and both with strata: every residual and every test of
// R's residuals.coxph and cox.zph(terms = FALSE) for the fits in the reference file's header,
// at R's estimates and model-based variance.
class WeightedCountingProcess : public ::testing::Test {
 protected:
  // (case, type, row, col) -> value.
  using Key = std::tuple<std::string, std::string, int, int>;
  // Reads the reference CSV once into a map keyed by (case, type, row, col). A later row with the
  // same key replaces an earlier one.
  static const std::map<Key, double>& Reference() {
    static const std::map<Key, double> ref = [] {
      std::map<Key, double> out;
      const testing::Table t = testing::ReadCsv(std::string(KAV_DATA_DIR) + "/reference_cox_diagnostics.csv");
      for (std::size_t i = 0; i < t.Rows(); ++i)
        out[{t.Col("case")[i], t.Col("type")[i], std::stoi(t.Col("row")[i]), std::stoi(t.Col("col")[i])}] =
            std::stod(t.Col("value")[i]);
      return out;
    }();
    return ref;
  }
  // Keys not in the file come back as NaN, so an absent entry makes the test demand a NaN.
  static double Ref(const std::string& c, const std::string& type, int row, int col) {
    const auto it = Reference().find({c, type, row, col});
    return it == Reference().end() ? NA : it->second;
  }
};

TEST_F(WeightedCountingProcess, ResidualsAndPhTestMatchR) {
  const testing::Table heart = testing::ReadCsv(std::string(KAV_DATA_DIR) + "/heart.csv");
  const testing::Table lung = testing::ReadCsv(std::string(KAV_DATA_DIR) + "/lung_caseweights.csv");
  struct Case {
    const char* name;
    bool heart, weighted, strata;
    Ties ties;
  } cases[] = {
      {"heart_efron", true, false, false, Ties::kEfron},
      {"heart_weighted_strata_efron", true, true, true, Ties::kEfron},
      {"heart_weighted_breslow", true, true, false, Ties::kBreslow},
      {"lung_weighted_breslow", false, true, false, Ties::kBreslow},
      {"lung_weighted_efron", false, true, false, Ties::kEfron},
  };
  const auto num = [](const testing::Table& t, const std::string& name) {
    std::vector<double> v;
    for (const std::string& s : t.Col(name)) v.push_back(std::stod(s));
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // heart rows are (start, stop] intervals with a 0/1 event. lung rows start at time 0 and code
    // the event as status 2.
    const testing::Table& t = c.heart ? heart : lung;
    const std::vector<std::string> terms = c.heart ? std::vector<std::string>{"age", "year", "surgery", "transplant"}
                                                   : std::vector<std::string>{"age", "sex", "ph.karno"};
    const std::size_t n = t.Rows(), p = terms.size();
    // The weight column "w" is read from both tables but used only for weighted cases.
    const std::vector<double> time = num(t, c.heart ? "stop" : "time"), w = num(t, "w");
    std::vector<double> event = num(t, c.heart ? "event" : "status"), entry, x(n * p), beta(p), cov(p * p);
    if (!c.heart)
      for (double& e : event) e = e == 2 ? 1 : 0;
    if (c.heart) entry = num(t, "start");
    std::vector<std::int64_t> strata;
    // Only heart cases ask for strata: year above 3 forms one stratum, and the rest the other.
    if (c.strata)
      for (double y : num(t, "year")) strata.push_back(y > 3 ? 1 : 0);
    for (std::size_t j = 0; j < p; ++j) {
      const std::vector<double> col = num(t, terms[j]);
      for (std::size_t i = 0; i < n; ++i) x[i * p + j] = col[i];
      // Coefficients sit in row 0 with 1-based columns. The covariance is p×p with 1-based rows
      // and columns and is stored row-major.
      beta[j] = Ref(c.name, "coef", 0, static_cast<int>(j + 1));
      for (std::size_t k = 0; k < p; ++k) cov[j * p + k] = Ref(c.name, "var", static_cast<int>(j + 1), static_cast<int>(k + 1));
    }
    CoxDiagnosticInput in;
    in.data = CoxData{time, event, {}, x, strata, static_cast<int>(p), entry};
    if (c.weighted) in.data.weight = w;
    in.beta = beta;
    in.cov = cov;
    in.ties = c.ties;
    const CoxResiduals r = CoxResidualsAt(in);
    ASSERT_EQ(r.status, kDiagOk);
    // Every value to 1e-8 (relative to values above 1); rows without an event have no
    // Schoenfeld residual.
    const auto expect = [&](const std::vector<double>& got, const char* type, std::size_t cols) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
          const double want = Ref(c.name, type, static_cast<int>(i + 1), static_cast<int>(j + 1));
          const double v = got[i * cols + j];
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(v)) << type << " row " << i + 1 << " col " << j + 1;
          } else {
            EXPECT_NEAR(v, want, 1e-8 * std::max(1.0, std::fabs(want))) << type << " row " << i + 1 << " col " << j + 1;
          }
        }
    };
    expect(r.martingale, "martingale", 1);
    expect(r.deviance, "deviance", 1);
    expect(r.score, "score", p);
    expect(r.schoenfeld, "schoenfeld", p);
    expect(r.scaledSchoenfeld, "scaledsch", p);
    const struct {
      TimeTransform tr;
      const char* name;
    } transforms[] = {{TimeTransform::kKm, "km"}, {TimeTransform::kRank, "rank"}, {TimeTransform::kIdentity, "identity"}, {TimeTransform::kLog, "log"}};
    for (const auto& tr : transforms) {
      const PhTestResult z = CoxPhTest(in, tr.tr);
      ASSERT_EQ(z.status, kDiagOk) << tr.name;
      const std::string chi = std::string("zph_") + tr.name + "_chisq", pv = std::string("zph_") + tr.name + "_p";
      // Columns 1 to p are the per-parameter tests. Column p + 1 (j == p) is the global test.
      for (std::size_t j = 0; j <= p; ++j) {
        const int col = static_cast<int>(j + 1);
        EXPECT_NEAR(j < p ? z.chiSq[j] : z.globalChiSq, Ref(c.name, chi, 0, col), 1e-6) << tr.name << " " << col;
        EXPECT_NEAR(j < p ? z.pValue[j] : z.globalP, Ref(c.name, pv, 0, col), 1e-6) << tr.name << " " << col;
      }
      EXPECT_EQ(z.globalDf, static_cast<int>(p));
    }
  }
}

// What is not built or cannot be computed says so; an aliased column gets no test.
TEST(CoxDiagnostics, RefusalsAndAliasedColumns) {
  const Small s;
  Fitted f = FitFor(CoxData{s.time, s.event, s.freq, s.x, {}, 2}, Ties::kEfron);
  Bind(f);
  struct Case {
    const char* what;
    Ties ties;
    bool entry;
    int want;
  } cases[] = {{"discrete", Ties::kDiscrete, false, kDiagTiesNotBuilt},
               {"exact", Ties::kExact, false, kDiagTiesNotBuilt},
               {"an interval ending at its start", Ties::kEfron, true, kDiagBadInput}};
  std::vector<double> entry(s.time.size(), 0.0);
  // Row 4's interval becomes (2, 2], which is empty and must be refused.
  entry[4] = s.time[4];
  for (const Case& c : cases) {
    CoxDiagnosticInput in = f.in;
    in.ties = c.ties;
    if (c.entry) in.data.entry = entry;
    EXPECT_EQ(CoxResidualsAt(in).status, c.want) << c.what;
    EXPECT_EQ(CoxPhTest(in, TimeTransform::kKm).status, c.want) << c.what;
  }
  CoxDiagnosticInput bad = f.in;
  // One coefficient for two columns.
  bad.beta = bad.beta.subspan(0, 1);
  EXPECT_EQ(CoxResidualsAt(bad).status, kDiagBadInput);
  // No event: residuals (all censored: M = -r Lambda = 0), but nothing to test.
  const std::vector<double> none(s.time.size(), 0.0);
  CoxDiagnosticInput noEvents = f.in;
  noEvents.data.event = none;
  // All rows censored: martingale residuals are −r·Λ with Λ = 0, so the residuals are 0 and still
  // computed. The PH test has no event times.
  EXPECT_EQ(CoxResidualsAt(noEvents).status, kDiagOk);
  EXPECT_EQ(CoxPhTest(noEvents, TimeTransform::kKm).status, kDiagNoEvents);
  // A log transform needs positive event times.
  std::vector<double> t0 = s.time;
  // Row 0 is an event, so its log time is undefined. The km transform does not need it.
  t0[0] = 0;
  CoxDiagnosticInput zero = f.in;
  zero.data.time = t0;
  EXPECT_EQ(CoxPhTest(zero, TimeTransform::kLog).status, kDiagNonPositiveTime);
  EXPECT_EQ(CoxPhTest(zero, TimeTransform::kKm).status, kDiagOk);
  // x2 repeated as a third column: aliased, no test, the others unchanged.
  std::vector<double> x3;
  // The third column repeats x2 exactly, so the fit aliases it.
  for (std::size_t i = 0; i < s.time.size(); ++i) x3.insert(x3.end(), {s.x[2 * i], s.x[2 * i + 1], s.x[2 * i + 1]});
  Fitted g = FitFor(CoxData{s.time, s.event, s.freq, x3, {}, 3}, Ties::kEfron);
  Bind(g);
  ASSERT_EQ(g.fit.aliased[2], 1);
  const PhTestResult za = CoxPhTest(g.in, TimeTransform::kKm), z2 = CoxPhTest(f.in, TimeTransform::kKm);
  // The aliased column has 0 degrees of freedom and a NaN statistic. The other columns and the
  // global test equal those of the two-column fit.
  EXPECT_EQ(za.df[2], 0);
  EXPECT_TRUE(std::isnan(za.chiSq[2]));
  EXPECT_NEAR(za.chiSq[0], z2.chiSq[0], 1e-9);
  EXPECT_NEAR(za.globalChiSq, z2.globalChiSq, 1e-9);
  EXPECT_EQ(za.globalDf, 2);
  // No non-aliased column.
  CoxDiagnosticInput empty;
  // p = 0 with no x: residuals can be computed, but there is no parameter to test.
  empty.data = CoxData{s.time, s.event, {}, {}, {}, 0};
  empty.ties = Ties::kEfron;
  EXPECT_EQ(CoxResidualsAt(empty).status, kDiagOk);
  EXPECT_EQ(CoxPhTest(empty, TimeTransform::kKm).status, kDiagNoParameters);
}

}  // namespace
}  // namespace kav::fit
