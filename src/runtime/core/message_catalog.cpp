// The message catalogs: 1054 (the survival-discrimination procedure), 505 (host, general),
// 172 and 174 (levelization and effect library), 325 (host), 183 (stores and variables), and
// 2 (our host runtime: statements, data sets, steps).
#include "runtime/core/message_catalog.h"

#include <map>
#include <charconv>
#include <cmath>
#include <vector>

namespace kav::runtime {

namespace {

// One-letter severity aliases keep each table row short. They are only used to fill the severity
// field of the rows below.
constexpr Severity N = Severity::Note;
// Warning rows print with the "WARNING: " prefix.
constexpr Severity W = Severity::Warning;
// Error rows print with the "ERROR: " prefix, and Log::Add counts each one in its error total.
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
    {2, 28, E, "The run was interrupted after step %1; the rest of the script did not run."},
    {2, 29, E, "The step PROC %1 was interrupted; its results are discarded."},
    {2, 30, E, "Out of memory while %1; the run stops here."},
    {2, 40, N, "The DATA step read %1 observations from %2 and wrote %3 observations and %4 variables to %5."},
    {2, 41, N, "Missing values were generated at line %2, column %3 by an operation on a missing value: %1 time(s)."},
    {2, 42, N, "Missing values were generated at line %2, column %3 by %1: %4 time(s)."},
    {2, 44, N, "WHERE= kept %1 of the %2 observations of %3."},
    {2, 45, N, "The DATA step used %1 seconds."},
    {2, 46, E, "The DATA step stopped because of errors (return code %1); %2 was not written."},

