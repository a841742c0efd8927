// Fuzz harness of the model-store reader, which also checks the numbers. Three valid stores are
// fitted once by PROC HAZFIT and AFTFIT (a Cox model, a Cox model per BY group, a Weibull AFT
// model, all on a small data set of their own) and scored once as they are; each input picks one and
// edits its member table before PROC SURVROC steps score it with ROC SOURCE= (Harrell's
// concordance with its standard error, AUC at two times) and, when asked, RESTORE= (Uno's
// concordance and AUC with perturbation standard errors, which use the stored covariance):
//   byte 0: the store (bits 0-4, mod 3); bit 7: RESTORE= as well; bit 6: the edited store keeps
//           its old seal (else it is sealed again, like a store its writer damaged); bit 5: the
//           edited store loses its format mark and its seal, as a store of an earlier version
//           (bit 6 is then moot)
//   then edits, each an operation byte (mod 10) and a member byte (the member: index mod the
//   member count, in stored order), then the operation's own bytes:
//     0 overwrite: offset (2 bytes, mod size + 1), length (1 byte, mod 32), that many bytes
//     1 resize: new size (2 bytes, mod 2 x size + 16), the new bytes zero
//     2 replace: length (2 bytes, mod 512), that many bytes
//     3 kind: one byte (0..2: directory, record, store; else the byte itself)
//     4 an int32 at a 4-aligned offset (1 byte x 4, mod size) set to one of 0, -1, 1, INT_MAX,
//       INT_MIN, 112, the record size, or a byte of the input
//     5 the data of this member and the next swapped
//     6 the member removed
//     7 its instance set to a byte of the input
//     8 a number of the model: the member byte picks one of the numbers a model is made of (an
//       estimate, a covariance element, the distribution scale, the AFT scale or shape, a
//       continuous variable's centre or scale; byte mod their count), a value byte sets it to
//       NaN, +-infinity, 0, -1, 1e308, itself x (1 + 2^-40), its negation, or 8 input bytes
//     9 the kind of model: the distribution code (member byte mod 10), or CreatedBy as
//       "PROC HAZFIT", "PROC AFTFIT" or another text (member byte 10..12)
//
// What must hold:
//   - no crash, hang or sanitizer report;
//   - the unedited store scores, with its own numbers;
//   - an edited store under its old seal either fails its step with a message naming the store
//     or gives every number of the intact store: an edit the reader cannot see in a record (a changed estimate, scale or
//     distribution code) must never score as another model;
//   - resealed or unsealed, only number edits (8) that made a number of the model NaN or
//     infinite: the step fails (a non-finite number is never used);
//   - unsealed, a step that scores warns that the store named carries no seal, and the
//     unedited unsealed store gives every number of the intact store.
// Found so far (tests/fuzz/regressions/store): scoring a BY-group store wrote the raw
// continuous values into a buffer of the previous group's released pool.
#include <sqlite3.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "procs/survroc.h"
#include "runtime/data/item_store.h"
#include "runtime/data/library.h"
#include "runtime/report_run.h"
#include "runtime/session.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  kav::runtime::TempDirectory dir{"kav-fuzz-store-"};
  std::vector<std::string> bases;  // store files
  std::map<std::pair<std::size_t, bool>, std::string> intact;  // (store, RESTORE=) -> its numbers
};

// The steps that score fz.m: SOURCE= always, RESTORE= when asked.
std::string Script(std::size_t which, bool restore) {
  const std::string by = which == 1 ? "  by grp;\n" : "";
  std::string script = "proc survroc data=fz.fz concordance=harrell(se) rocoptions(auc at=(100 250));\n" + by +
                       "  model time*status(1);\n  roc 'S' source=fz.m / storeinfo;\nrun;\n";
  if (restore) {
    script += "proc survroc data=fz.fz restore=fz.m concordance=uno(se seed=5 nsamples=20 tau=300)"
              " rocoptions(auc at=150 cl seed=7 nsamples=20);\n" + by + "  model time*status(1);\nrun;\n";
  }
  return script;
}

// Every table of a run as text: names, and every cell (numbers by their bits, so that a
// different number is a different text; every NaN alike).
std::string Numbers(const kav::runtime::ReportRun& rr) {
  std::string out;
  for (const auto& t : rr.Store().Tables()) {
    out += t.name + "\n";
    for (const auto& c : t.data) {
      for (double x : c.numbers) out += std::isnan(x) ? std::string("nan ") : std::to_string(std::bit_cast<std::uint64_t>(x)) + " ";
      for (const auto& x : c.texts) out += x + "|";
      out += "\n";
    }
  }
  return out;
}

struct Scored {
  int rc;
  std::string numbers;
  std::vector<std::string> log;
};

