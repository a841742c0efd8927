// The "StoreInfo" table of a model source: where the store is, who made it and when, and the
// BY, response, classification variables and effects of the stored model, one row each.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/analysis_data.h"
#include "store/store_api.h"
#include "store/store_reader.h"
#include "tables/table_builder.h"

namespace kav {

namespace {

// One row of the table: the catalog message number for its description, the value shown beside it,
// and a fixed key for the hidden third column.
struct InfoRow {
  int descr;        // message number of the description
  std::string value;
  const char* key;  // hidden row key
};

// Names joined by blanks within 256 characters; a name that does not fit ends the list "...".
std::string AddToString(const std::vector<std::string>& names) {
  // Each name costs its length plus one blank. With names of 100, 100 and 60 characters, the text
  // is 202 characters after two names. The third would reach 263, above 256, so "..." is appended
  // and the result is 205 characters.
  constexpr std::size_t kLimit = 256;
  std::string out;
  for (const auto& n : names) {
    if (out.size() + n.size() + 1 > kLimit) {
      // When even "..." would pass the limit, the text is at least 254 characters long. Its tail
      // from position 254 is replaced by "..", so the result is exactly 256 characters.
      if (out.size() + 3 <= kLimit) out += "...";
      else out.replace(kLimit - 2, std::string::npos, "..");
      break;
    }
    // The blank after each name separates it from the next one; the loop after the break trims the
    // last blank. An empty list gives an empty string.
    out += n + " ";
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The length xpmstr returns is clamped to the 256-byte buffer, so a negative result gives an empty
// text and a longer one is cut to the buffer.
std::string MessageText(int number) {
  char buf[256];
  const int n = host::xpmstr(buf, sizeof buf, host::kProcCatalog, number);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
}

}  // namespace

void PrintStoreInfo(ProcContext* ctx) {
  // Without a current store, analysis data or table builder nothing is printed, so callers may
  // call this for any source.
  auto* r = static_cast<store::StoreReader*>(ctx->curStore);
  if (r == nullptr || ctx->analysisData == nullptr) return;
  TableBuilder* tb = ctx->analysisData->tableBuilder;
  if (tb == nullptr) return;
  std::vector<InfoRow> rows;
  // The store row always comes first; each later row appears only when the store holds a non-empty
  // value, or a positive time for the creation date.
  rows.push_back({342, r->name, "_Item_Store_"});
  if (!r->sourceLabel.empty()) rows.push_back({353, r->sourceLabel, "_Label_"});
  if (!r->createdDS.empty()) rows.push_back({347, r->createdDS, "_Input_Data_"});
  if (!r->createdBy.empty()) rows.push_back({343, r->createdBy, "_Created_By_"});
  if (r->created > 0) {
    char buf[64];
    // The creation time is formatted as DATETIME18. and its leading blanks are removed before it
    // becomes a row.
    const int n = host::Ops().formatNumber("DATETIME", 8, 18, 0, r->created, buf, sizeof buf);
    std::string t(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
    t.erase(0, t.find_first_not_of(' '));
    rows.push_back({344, t, "_Date_Created_"});
  }
  if (!r->byVars.empty()) {
    std::vector<std::string> names;
    for (const auto& b : r->byVars) names.push_back(b.name);
    // One BY variable selects one description message and several select another; the same
    // singular or plural choice is made for the responses, strata, classification variables and
    // effects.
    rows.push_back({names.size() == 1 ? 350 : 351, AddToString(names), "_By_"});
  }
  if (!r->responses.empty()) {
    std::vector<std::string> names;
    for (const auto& v : r->responses) names.push_back(v.name);
    rows.push_back({names.size() == 1 ? 352 : 364, AddToString(names), "_Response_"});
  }
  if (!r->strataVars.empty()) rows.push_back({r->strataVars.size() == 1 ? 882 : 883, AddToString(r->strataVars), "_Strata_"});
  if (!r->classVars.empty()) {
    std::vector<std::string> names;
    for (const auto& v : r->classVars) names.push_back(v.name);
    rows.push_back({names.size() == 1 ? 346 : 345, AddToString(names), "_Class_"});
  }
  if (const lev::LevModel* m = r->current.model; m != nullptr) {
    std::vector<std::string> names;
    for (int e = 0; e < m->nEffect; ++e) {
      const lev::LevEffect& ef = m->effects[e];
      // An effect with no continuous, class or effect-variable input is left out of the list
      // unless the model's kNoIntercept flag is set.
      if (ef.nContIn + ef.nClassIn + ef.nEftIn == 0 && (m->flags & lev::kNoIntercept) == 0) continue;
      names.emplace_back(ef.name, static_cast<std::size_t>(ef.nameLen));
    }
    if (!names.empty()) rows.push_back({names.size() == 1 ? 349 : 348, AddToString(names), "_Model_Effects_"});
  }

  std::vector<std::string> descr;
  // Widths start at 1 so that no column is zero wide; they grow to the longest description text
  // and the longest value.
  int left = 1, right = 1;
  for (const auto& row : rows) {
    descr.push_back(MessageText(row.descr));
    left = std::max(left, static_cast<int>(descr.back().size()));
    right = std::max(right, static_cast<int>(row.value.size()));
  }
  // Each row buffer is one byte wider than its column; the 32-byte key buffer serves the
  // 31-character hidden column.
  std::vector<char> d(static_cast<std::size_t>(left) + 1), v(static_cast<std::size_t>(right) + 1), k(32);
  const std::string title = "Store Information for " + r->name;
  zrsktblSetUpTable(tb, nullptr, title.c_str(), static_cast<int>(title.size()), "StoreInfo", 0);
  // The widths given as table scalars are capped at 41, while the columns themselves keep their
  // full widths.
  zrsktblAddScalarInt(tb, "leftwidth", std::min(left, 41));
  zrsktblAddScalarInt(tb, "rightwidth", std::min(right, 41));
  zrsktblAddColumnS(tb, left, d.data(), 383, "Descr", nullptr);
  zrsktblAddColumnS(tb, right, v.data(), 384, "Value", nullptr);
  zrsktblAddColumnS(tb, 31, k.data(), 383, "_Descr", nullptr);
  zrsktblInit(tb);
  zrsktblOut(tb, nullptr,
             host::rvxtxts("%k.%k", -1, tb->pathPrefix, host::rvxtxt("StoreInfo", 9)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Blank-filling all three buffers before the copies keeps a shorter value from carrying
    // characters over from the row before.
    std::fill(d.begin(), d.end(), ' ');
    std::fill(v.begin(), v.end(), ' ');
    std::fill(k.begin(), k.end(), ' ');
    std::memcpy(d.data(), descr[i].data(), descr[i].size());
    std::memcpy(v.data(), rows[i].value.data(), rows[i].value.size());
    std::memcpy(k.data(), rows[i].key, std::strlen(rows[i].key));
    zrsktblPut(tb);
  }
  zrsktblClose(tb);
}

}  // namespace kav