    // Procedure: survival discrimination.
    {1054, 100, E, "A utility file could not be opened or written."},
    {1054, 101, W, "%1"},
    {1054, 102, E, "The seed %1 is larger than the largest allowed seed (2**53)."},
    {1054, 103, N, "The standard errors of %1 reflect only the perturbation of the data: a predictor variable has no coefficients to perturb."},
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
    {1054, 207, W, "The AUC difference plot needs at least one ROC statement; the request is ignored."},
    {1054, 208, W, "The OUTROC= data set needs time points (ROCOPTIONS AT=); it is not created."},
    {1054, 210, W, "The effects of the ROC statement %1 are not all in the model; the statement is ignored."},
    {1054, 211, W, "The sub-model of the ROC statement %1 could not be fitted; the statement is ignored."},
    {1054, 212, W, "The model store of the source %1 could not be used in this BY group."},
    {1054, 213, W, "The model of the source %1 has no parameters or no variance; it is not evaluated."},
    {1054, 214, W, "A ROC statement that names effects must come after the MODEL statement; it is ignored."},
    {1054, 215, W, "The ROC statement %1 names every effect of the model; it is the model itself and is ignored."},
    {1054, 216, W, "There are no predictors to evaluate: add ROC statements or fit a model."},
    {1054, 217, E, "Fewer than two observations remain for the analysis."},
    {1054, 218, W, "The predictor %2 is missing or cannot be computed for %1 of the observations; they are left out of the analysis of every predictor, so that all are evaluated on the same observations."},
    {1054, 219, W, "%1 observations with a missing or negative time, a missing censoring value, or a missing or negative FREQ value were not used."},
    {1054, 500, W, "BRIER: the time %1 lies at or after the last observed time (%2): nobody is under observation after it, so its prediction error is missing%3."},
    {1054, 501, W, "BRIER: the observations have no event: the prediction error cannot be estimated and is missing%1."},
    {1054, 503, W, "BRIER: the predicted survival of %1 at the time %2 is missing or outside [0, 1] for an observation; its prediction error there is missing%3."},
    {1054, 504, W, "BRIER: TAU=%1 lies after the last observed time (%2); the integrated Brier score is missing%3."},
    {1054, 505, W, "BRIER: the calibration slope of %1 cannot be estimated: the Cox fit of its linear predictor did not converge%2."},
    {1054, 506, N, "BRIER: calibration group %1 of %2 at the time %3 has nobody under observation after that time; its observed risk is missing%4."},
    {1054, 507, N, "BRIER: the ROC predictor %1 is a variable, not a model: it has no predicted survival and is skipped."},
    {1054, 508, W, "BRIER: the model store %1 keeps no baseline hazard (it was written before stores kept one), so %2 has no predicted survival and no prediction error%3. Fit and store the model again to evaluate it."},
    {1054, 509, W, "BRIER: no model source with a predicted survival was evaluated, so no prediction error is computed%1."},
    {1054, 510, N, "Prediction Error: Brier Score"},
    {1054, 511, N, "Prediction Error: Differences of Brier Scores"},
    {1054, 512, N, "Prediction Error: Integrated Brier Score"},
    {1054, 513, N, "Calibration: Observed and Predicted Risk by Group of Predicted Risk"},
    {1054, 514, N, "Calibration: Observed over Expected"},
    {1054, 515, N, "Calibration Slope"},
    {1054, 516, N, "Brier Score over Time"},
    {1054, 517, N, "Calibration: Observed against Predicted Risk"},
    {1054, 520, N, "Source"},
    {1054, 521, N, "Time"},
    {1054, 522, N, "Brier Score"},
    {1054, 523, N, "IPA"},
    {1054, 524, N, "IPA Standard Error"},
    {1054, 525, N, "Compared With"},
    {1054, 526, N, "Difference"},
    {1054, 527, N, "Up To"},
    {1054, 528, N, "Integrated Brier Score"},
    {1054, 529, N, "Integrated IPA"},
    {1054, 530, N, "Group"},
    {1054, 531, N, "Observations"},
    {1054, 532, N, "Mean Predicted Risk"},
    {1054, 533, N, "Observed Risk (Kaplan-Meier)"},
    {1054, 534, N, "Observed Risk"},
    {1054, 535, N, "Observed/Expected"},
    {1054, 536, N, "Calibration Slope"},
    {1054, 537, N, "Predicted Risk"},
    {1054, 538, N, "%1 at %2"},
    {1054, 540, N, "Null model (Kaplan-Meier)"},
    {1054, 545, N, "IPCW Brier score: cases (event by the time) weighted by 1/G(T-), subjects still under observation by 1/G(t), G the Kaplan-Meier of the censoring; IPA = 1 - Brier/Brier(null model)."},
    {1054, 220, E, "The stored estimates do not fit these data: the score at the estimates is far from zero."},
    {1054, 221, W, "AUC differences need at least one ROC statement; the request is ignored."},
    {1054, 222, E, "The sub-model of the ROC statement %1 cannot be built from the model's effects."},
    {1054, 223, W, "The sub-model of the ROC statement %1 cannot be set up on the data of this BY group (%2); it is not evaluated."},
    {1054, 240, E, "The FREQ variable %1 has the value %2 in observation %3, more than the largest frequency (%4) the totals can hold."},
    {1054, 241, W, "The perturbation resampling would draw %1 replicate weights per sample (the sum of the frequencies), more than the %2 it allows; the standard errors are missing."},
    {1054, 242, N, "The perturbation samples of %1 do not vary (the data leave nothing to perturb); its standard error is missing and no test is made."},
    {1054, 243, N, "The standard error of the concordance of %1 vanishes because the data cannot vary; it is missing."},
    {1054, 244, N, "The perturbation samples of %1 do not vary at %2 of the time points (the data leave nothing to perturb); the standard errors there are missing."},
    {1054, 245, W, "No observation is left as a control after time %1; AUC(t) there is missing and left out of the integrated AUC."},
    {1054, 246, W, "There is no event in the data; AUC(t) is not computed."},
    {1054, 247, E, "The frequencies of the FREQ variable %1 add up to more than %2 by observation %3; the totals cannot hold them."},
    {1054, 248, N, "The %1 observations of this BY group are analysed from sorted utility files: their survival view would take about %2 MB in memory, more than MEMLIMIT=%3 allows. Only Harrell's and Uno's concordance (Uno's without standard errors or differences' standard errors) are computed from these files."},
    {1054, 249, E, "This analysis needs the survival view of the BY group in memory (%1 observations, about %2 MB), more than MEMLIMIT=%3 allows; it is not computed. A larger MEMLIMIT= lets it run."},
    {1054, 390, E, "Out of memory: %1K bytes are available and %2K bytes are in use."},
    {1054, 391, W, "The ROC method %1 gives no ROC curves; the ROC curve request is not computed."},
    {1054, 392, W, "The ROC method %1 gives no AUC differences; the AUC difference request is not computed."},