Scored Score(const std::string& dir, std::size_t which, bool restore) {
  kav::runtime::Session s("");
  kav::procs::RegisterProcedures(s);
  s.libraries().Assign("FZ", dir);
  kav::runtime::ReportRun rr(s);
  Scored out;
  out.rc = s.Run(Script(which, restore));
  out.numbers = Numbers(rr);
  for (const auto& e : s.log().Entries()) out.log.push_back(e.text);
  return out;
}

[[noreturn]] void Finding(const char* what, const Scored& got) {
  std::fprintf(stderr, "fuzz_store: %s (status %d)\n", what, got.rc);
  for (const auto& e : got.log) std::fprintf(stderr, "  %s\n", e.c_str());
  std::abort();
}

// The data: 40 rows of a fixed pseudo-random sequence with a class variable (3 levels), two
// continuous ones, a binary one and a BY variable.
void WriteData(const std::string& path) {
  std::ofstream out(path);
  out << "time,status,age,sex,ph_ecog,wt_loss,grp\n";
  std::uint32_t x = 20261214;
  const auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return (x >> 8) & 0xffffu;
  };
  for (int i = 0; i < 40; ++i) {
    out << 5 + next() % 400 << ',' << (next() % 4 != 0 ? 1 : 0) << ',' << 40 + next() % 35 << ',' << 1 + next() % 2 << ','
        << next() % 3 << ',' << static_cast<int>(next() % 20) - 4 << ',' << (i < 20 ? 1 : 2) << '\n';
  }
}

const Fixture& Setup() {
  // Destroyed at exit, which removes its directory.
  static const std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    WriteData(fx->dir.Path() + "/fz.csv");
    kav::runtime::Session s("");
    kav::procs::RegisterProcedures(s);
    s.libraries().Assign("FZ", fx->dir.Path());
    // Fitted on the data they score, so that the perturbation standard errors of RESTORE= (which
    // check that the estimates fit the data) use the stored covariance.
    const int rc = s.Run(
        "proc hazfit data=fz.fz store=fz.base0 noprint;\n  class ph_ecog;\n"
        "  model time*status(1) = age sex ph_ecog wt_loss;\nrun;\n"
        "proc hazfit data=fz.fz store=fz.base1 noprint;\n  by grp;\n  model time*status(1) = age sex wt_loss / ties=efron;\nrun;\n"
        "proc aftfit data=fz.fz store=fz.base2 noprint;\n  class ph_ecog;\n"
        "  model time*status(1) = age sex ph_ecog wt_loss / dist=weibull;\nrun;\n");
    if (rc != kav::runtime::kExitOk) {
      std::fprintf(stderr, "fuzz_store: cannot write the base stores (status %d)\n", rc);
      for (const auto& e : s.log().Entries()) std::fprintf(stderr, "  %s\n", e.text.c_str());
      std::abort();
    }
    for (int k = 0; k < 3; ++k) fx->bases.push_back(fx->dir.Path() + "/base" + std::to_string(k) + ".kst");
    // The numbers of every intact store, once.
    for (std::size_t k = 0; k < 3; ++k) {
      for (const bool restore : {false, true}) {
        std::error_code ec;
        fs::copy_file(fx->bases[k], fx->dir.Path() + "/m.kst", fs::copy_options::overwrite_existing, ec);
        const Scored got = Score(fx->dir.Path(), k, restore);
        if (ec || got.rc != kav::runtime::kExitOk) Finding("an intact store does not score", got);
        fx->intact[{k, restore}] = got.numbers;
      }
    }
    return fx;
  }();
  return *f;
}

struct Row {
  std::int64_t id;
  std::vector<char> data;
  bool hasData;
  int kind;
  int instance;
  std::string name;
  std::int64_t parent = 0;
  bool changed = false;
  bool removed = false;
};

// A number a model is made of: the member and the byte offset of the double.
struct NumberAt {
  std::size_t row;
  std::size_t offset;
};

// The numbers of the model in the member table: estimates and covariance elements (after the
// "ll" header), the distribution scale, the AFT scale and shape, the centre and scale of every
// continuous variable (VarInfo below Contvars).
std::vector<NumberAt> ModelNumbers(const std::vector<Row>& rows) {
  std::vector<NumberAt> at;
  std::int64_t contvars = -1;
  for (const Row& r : rows) {
    if (r.name == "Contvars") contvars = r.id;
  }
  std::map<std::int64_t, std::int64_t> parentOf;
  for (const Row& r : rows) parentOf[r.id] = r.parent;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& r = rows[k];
    const std::size_t n = r.data.size();
    if (r.name == "Parameters" || r.name == "Covariance") {
      for (std::size_t o = 16; o + 8 <= n; o += 8) at.push_back({k, o});
    } else if (r.name == "Distribution" && n >= 12) {
      at.push_back({k, 4});
    } else if (r.name == "AftScale" && n >= 17) {
      at.push_back({k, 0});
      at.push_back({k, 9});
    } else if (r.name == "VarInfo" && n >= 116 && contvars >= 0 && parentOf[r.parent] == contvars) {
      at.push_back({k, 100});
      at.push_back({k, 108});
    }
  }
  return at;
}

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool More() const { return at_ < n_; }
  unsigned Byte() { return at_ < n_ ? d_[at_++] : 0u; }
  unsigned Short() { return Byte() | (Byte() << 8); }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// What the edits did, for the checks of the numbers.
