// Competing risks in the ROC/AUC requests (EVENTCODE=): the cause-specific IPCW estimator
// (competing_ipcw.cpp) that stands in for METHOD=IPCW, and what the output says about it.
#pragma once

#include <string>
#include <vector>

#include "roc/auc_work.h"

namespace kav {

// The competing-risks estimator of method m: the cause-specific IPCW record for IPCW, null for
// a method that has none.
const RocMethod* CompetingVariant(const RocMethod* m);

// Integrated AUC under competing risks: AUC(t) at the event times of interest weighted by the
// jumps of the Aalen-Johansen cumulative incidence of the event of interest up to `limit`
// (0.5 without mass); aucOfBlock as for ComputeIAUC.
double CompetingIAUC(const RocView& v, const std::vector<double>& aucOfBlock, double limit);

// Makes request r of a group with EVENTCODE= use the competing-risks variant of method m:
// sets the work record's competing fields and returns the variant, or logs 702 (the method has
// none) and returns null; the request is then not computed.
const RocMethod* UseCompetingVariant(ProcContext* ctx, const AnalysisRequest& r, const RocMethod* m, AucWork* w);

// The note of a competing-risks request naming the event of interest and the controls.
std::string CompetingNote(const AucWork* w);
// The words that name the controls in output data sets: "EVENTFREE" or "NOEVENT".
const char* ControlsKeyword(const AucWork* w);
// The event codes as written in the output: "2" or "1 2".
std::string EventCodesText(const AnalysisData* ad);

}  // namespace kav
