// The catalog texts of the fitting procedures' tables (catalog 1054): titles, column labels,
// row labels and notes by name. The texts themselves are in the message catalog; `%1`, `%2`
// are filled by CatalogText (proc_table.h).
#pragma once

namespace kav::procs::fit_text {

enum : int {
  kTitleModelInfo = 410,  // Model Information
  kTitleNObs = 411,  // Number of Observations
  kTitleCensoredSummary = 412,  // Summary of the Number of Event and Censored Values
  kTitleClassLevelInfo = 413,  // Class Level Information
  kTitleConvergenceStatus = 414,  // Convergence Status
  kTitleFitStatistics = 415,  // Model Fit Statistics
  kTitleGlobalTests = 416,  // Testing Global Null Hypothesis: BETA=0
  kTitleType3 = 417,  // Type 3 Tests
  kTitleParameterEstimates = 418,  // Analysis of Maximum Likelihood Estimates
  kTitleCovB = 419,  // Estimated Covariance Matrix
  kTitleSubModelEstimates = 420,  // Sub-Model %1: Analysis of Maximum Likelihood Estimates

  kLabelNumber = 425,  // Number
  kLabelSumFreq = 426,  // Sum of Frequencies
  kLabelPctCensored = 427,  // Percent Censored
  kLabelRelGradient = 428,  // Relative Gradient
  kLabelWithoutCovariates = 429,  // Without Covariates
  kLabelWithCovariates = 430,  // With Covariates
  kLabelValue = 431,  // Value
  kLabelChiSq = 432,  // Chi-Square
  kLabelProbChiSq = 433,  // Pr > ChiSq
  kLabelWaldChiSq = 434,  // Wald Chi-Square
  kLabelEstimate = 435,  // Parameter Estimate
  kLabelStdErr = 436,  // Standard Error
  kLabelLowerCL = 437,  // %1% Lower Limit
  kLabelUpperCL = 438,  // %1% Upper Limit
  kLabelHazardRatio = 439,  // Hazard Ratio
  kLabelHRLowerCL = 440,  // %1% HR Lower Limit
  kLabelHRUpperCL = 441,  // %1% HR Upper Limit

  kRowDataSet = 445,  // Data Set
  kRowDependent = 446,  // Dependent Variable
  kRowCensoring = 447,  // Censoring Variable
  kRowCensoringValues = 448,  // Censoring Value(s)
  kRowFrequency = 449,  // Frequency Variable
  kRowTies = 450,  // Ties Handling
  kRowDistribution = 451,  // Distribution
  kRowResponseScale = 452,  // Response Scale
  kRowLogTime = 453,  // log(time)
  kRowTime = 454,  // time
  kRowObsRead = 455,  // Number of Observations Read
  kRowObsUsed = 456,  // Number of Observations Used
  kRowConverged = 457,  // Convergence criterion (GCONV) satisfied.
  kRowNotConverged = 458,  // Not converged: %1.
  kRowM2LogLCox = 459,  // -2 LOG L
  kRowAic = 460,  // AIC
  kRowSbc = 461,  // SBC
  kRowM2LogLLogTime = 462,  // -2 Log Likelihood of log(time)
  kRowM2LogL = 463,  // -2 Log Likelihood
  kRowM2LogLTime = 464,  // -2 Log Likelihood of time
  kRowAicLogTime = 465,  // AIC (log time)
  kRowSbcLogTime = 466,  // SBC (log time)
  kRowAicTime = 467,  // AIC (time)
  kRowSbcTime = 468,  // SBC (time)
  kRowLikelihoodRatio = 469,  // Likelihood Ratio
  kRowScore = 470,  // Score
  kRowWald = 471,  // Wald
  kRowScale = 472,  // Scale

  kNoteZeroTimes = 480,  // %1 observation(s) with a time of 0 are not used.
  kNoteLastIteration = 481,  // The estimates of the last iteration are not reliable.
  kNoteSbcEvents = 482,  // SBC uses the number of events (%1) as the sample size.
  kNoteTimeLikelihood = 483,  // The likelihood of time is the likelihood of log(time) minus the sum of log(time) over the events.
  kNoteFixedScale = 484,  // DIST=%1 fixes the scale at %2.
  kNoteEstimatesUnreliable = 485,  // The fit did not converge: these estimates are not reliable.
  kNoteCovBUnreliable = 486,  // The fit did not converge: this matrix is not reliable.
  kNoteSubModelLogL = 487,  // -2 Log L of the sub-model: %1, on the %2 observations used by the model.

  // Strata, (start, stop] rows, case weights and the robust covariance.
  kRowEntry = 740,  // Start Time Variable
  kRowStrata = 741,  // Strata Variable(s)
  kRowWeight = 742,  // Weight Variable
  kRowId = 743,  // ID Variable
  kTitleStrataSummary = 744,  // Summary of the Number of Event and Censored Values by Stratum
  kLabelStratum = 745,  // Stratum
  kLabelRobustStdErr = 746,  // Robust Standard Error
  kNoteRobustById = 747,  // ... robust (sandwich) standard errors, clusters by the values of %1.
  kNoteRobustByRow = 748,  // ... robust (sandwich) standard errors, each observation its own cluster.
  kNoteStratumNoEvent = 749,  // The stratum %1 has no event: its %2 observation(s) contribute nothing ...
  kLabelSumWeights = 750,  // Sum of Weights
  kNoteRobustTests = 751,  // The global tests and the Type 3 tests use the model-based covariance.
  kTitlePhTest = 780,  // Test of Proportional Hazards
  kRowGlobal = 781,  // GLOBAL
  kNotePhTest = 782,  // Score tests of adding each parameter times g(t) ..., g(t) = %1 ...
  kRowTransformKm = 783,  // 1 - KM(t-)
  kRowTransformRank = 784,  // the rank of t
  kRowTransformIdentity = 785,  // t
  kRowTransformLog = 786,  // log(t)
  kNotePhTestAliased = 787,  // %1 parameter(s) aliased with earlier ones have no test.
  // AFTFIT: a scale per stratum, the robust covariance.
  kNoteRobustType3 = 920,  // The Type 3 tests use the model-based covariance.
  kLabelStratumScale = 921,  // %1 in stratum %2 (%3)
  // Log messages of the fitting steps.
  kMsgWeightLeftOut = 900,  // %1 observation(s) of %3 with a missing or zero weight %2 are left out%4.
};

}  // namespace kav::procs::fit_text