struct Edited {
  bool any = false;
  bool onlyNumbers = true;     // every edit was a number edit (8)
  bool nonFinite = false;      // one of them planted a NaN or an infinity
};

void Edit(Input& in, std::vector<Row>& rows, Edited* what) {
  const std::vector<NumberAt> numbers = ModelNumbers(rows);
  for (int edits = 0; edits < 64 && in.More(); ++edits) {
    const unsigned op = in.Byte() % 10;
    const unsigned pick = in.Byte();
    what->any = true;
    if (op != 8) what->onlyNumbers = false;
    if (op == 8) {
      if (numbers.empty()) continue;
      const NumberAt& n = numbers[pick % numbers.size()];
      Row& r = rows[n.row];
      if (n.offset + 8 > r.data.size()) continue;  // an earlier edit cut the record
      double x = 0;
      std::memcpy(&x, r.data.data() + n.offset, 8);
      switch (in.Byte() % 9) {
        case 0: x = std::nan(""); break;
        case 1: x = HUGE_VAL; break;
        case 2: x = -HUGE_VAL; break;
        case 3: x = 0; break;
        case 4: x = -1; break;
        case 5: x = 1e308; break;
        case 6: x *= 1 + std::ldexp(1.0, -40); break;
        case 7: x = -x; break;
        default: {
          std::uint64_t bits = 0;
          for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(in.Byte()) << (8 * k);
          x = std::bit_cast<double>(bits);
        }
      }
      if (!std::isfinite(x)) what->nonFinite = true;
      std::memcpy(r.data.data() + n.offset, &x, 8);
      r.changed = true;
      continue;
    }
    if (op == 9) {
      const unsigned k = pick % 13;
      for (Row& r : rows) {
        if (k < 10 && r.name == "Distribution" && r.data.size() >= 4) {
          const auto code = static_cast<std::int32_t>(k);
          std::memcpy(r.data.data(), &code, 4);
          r.changed = true;
        } else if (k >= 10 && r.name == "CreatedBy") {
          const std::string text = k == 10 ? "PROC HAZFIT" : k == 11 ? "PROC AFTFIT" : "a model of my own";
          const auto len = static_cast<std::int32_t>(text.size());
          r.data.assign(reinterpret_cast<const char*>(&len), reinterpret_cast<const char*>(&len) + 4);
          r.data.insert(r.data.end(), text.begin(), text.end());
          r.hasData = true;
          r.changed = true;
        }
      }
      continue;
    }
    Row& r = rows[pick % rows.size()];
    std::vector<char>& b = r.data;
    r.changed = true;
    switch (op) {
      case 0: {
        const std::size_t off = in.Short() % (b.size() + 1);
        const unsigned len = in.Byte() % 32;
        for (unsigned k = 0; k < len; ++k) {
          if (off + k < b.size()) b[off + k] = static_cast<char>(in.Byte());
          else b.push_back(static_cast<char>(in.Byte()));
        }
        r.hasData = true;
        break;
      }
      case 1:
        b.resize(in.Short() % (2 * b.size() + 16));
        r.hasData = true;
        break;
      case 2: {
        const unsigned len = in.Short() % 512;
        b.clear();
        for (unsigned k = 0; k < len; ++k) b.push_back(static_cast<char>(in.Byte()));
        r.hasData = true;
        break;
      }
      case 3: {
        const unsigned k = in.Byte();
        r.kind = k == 0 ? 4 : k == 1 ? 16 : k == 2 ? 1 : static_cast<int>(k);
        break;
      }
      case 4: {
        const std::size_t off = b.size() < 4 ? 0 : (in.Short() * 4u) % (b.size() - 3);
        const std::int32_t values[] = {0, -1, 1, INT_MAX, INT_MIN, 112, static_cast<std::int32_t>(b.size()),
                                       static_cast<std::int32_t>(in.Byte())};
        const std::int32_t v = values[in.Byte() % 8];
        if (b.size() < off + 4) b.resize(off + 4);
        std::memcpy(b.data() + off, &v, 4);
        r.hasData = true;
        break;
      }
      case 5: {
        Row& next = rows[static_cast<std::size_t>(&r - rows.data() + 1) % rows.size()];
        std::swap(r.data, next.data);
        std::swap(r.hasData, next.hasData);
        next.changed = true;
        break;
      }
      case 6:
        r.removed = true;
        break;
      default:
        r.instance = static_cast<int>(in.Byte());
        break;
    }
  }
}