    // Concordance: warnings, notes, table titles and column labels.
    {1054, 104, N, "The source %1 has no coefficient influence data; its standard error reflects only the perturbation of the data."},
    {1054, 132, W, "The standard error of Harrell's concordance needs at least four observations; it is not computed."},
    {1054, 133, W, "There is no event in the data; the concordance is missing."},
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

    // Model item stores (catalog 1054) and stored variables (catalog 183).
    {1054, 301, W, "The model store %1 cannot be used as a source."},
    {1054, 302, W, "The model store %1 cannot be read: %2 (member %3)."},
    {1054, 304, E, "The variable %1 of the store %2 has another type in the input data; the source is not used."},
    {1054, 305, E, "The stored description of the BY variable %1 in the store %2 is damaged (it must be 112 bytes)."},
    {1054, 306, E, "The first BY group of the store %1 cannot be opened."},
    {1054, 307, W, "The BY variable %1 of the store %2 is not in the input data."},
    {1054, 308, W, "None of the BY variables of the store of the source %1 is in the input data."},
    {1054, 309, E, "The BY variables of the store %1 cannot be matched with the input data; the source is not used."},
    {1054, 310, W, "The model in the store %2 uses the variable %1, which is not in the input data set; the source is not used."},
    {1054, 312, W, "The model store %1 was not found: %2."},
    {1054, 313, W, "The model of the store %1 for this BY group cannot be loaded; the source is skipped in this BY group."},
    {1054, 321, N, "Parm%1"},
    {1054, 322, W, "The store %1 has no model for the BY values of this BY group; it is skipped in this group."},
    {1054, 370, E, "%1 is not a model store: %2."},
    {1054, 372, W, "The input data has no BY groups but the store %1 has; the store's first BY group is used."},
    {1054, 373, E, "The store's BY variable %1 does not match the input's BY variable %2 at the same position (store %3)."},
    {1054, 374, E, "The store %1 and the input data have different numbers of BY variables."},
    {1054, 375, N, "The store %1 has one model for all BY groups of the input data."},
    {1054, 381, E, "The store %1 is in the sample library KAVHELP, which cannot hold model stores."},
    {1054, 382, E, "%1 is a reserved member name and cannot be a model store."},
    {1054, 385, E, "The store %1 has more BY variables than the input data."},
    {1054, 386, E, "The model store %1 named by %2= could not be used; the step ends with an error."},
    {1054, 387, W, "The model store %1 was written by an earlier version of kav and carries no seal; its contents cannot be verified. Write it again to seal it."},
    {1054, 342, N, "Item Store"},
    {1054, 343, N, "Created By"},
    {1054, 344, N, "Date Created"},
    {1054, 345, N, "Classification Variables"},
    {1054, 346, N, "Classification Variable"},
    {1054, 347, N, "Input Data"},
    {1054, 348, N, "Model Effects"},
    {1054, 349, N, "Model Effect"},
    {1054, 350, N, "BY Variable"},
    {1054, 351, N, "BY Variables"},
    {1054, 352, N, "Response Variable"},
    {1054, 353, N, "Label"},
    {1054, 364, N, "Response Variables"},
    {1054, 383, N, "Description"},
    {1054, 384, N, "Value"},
    // The tables of the fitting procedures (HAZFIT, AFTFIT): titles, column and row labels, notes.
    {1054, 410, N, "Model Information"},
    {1054, 411, N, "Number of Observations"},
    {1054, 412, N, "Summary of the Number of Event and Censored Values"},
    {1054, 413, N, "Class Level Information"},
    {1054, 414, N, "Convergence Status"},
    {1054, 415, N, "Model Fit Statistics"},
    {1054, 416, N, "Testing Global Null Hypothesis: BETA=0"},
    {1054, 417, N, "Type 3 Tests"},
    {1054, 418, N, "Analysis of Maximum Likelihood Estimates"},
    {1054, 419, N, "Estimated Covariance Matrix"},
    {1054, 420, N, "Sub-Model %1: Analysis of Maximum Likelihood Estimates"},
    {1054, 425, N, "Number"},
    {1054, 426, N, "Sum of Frequencies"},
    {1054, 427, N, "Percent Censored"},
    {1054, 428, N, "Relative Gradient"},
    {1054, 429, N, "Without Covariates"},
    {1054, 430, N, "With Covariates"},
    {1054, 431, N, "Value"},
    {1054, 432, N, "Chi-Square"},
    {1054, 433, N, "Pr > ChiSq"},
    {1054, 434, N, "Wald Chi-Square"},
    {1054, 435, N, "Parameter Estimate"},
    {1054, 436, N, "Standard Error"},
    {1054, 437, N, "%1% Lower Limit"},
    {1054, 438, N, "%1% Upper Limit"},
    {1054, 439, N, "Hazard Ratio"},
    {1054, 440, N, "%1% HR Lower Limit"},
    {1054, 441, N, "%1% HR Upper Limit"},
    {1054, 445, N, "Data Set"},
    {1054, 446, N, "Dependent Variable"},
    {1054, 447, N, "Censoring Variable"},
    {1054, 448, N, "Censoring Value(s)"},
    {1054, 449, N, "Frequency Variable"},
    {1054, 450, N, "Ties Handling"},
    {1054, 451, N, "Distribution"},
    {1054, 452, N, "Response Scale"},
    {1054, 453, N, "log(time)"},
    {1054, 454, N, "time"},
    {1054, 455, N, "Number of Observations Read"},
    {1054, 456, N, "Number of Observations Used"},
    {1054, 457, N, "Convergence criterion (GCONV) satisfied."},
    {1054, 458, N, "Not converged: %1."},
    {1054, 459, N, "-2 LOG L"},
    {1054, 460, N, "AIC"},
    {1054, 461, N, "SBC"},
    {1054, 462, N, "-2 Log Likelihood of log(time)"},
    {1054, 463, N, "-2 Log Likelihood"},
    {1054, 464, N, "-2 Log Likelihood of time"},
    {1054, 465, N, "AIC (log time)"},
    {1054, 466, N, "SBC (log time)"},
    {1054, 467, N, "AIC (time)"},
    {1054, 468, N, "SBC (time)"},
    {1054, 469, N, "Likelihood Ratio"},
    {1054, 470, N, "Score"},
    {1054, 471, N, "Wald"},
    {1054, 472, N, "Scale"},
    {1054, 480, N, "%1 observation(s) with a time of 0 are not used."},
    {1054, 481, N, "The estimates of the last iteration are not reliable."},
    {1054, 482, N, "SBC uses the number of events (%1) as the sample size."},
    {1054, 483, N, "The likelihood of time is the likelihood of log(time) minus the sum of log(time) over the events."},
    {1054, 484, N, "DIST=%1 fixes the scale at %2."},
    {1054, 485, N, "The fit did not converge: these estimates are not reliable."},
    {1054, 486, N, "The fit did not converge: this matrix is not reliable."},
    {1054, 487, N, "-2 Log L of the sub-model: %1, on the %2 observations used by the model."},
    {1054, 600, N, "Differences of Harrell's Concordance Statistics"},
    {1054, 601, N, "The standard error of the difference of Harrell's concordance of %1 and %2 vanishes (the two order the comparable pairs alike, or the data cannot vary); it is missing and no test is made."},
    {1054, 650, W, "%1 observations have the level '%3' of the CLASS variable %2, which the model of %4 did not see when it was fitted; they are left out of the analysis of every predictor, so that all are evaluated on the same observations."},
    {183, 288, W, "The input variable %2 has the format %1 but the stored variable has none."},
    {183, 291, E, "The variable %1 has another type in the input data than in the store %2."},
    {183, 292, W, "The stored format %2 of %1 is not applied to the input variable; its levels are matched with the input's own formatting."},

