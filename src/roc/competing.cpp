// The hooks of competing risks in the ROC/AUC driver and output: which estimator a request of a
// group with EVENTCODE= uses, and the words that name the event of interest and the controls.
#include "roc/competing.h"

#include <cstdio>

namespace kav {

// Takes the cause-specific variant of m, the only one being for IPCW; for any other method, or a
// null m logged as "unknown", it logs 702, raises the warning return code and returns null.
const RocMethod* UseCompetingVariant(ProcContext* ctx, const AnalysisRequest& r, const RocMethod* m, AucWork* w) {
  const RocMethod* variant = CompetingVariant(m);
  if (variant == nullptr) {
    host::xpmlog(host::kProcCatalog, 702, m != nullptr ? m->keyword : "unknown");
    RaiseReturnCode(ctx, kReturnWarning);
    return nullptr;
  }
  w->competing = true;
  // Any controls code other than kControlsNoEventOfInterest is taken as kControlsEventFree.
  w->controls = r.controls == kControlsNoEventOfInterest ? kControlsNoEventOfInterest : kControlsEventFree;
  return variant;
}

std::string EventCodesText(const AnalysisData* ad) {
  std::string codes;
  for (std::int32_t i = 0; ad != nullptr && i < ad->eventCodeCount; ++i) {
    char buf[32];
    // Each code is written with %.15g, with a single space before all but the first: codes 1 and 2
    // give "1 2". A null ad gives an empty string.
    std::snprintf(buf, sizeof buf, "%s%.15g", i > 0 ? " " : "", ad->eventCodes[i]);
    codes += buf;
  }
  return codes;
}

std::string CompetingNote(const AucWork* w) {
  const AnalysisData* ad = w->ad;
  std::string status = "status";
  // Without a named censoring variable the note says "status".
  if (ad != nullptr && ad->censorVar != nullptr && ad->censorVar->name != nullptr) {
    status.assign(ad->censorVar->name, static_cast<std::size_t>(ad->censorVar->nameLen));
  }
  char buf[512];
  const int number = w->controls == kControlsNoEventOfInterest ? 706 : 705;
  const int len = host::xpmstr(buf, sizeof buf, host::kProcCatalog, number);
  // Keeps at most sizeof buf - 1 = 511 characters of the message; a length of 0 or less gives an
  // empty message.
  std::string s(buf, static_cast<std::size_t>(len > 0 ? std::min<int>(len, static_cast<int>(sizeof buf) - 1) : 0));
  const std::string codes = EventCodesText(ad);
  // Every %1 becomes the status variable's name and every %2 the event codes.
  for (std::size_t at; (at = s.find("%1")) != std::string::npos;) s.replace(at, 2, status);
  for (std::size_t at; (at = s.find("%2")) != std::string::npos;) s.replace(at, 2, codes);
  return s;
}

const char* ControlsKeyword(const AucWork* w) {
  return w->controls == kControlsNoEventOfInterest ? "NOEVENT" : "EVENTFREE";
}

}  // namespace kav