bool Apply(const std::string& path, Input& in, Edited* what) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  std::vector<Row> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, data, kind, instance, name, parent FROM member ORDER BY id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 1));
    const int n = sqlite3_column_bytes(st, 1);
    const auto* nm = static_cast<const char*>(sqlite3_column_blob(st, 4));
    rows.push_back({sqlite3_column_int64(st, 0), p != nullptr ? std::vector<char>(p, p + n) : std::vector<char>(),
                    sqlite3_column_type(st, 1) != SQLITE_NULL, sqlite3_column_int(st, 2), sqlite3_column_int(st, 3),
                    nm != nullptr ? std::string(nm, static_cast<std::size_t>(sqlite3_column_bytes(st, 4))) : std::string(),
                    sqlite3_column_int64(st, 5)});
  }
  sqlite3_finalize(st);
  if (!rows.empty()) Edit(in, rows, what);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* up = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "UPDATE OR IGNORE member SET data = ?1, kind = ?2, instance = ?3 WHERE id = ?4", -1, &up, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM member WHERE id = ?1", -1, &del, nullptr);
  for (const Row& r : rows) {
    if (r.removed) {
      sqlite3_bind_int64(del, 1, r.id);
      sqlite3_step(del);
      sqlite3_reset(del);
    } else if (r.changed) {
      if (r.hasData) {
        sqlite3_bind_blob(up, 1, r.data.data(), static_cast<int>(r.data.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(up, 1);
      }
      sqlite3_bind_int(up, 2, r.kind);
      sqlite3_bind_int(up, 3, r.instance);
      sqlite3_bind_int64(up, 4, r.id);
      sqlite3_step(up);
      sqlite3_reset(up);
    }
  }
  sqlite3_finalize(up);
  sqlite3_finalize(del);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Makes the store one of an earlier version: no format mark, no seal table.
bool Unseal(const std::string& path) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, "DROP TABLE store_seal; PRAGMA user_version = 0;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fx = Setup();
  Input in(data, size);
  const unsigned first = in.Byte();
  const std::size_t which = (first & 0x1f) % 3;
  const bool restore = (first & 0x80) != 0;
  const bool unsealed = (first & 0x20) != 0;
  const bool keepSeal = !unsealed && (first & 0x40) != 0;
  const std::string store = fx.dir.Path() + "/m.kst";
  std::error_code ec;
  fs::copy_file(fx.bases[which], store, fs::copy_options::overwrite_existing, ec);
  Edited what;
  if (ec || !Apply(store, in, &what)) return 0;
  std::string error;
  if (!keepSeal && !kav::runtime::SealStoreFile(store, &error)) {
    std::fprintf(stderr, "fuzz_store: cannot seal the edited store: %s\n", error.c_str());
    std::abort();
  }
  if (unsealed && !Unseal(store)) {
    std::fprintf(stderr, "fuzz_store: cannot remove the seal of the edited store\n");
    std::abort();
  }
  const Scored got = Score(fx.dir.Path(), which, restore);
  if (got.rc != kav::runtime::kExitOk && got.rc != kav::runtime::kExitStepFailed) Finding("the run ended badly", got);
  if (got.rc == kav::runtime::kExitStepFailed) {
    if (!what.any) Finding("the unedited store does not score", got);
    // Under its old seal only the store can be at fault, and the message names it; sealed again,
    // the store may hold another model that these data reject for reasons of their own.
    bool named = false;
    for (const auto& e : got.log) named = named || e.find("FZ.M") != std::string::npos;
    if (keepSeal && !named) Finding("a failed step without a message naming the store", got);
    return 0;
  }
  if (unsealed) {
    bool warned = false;
    for (const auto& e : got.log) warned = warned || (e.find("FZ.M was written by an earlier version") != std::string::npos);
    if (!warned) Finding("an unsealed store scored without the warning naming it", got);
  }
  const std::string& intact = fx.intact.at({which, restore});
  if ((!what.any || keepSeal) && got.numbers != intact) {
    Finding(what.any ? "an edited store under its old seal scored other numbers with exit 0"
                     : "the unedited store scored other numbers",
            got);
  }
  if (!keepSeal && what.onlyNumbers && what.nonFinite) Finding("a NaN or infinite number of the model was used", got);
  return 0;
}