    {505, 72, E, "Out of memory."},

    // Levelization and effect library.
    {172, 14, W, "The formatted values of %1 are cut to %2 characters to form its levels."},
    {172, 394, E, "The reference level %2 of %1 is not one of its levels."},
    {172, 405, E, "The coding of %1 needs %2 columns, more than a class variable may have."},
    {172, 406, E, "The model has %1 columns (%2 of them from the effect %3): its design rows for %4 observations and its fit need about %5 MB, more than MEMLIMIT=%6 allows. Fewer levels or knots, or a larger MEMLIMIT=, let it run."},
    {172, 407, E, "The model has %1 columns (%2 of them from the effect %3): their names and tables need about %4 MB, more than MEMLIMIT=%5 allows."},
    {172, 408, E, "The model would have %1 columns (%2 of them from the effect %3), more than the %4 a model can have."},
    {172, 900, E, "The %1 effect variable %2 needs columns that are not available in this build."},
    // Effect lists and EFFECT statements: %1 and %2 are the line and column of the token.
    {174, 1, E, "line %1, column %2: The variable %3 appears more than once in the effect."},
    {174, 3, E, "line %1, column %2: The effect %4 is nested in %3, which is not a CLASS variable."},
    {174, 4, E, "line %1, column %2: The character variable %3 in the effect %4 must be a CLASS variable."},
    {174, 5, E, "line %1, column %2: Effects are not allowed in the %3 list; only variables may be given."},
    {174, 7, E, "line %1, column %2: A member of a bar list must be a single variable, possibly nested; %3 is not."},
    {174, 16, E, "line %1, column %2: The order @%3 needs a bar list (A|B|C@2)."},
    {174, 21, E, "line %1, column %2: The bar list would make more than %3 effects."},
    {174, 22, E, "line %1, column %2: The effect name %3 is given by more than one EFFECT statement."},
    {174, 23, E, "line %1, column %2: The multimember effect %3 needs one weight variable per member."},
    {174, 24, E, "line %1, column %2: The member %4 of the multimember effect %3 is not a CLASS variable."},
    {174, 25, E, "line %1, column %2: In the EFFECT statement %3: %4."},
    {174, 26, W, "line %1, column %2: The truncated power spline %3 cannot use multiscale knots; equally spaced knots are used."},
    {174, 27, W, "line %1, column %2: The truncated power spline %3 has no outer knots; they are ignored."},
    {174, 28, W, "line %1, column %2: DATABOUNDARY does not apply to the truncated power spline %3 and is ignored."},
    {174, 29, W, "line %1, column %2: The spline %3 has DATABOUNDARY and outer knots; the outer knots are ignored."},
    {174, 30, E, "line %1, column %2: The effect name %3 is a variable of the input data; choose another name."},
    {174, 31, E, "line %1, column %2: The variable %3 is not in the input data and is not an EFFECT name."},
    {174, 60, W, "line %1, column %2: The truncated power spline %3 has no boundary knots; the list is used as its knots."},
    {174, 61, E, "line %1, column %2: The knot list of the spline %3 with boundary knots needs at least 2 x %4 values."},
    {174, 62, W, "line %1, column %2: Repeats of a knot beyond the degree + 1 copies are removed in the spline %3."},
    {174, 63, E, "The knots of the spline %2 lie outside the values of %1."},
    {174, 67, E, "line %1, column %2: The EFFECT statement %3 names no variables."},
    {174, 68, W, "line %1, column %2: The spline %3 has a list with boundary knots and outer knots; the outer knots are ignored."},
    {174, 69, E, "line %1, column %2: The polynomial or spline %3 names the CLASS variable %4."},
    {174, 70, E, "The polynomial %1 cannot be scaled: %2 does not vary."},
    {174, 71, E, "The polynomial %1 has no observation to standardize it."},
    {174, 73, E, "line %1, column %2: The spline %3 has no columns."},
    {174, 74, E, "line %1, column %2: The lagged variable of %3 must be a CLASS variable."},
    {174, 75, E, "line %1, column %2: The lag %3 names no subject variables (WITHIN=)."},
    {174, 76, E, "line %1, column %2: The lag %3 names no period variable (PERIOD=)."},
    {174, 77, E, "The lag %1 has two observations for one subject and period (observation %2)."},
    {174, 81, E, "line %1, column %2: The last scale of the multiscale spline %3 is below its first."},
    {174, 82, E, "The lag %1 has no subjects."},
    {174, 85, E, "The members of the multimember effect %1 disagree on whether a missing value is a level."},
    {174, 86, N, "line %1, column %2: The restricted cubic spline %3 has fewer than 3 knots and only its linear part."},
    {174, 87, W, "line %1, column %2: The restricted cubic spline %3 is cubic; its degree is set to 3."},
    {174, 88, W, "line %1, column %2: The restricted cubic spline %3 uses the truncated power basis."},
    {174, 89, E, "The restricted cubic spline %1 has a repeated knot."},
    {174, 90, E, "line %1, column %2: The restricted cubic spline %3 has a repeated knot in its list."},
    {174, 91, E, "The inner knots of the knot list of the spline %2 lie outside the values of %1."},
    {174, 93, E, "line %1, column %2: The label %3 must come before the effect's first variable."},
    {174, 95, W, "line %1, column %2: The percentile list of the spline %3 is empty; 3 evenly spaced percentiles are used."},
    {174, 96, E, "line %1, column %2: A knot percentile of the spline %3 lies outside 0 to 100."},
    {174, 97, E, "The spline %2 has no value of %1 to place percentile knots at."},
    {174, 98, E, "line %1, column %2: The range fraction %4 of the spline %3 lies outside 0 to 1."},
    {174, 99, E, "line %1, column %2: LOWERKNOT=%4 of the spline %3 lies above its UPPERKNOT=%5."},
    {174, 100, E, "line %1, column %2: The %4 value %5 of the spline %3 is not a finite number."},
    {174, 101, E, "The outer knot %3 of the spline %2 does not lie outside the values of %1 (%4 to %5)."},
};

}  // namespace

