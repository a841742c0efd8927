// The message catalogs: 1054 (the survival-discrimination procedure), 505 (host, general),
// 172 and 174 (levelization and effect library), 325 (host), 183 (stores and variables), and
// 2 (our host runtime: statements, data sets, steps).
#include "runtime/message_catalog.h"

#include <map>
#include <charconv>
#include <cmath>
#include <vector>

namespace kav::runtime {

namespace {

// Short aliases that keep each row of the table on one line; the third field of every row is the
// message's severity.
constexpr Severity N = Severity::Note;
constexpr Severity W = Severity::Warning;
constexpr Severity E = Severity::Error;

// Grouped by catalog; the lookup index does not depend on the order.
const MessageDef kMessages[] = {
    // Host runtime.
    {2, 1, E, "%1"},
    {2, 2, W, "%1"},
    {2, 3, N, "%1"},
    {2, 10, N, "The step PROC %1 used %2 seconds."},
    {2, 11, E, "The step PROC %1 stopped because of errors (return code %2)."},
    {2, 12, N, "The data set %1 has %2 observations and %3 variables."},
    {2, 13, N, "%1"},
    {2, 21, E, "The variable %1 named in the %2 statement must be numeric, but it is character in %3."},
    {2, 23, E, "%1"},
    {2, 25, E, "The step PROC %1 is not available in this build."},
    {2, 26, N, "%1 is not available in this build; the request is skipped."},
    {2, 27, E, "An output data set of the step could not be written, so the step fails: %1"},

    // Procedure: survival discrimination.
    {1054, 100, E, "A utility file could not be opened or written."},
    {1054, 101, W, "%1"},
    {1054, 102, E, "The seed %1 is larger than the largest allowed seed (2**53)."},
    {1054, 103, N, "The source %1 has no coefficients to perturb; its standard error reflects only the perturbation of the data."},
    {1054, 112, N, "Inverse probability of censoring weighting"},
    {1054, 113, N, "Recursive (conditional) method"},
    {1054, 114, N, "Kaplan-Meier estimator"},
    {1054, 115, N, "Nearest neighbour estimator"},
    {1054, 116, N, "Hazard-based estimator"},
    {1054, 131, W, "Standard errors of the concordance are not available for this model and are not computed."},
    {1054, 142, N, "A ROC statement names no effects and is ignored."},
    {1054, 201, E, "The analysis of this BY group stopped because of an earlier error."},
    {1054, 202, N, "Standard errors of Uno's concordance are not available for a Cox model with this ties method; they are not computed."},
    {1054, 203, N, "Standard errors of the IPCW AUC are not available for a Cox model with this ties method; they are not computed."},
    {1054, 204, W, "ROC curves need time points (ROCOPTIONS AT=); the ROC plot request is ignored."},
    {1054, 205, W, "The AUC plot shows AUC over every event time and cannot be combined with AT= time points; the AUC plot request is ignored."},
    {1054, 206, W, "The AUC difference plot cannot be combined with AT= time points; the request is ignored."},
    {1054, 207, W, "The AUC difference plot needs at least one ROC statement; the request is ignored."},
    {1054, 208, W, "The OUTROC= data set needs time points (ROCOPTIONS AT=); it is not created."},
    {1054, 209, W, "The OUTAUC= data set holds AUC over every event time and cannot be combined with AT= time points; it is not created."},
    {1054, 210, W, "The effects of the ROC statement %1 are not all in the model; the statement is ignored."},
    {1054, 211, W, "The sub-model of the ROC statement %1 could not be fitted; the statement is ignored."},
    {1054, 212, W, "The model store of the source %1 could not be used in this BY group."},
    {1054, 213, W, "The model of the source %1 has no parameters or no variance; it is not evaluated."},
    {1054, 214, W, "A ROC statement that names effects must come after the MODEL statement; it is ignored."},
    {1054, 215, W, "The ROC statement %1 names every effect of the model; it is the model itself and is ignored."},
    {1054, 216, W, "There are no predictors to evaluate: add ROC statements or fit a model."},
    {1054, 217, E, "Fewer than two observations remain for the analysis."},
    {1054, 218, W, "Some observations were not used because a predictor value is missing."},
    {1054, 219, W, "%1 observations with a missing or negative time, a missing censoring value, or a missing or negative FREQ value were not used."},
    {1054, 220, E, "The stored estimates do not fit these data: the score at the estimates is far from zero."},
    {1054, 221, W, "AUC differences need at least one ROC statement; the request is ignored."},
    {1054, 390, E, "Out of memory: %1K bytes are available and %2K bytes are in use."},

    // Concordance: warnings, notes, table titles and column labels.
    {1054, 104, N, "The source %1 has no coefficient influence data; its standard error reflects only the perturbation of the data."},
    {1054, 132, W, "The standard error of Harrell's concordance needs at least four observations; it is not computed."},
    {1054, 133, W, "There is no event in the data; Uno's concordance is not computed."},
    {1054, 134, W, "The first event time (%1) is not below the truncation time TAU=%2; Uno's concordance is not computed."},
    {1054, 135, E, "The coefficient influence data of the model sources could not be prepared; the request is abandoned."},
    {1054, 136, N, "Harrell's Concordance Statistic"},
    {1054, 137, N, "Uno's Concordance Statistic"},
    {1054, 138, N, "Standard Errors from %1 Perturbation Samples"},
    {1054, 139, N, "Differences of Uno's Concordance Statistics"},
    {1054, 140, W, "The seed %1 is outside the range 1 to 2147483398 that the random number generator accepts; the perturbation standard errors are missing. Choose a seed in that range, or 0 for a seed from the clock."},
    {1054, 165, N, "Standard Error"},
    {1054, 168, N, "Concordant"},
    {1054, 169, N, "Discordant"},
    {1054, 170, N, "Tied in Predictor"},
    {1054, 171, N, "Tied in Time"},
    {1054, 172, N, "Source"},
    {1054, 173, N, "Chi-Square"},
    {1054, 174, N, "Pr > ChiSq"},
    {1054, 175, N, "Source"},
    {1054, 179, N, "Source 2"},
    {1054, 181, N, "Estimate"},
    {1054, 182, N, "Difference"},
    // Time-dependent ROC and AUC.
    {1054, 105, W, "The time %1 lies after the last event time (%2) and is ignored; later times after it are ignored without a further note."},
    {1054, 106, W, "The time %1 lies before the first event time (%2) and is ignored; earlier times before it are ignored without a further note."},
    {1054, 107, W, "Only one time point (%1) is left; the AUC is shown as a table instead of a graph."},
    {1054, 108, N, "%1% Pointwise Confidence Limits"},
    {1054, 109, N, "Standard errors from %1 perturbation samples"},
    {1054, 110, W, "The ROC method %1 has no estimator in this release; the ROC/AUC request is not computed. Use METHOD=IPCW, KM, NNE or RECURSIVE."},
    {1054, 111, N, "AUC"},
    {1054, 117, N, "Time-Dependent AUC"},
    {1054, 118, N, "AUC Plot"},
    {1054, 119, N, "Differences of %1"},
    {1054, 120, N, "AUC Difference Plot"},
    {1054, 121, N, "Time"},
    {1054, 122, N, "AUC Differences"},
    {1054, 123, N, "Time-Dependent AUC"},
    {1054, 124, N, "Integrated %1"},
    {1054, 125, N, "Source ID"},
    {1054, 126, N, "Source"},
    {1054, 127, N, "Cutoff"},
    {1054, 128, N, "1 - Specificity"},
    {1054, 129, N, "Sensitivity"},
    {1054, 130, N, "Specificity"},
    {1054, 141, W, "The coefficients of a model source could not be perturbed; the AUC standard errors are missing."},
    {1054, 150, W, "The output data set %1 could not be written: %2"},
    {1054, 151, N, "Time-Dependent ROC"},
    {1054, 153, N, "Curves"},
    {1054, 154, N, "Curve"},
    {1054, 156, N, "Panel %1"},
    {1054, 157, N, "ROC Curves"},
    {1054, 159, N, "ROC Curves"},
    {1054, 163, N, "AUC"},
    {1054, 164, N, "AUC Difference"},
    {1054, 166, N, "Upper Limit"},
    {1054, 167, N, "Lower Limit"},
    {1054, 176, N, "Pair"},
    {1054, 177, N, "Pair ID"},
    {1054, 178, N, "Time Limit"},
    {1054, 180, N, "Integrated AUC"},
    {325, 859, E, "The SEED= value is larger than the largest allowed seed %1."},

    {505, 72, E, "Out of memory."},

    // Levelization and effect library.
    {172, 14, W, "The formatted values of %1 are cut to %2 characters to form its levels."},
    {172, 394, E, "The reference level %2 of %1 is not one of its levels."},
    {172, 405, E, "The coding of %1 needs %2 columns, more than a class variable may have."},
    {172, 900, E, "The %1 effect variable %2 needs columns that are not available in this build."},
    {174, 85, E, "The members of the multimember effect %1 disagree on whether a missing value is a level."},
};

}  // namespace

// Looks a message up by catalog and number, and returns null when no row has that pair;
// FormatMessage relies on the null to print a fallback line instead of failing.
const MessageDef* FindMessage(int catalog, int number) {
  // The index is built once, on the first call, from every row of kMessages. Initialization of a
  // function-local static is thread-safe in C++, so concurrent first calls still build it only
  // once. Its values point into kMessages, a namespace-scope array that lives for the whole
  // program, so the pointers handed out stay valid.
  static const std::map<std::pair<int, int>, const MessageDef*> index = [] {
    std::map<std::pair<int, int>, const MessageDef*> m;
    // emplace never overwrites, so if a catalog-number pair appeared twice, the earlier row would
    // win and the later one could never be found.
    for (const MessageDef& d : kMessages) m.emplace(std::pair{d.catalog, d.number}, &d);
    return m;
  }();
  // Pairs compare catalog first and then number, so the lookup is one O(log n) search.
  auto it = index.find({catalog, number});
  return it == index.end() ? nullptr : it->second;
}

// Renders one message argument as the text that replaces a %n slot.
std::string FormatArg(const host::MsgArg& a) {
  switch (a.kind) {
    // Integers print in plain decimal, so 500 becomes "500".
    case host::MsgArg::Int: return std::to_string(a.i);
    case host::MsgArg::Text: return std::string(a.s);
    case host::MsgArg::Real: {
      // A NaN prints as ".", the sign the reports use for a missing value, instead of the "nan"
      // that to_chars would write.
      if (std::isnan(a.d)) return ".";
      char buf[32];
      // to_chars with no format or precision writes the shortest text that reads back as the same
      // double, so 0.1 prints as "0.1" without the trailing digits printf would give. It ignores
      // the locale, so the decimal point is always '.'.
      auto r = std::to_chars(buf, buf + sizeof buf, a.d);
      return std::string(buf, r.ptr);
    }
  }
  // Reached only for an argument kind the switch does not name; such an argument substitutes
  // nothing.
  return {};
}

// Builds the text of a message by looking up its definition and replacing each %1 to %9 in it with
// the matching argument.
std::string FormatMessage(int catalog, int number, std::span<const host::MsgArg> args) {
  const MessageDef* def = FindMessage(catalog, number);
  std::string out;
  // An unknown pair still gives a readable line, for example "Message 1054-999" followed by each
  // argument after one blank, so no argument is lost.
  if (def == nullptr) {
    out = "Message " + std::to_string(catalog) + "-" + std::to_string(number);
    for (const auto& a : args) out += " " + FormatArg(a);
    return out;
  }
  // Walks the definition one character at a time, copying literal text and expanding placeholders
  // in place.
  for (const char* p = def->text; *p != '\0'; ++p) {
    // Only a '%' directly followed by a digit 1 to 9 is a placeholder, so one message can use at
    // most nine arguments, and "%10" would be %1 followed by a literal 0. A '%' followed by
    // anything else stays literal: "%1% Pointwise Confidence Limits" with the argument 95 gives
    // "95% Pointwise Confidence Limits".
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      // %1 maps to args[0] and %9 to args[8].
      const auto k = static_cast<std::size_t>(p[1] - '1');
      // A slot whose argument was not passed expands to nothing rather than reading past the span;
      // surplus arguments are ignored.
      if (k < args.size()) out += FormatArg(args[k]);
      // Steps over the digit so it is not copied after the value; the loop's own increment then
      // moves past the placeholder.
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace kav::runtime
