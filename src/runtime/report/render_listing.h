// The listing: report tables as a statistical package prints them in a fixed-width terminal
// or text file: TITLE lines, the BY line, the table title, aligned columns under their labels,
// and the notes after the table.
#pragma once

#include <string>

#include "runtime/report/render_format.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

// Renders tables one after another; a new page (the TITLE lines, then the BY line) starts
// whenever the step, the titles or the BY group change. Graphs are not part of the listing.
class ListingRenderer {
 public:
  explicit ListingRenderer(RenderOptions opts = {}) : opts_(std::move(opts)) {}
  // Appends the table's text to `out`.
  void Render(const ReportTable& t, std::string& out);

 private:
  RenderOptions opts_;
  bool started_ = false;
  int lastStep_ = 0;
  int lastBy_ = -1;
  std::vector<std::string> lastTitles_;
};

// Every printed table of the store, in order.
std::string RenderListing(const ReportStore& store, const RenderOptions& opts = {});

}  // namespace kav::runtime