// Looks a message up by its catalog and number pair. It returns a pointer into the static table,
// valid for the whole run, or null when the pair has no row. Callers fall back to "Message c-n"
// text and, in LogMessage, to Note severity.
const MessageDef* FindMessage(int catalog, int number) {
  // A function-local static, so the index is built once, on the first lookup. C++ guarantees that
  // first initialisation runs once even when several threads arrive together. Each later call only
  // searches the map, so the table's order in the source does not matter.
  static const std::map<std::pair<int, int>, const MessageDef*> index = [] {
    // The map is ordered by catalog first, then number, so catalog 2 rows sort before catalog 172
    // rows whatever order the table lists them in.
    std::map<std::pair<int, int>, const MessageDef*> m;
    // Stores addresses of the table's own rows, so nothing is copied. If the same pair were listed
    // twice, emplace would keep the first row and ignore the later one.
    for (const MessageDef& d : kMessages) m.emplace(std::pair{d.catalog, d.number}, &d);
    // The lambda's result initialises the static map; once built it is never changed.
    return m;
  }();
  // find compares the whole pair, so asking for catalog 1054 with a number only catalog 2 uses
  // finds nothing.
  auto it = index.find({catalog, number});
  // Null tells the caller the pair is unknown. MessageText and FormatMessage then build their
  // "Message c-n" fallback themselves.
  return it == index.end() ? nullptr : it->second;
}

