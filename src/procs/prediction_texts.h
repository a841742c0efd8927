// The catalog texts of the prediction-error tables (catalog 1054): titles, column labels, row
// labels and notes by name. The texts themselves are in the message catalog; `%1` is filled by
// CatalogText (proc_table.h).
#pragma once

namespace kav::procs::pred_text {

enum : int {
  kTitleBrier = 510,  // Prediction Error: Brier Score
  kTitleBrierDiff = 511,  // Prediction Error: Differences of Brier Scores
  kTitleIntegrated = 512,  // Prediction Error: Integrated Brier Score
  kTitleCalibration = 513,  // Calibration: Observed and Predicted Risk by Group of Predicted Risk
  kTitleCalibrationSummary = 514,  // Calibration: Observed over Expected
  kTitleCalibrationSlope = 515,  // Calibration Slope
  kTitleBrierCurve = 516,  // Brier Score over Time
  kTitleCalibrationPlot = 517,  // Calibration: Observed against Predicted Risk

  kLabelSource = 520,  // Source
  kLabelTime = 521,  // Time
  kLabelBrier = 522,  // Brier Score
  kLabelIpa = 523,  // IPA
  kLabelIpaStdErr = 524,  // IPA Standard Error
  kLabelComparedWith = 525,  // Compared With
  kLabelDifference = 526,  // Difference
  kLabelUpTo = 527,  // Up To
  kLabelIbs = 528,  // Integrated Brier Score
  kLabelIntegratedIpa = 529,  // Integrated IPA
  kLabelGroup = 530,  // Group
  kLabelObservations = 531,  // Observations
  kLabelMeanPredicted = 532,  // Mean Predicted Risk
  kLabelObservedKm = 533,  // Observed Risk (Kaplan-Meier)
  kLabelObserved = 534,  // Observed Risk
  kLabelOERatio = 535,  // Observed/Expected
  kLabelSlope = 536,  // Calibration Slope
  kLabelPredicted = 537,  // Predicted Risk
  kLabelCurve = 538,  // %1 at %2

  kRowNullModel = 540,  // Null model (Kaplan-Meier)

  kNoteIpcw = 545,  // IPCW Brier score: cases ... weighted by 1/G(T-), ...
};

}  // namespace kav::procs::pred_text