// Turns one message argument into the text that replaces its placeholder. Integers print in plain
// decimal, and text is copied as it stands.
std::string FormatArg(const host::MsgArg& a) {
  // Each of the three kinds returns from inside its case. Only a kind value outside them reaches
  // the end of the function.
  switch (a.kind) {
    // to_string prints integers with no grouping or padding, so 1500 appears as "1500".
    case host::MsgArg::Int: return std::to_string(a.i);
    // Text arguments are copied without quoting or trimming, so a name with blanks appears exactly
    // as passed.
    case host::MsgArg::Text: return std::string(a.s);
    // Reals use the shortest form that reads back to the same double.
    case host::MsgArg::Real: {
      // A NaN prints as ".", the missing-value dot, instead of "nan", so a missing estimate reads
      // as missing in the message.
      if (std::isnan(a.d)) return ".";
      // The buffer holds the shortest round-trip form of a double.
      char buf[32];
      // to_chars with no format picks fixed or scientific notation, whichever is shorter. So 0.1
      // gives "0.1", 100.0 gives "100" and 1e21 gives "1e+21". It writes no terminator, so the end
      // pointer it returns bounds the string.
      auto r = std::to_chars(buf, buf + sizeof buf, a.d);
      // Builds the string from the start of the buffer up to where to_chars stopped.
      return std::string(buf, r.ptr);
    }
  }
  // Reached only for a kind value none of the cases name; such an argument contributes nothing to
  // the message.
  return {};
}

// Substitutes arguments into the catalog template for the pair; unknown pairs get a fallback text.
// The result carries no "NOTE:" or catalog prefix, because FormatLogLine adds that when the entry
// is printed.
std::string FormatMessage(int catalog, int number, std::span<const host::MsgArg> args) {
  // The same lookup LogMessage does for the severity, so text and severity always come from the
  // same row.
  const MessageDef* def = FindMessage(catalog, number);
  // Built one character or one argument at a time as the template is walked.
  std::string out;
  // An unknown pair still produces a readable line, so no argument is lost.
  if (def == nullptr) {
    // For example, pair 2-999 with arguments Text "A" and Int 5 gives "Message 2-999 A 5".
    out = "Message " + std::to_string(catalog) + "-" + std::to_string(number);
    // Every argument is appended in order, each after one blank.
    for (const auto& a : args) out += " " + FormatArg(a);
    // Returns the fallback at once; there is no template to substitute into.
    return out;
  }
  // Walks the template to its terminating null. Every row's text is a string literal, so the
  // terminator is always there.
  for (const char* p = def->text; *p != '\0'; ++p) {
    // Only a percent sign followed by a digit from 1 to 9 is a placeholder, so at most nine
    // arguments can be named. "%10" reads as %1 followed by a literal 0. A percent before a blank,
    // as in "%1% Lower Limit", stays literal, as does one at the very end, because there p[1] is
    // the terminator.
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      // Placeholder %1 maps to argument index 0 and %9 to index 8.
      const auto k = static_cast<std::size_t>(p[1] - '1');
      // A placeholder with no matching argument is dropped. Template "%1 at %2" with only one
      // argument "T" gives "T at ". Arguments may be used out of order or skipped, as in rows that
      // start with %2.
      if (k < args.size()) out += FormatArg(args[k]);
      // Steps past the digit, so the loop's own increment moves on to the character after the
      // placeholder.
      ++p;
    } else {
      // Any other character, including a percent not followed by 1 to 9, is copied as it stands.
      out += *p;
    }
  }
  // The text has no prefix and no cutting; Log::Add may still cut a long catalog message.
  return out;
}

}  // namespace kav::runtime
