// Fuzz harness of the model-store reader. Three valid stores are written once through the
// writer (a Cox model, a Cox model per BY group, a Weibull AFT model, all on a small data set of
// their own); each input picks one and edits its member table before a PROC SURVROC step scores
// it with ROC SOURCE= (and, when asked, RESTORE=):
//   byte 0: the store (mod 3) and, in bit 7, RESTORE= as well
//   then edits, each an operation byte and a member byte (the member: index mod the member
//   count, in stored order), then the operation's own bytes:
//     0 overwrite: offset (2 bytes, mod size + 1), length (1 byte, mod 32), that many bytes
//     1 resize: new size (2 bytes, mod 2 x size + 16), the new bytes zero
//     2 replace: length (2 bytes, mod 512), that many bytes
//     3 kind: one byte (0..2: directory, record, store; else the byte itself)
//     4 an int32 at a 4-aligned offset (1 byte x 4, mod size) set to one of 0, -1, 1, INT_MAX,
//       INT_MIN, 112, the record size, or a byte of the input
//     5 the data of this member and the next swapped
//     6 the member removed
//     7 its instance set to a byte of the input
// A failed step (a message naming the store and member) is the expected outcome of a damaged
// store; a crash, a hang, a sanitizer report or an unedited store that does not score is a
// finding. Found so far (tests/fuzz/regressions/store): scoring a BY-group store wrote the raw
// continuous values into a buffer of the previous group's released pool.
#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "procs/coef_store.h"
#include "procs/survroc.h"
#include "runtime/library.h"
#include "runtime/session.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  kav::runtime::TempDirectory dir{"kav-fuzz-store-"};
  std::vector<std::string> bases;  // store files
};

// The data: 30 rows with a class variable (3 levels), two continuous ones and a BY variable.
void WriteData(const std::string& path) {
  std::ofstream out(path);
  out << "time,status,age,sex,ph_ecog,wt_loss,grp\n";
  for (int i = 0; i < 30; ++i) {
    out << (5 + (i * 37) % 400) << ',' << (i % 3 != 0 ? 1 : 0) << ',' << (40 + (i * 7) % 35) << ','
        << (1 + i % 2) << ',' << (i % 3) << ',' << ((i * 13) % 20 - 4) << ',' << (i < 15 ? 1 : 2) << '\n';
  }
}

kav::procs::CoefficientModel Cox() {
  kav::procs::CoefficientModel m;
  m.data = "fz.fz";
  m.createdBy = "PROC HAZFIT";
  m.classes = {"ph_ecog"};
  m.effects = {"age", "sex", "ph_ecog", "wt_loss"};
  m.responses = {"time", "status"};
  m.terms.push_back({{"age", {0.013, 0.0097}},
                     {"sex", {-0.58, 0.18}},
                     {"ph_ecog_c0", {-1.1, 0.3}},
                     {"ph_ecog_c1", {-0.7, 0.25}},
                     {"wt_loss", {-0.009, 0.0067}}});
  return m;
}

const Fixture& Setup() {
  // Destroyed at exit, which removes its directory.
  static const std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    WriteData(fx->dir.Path() + "/fz.csv");
    kav::runtime::Session s("");
    kav::procs::RegisterProcedures(s);
    s.libraries().Assign("FZ", fx->dir.Path());
    kav::procs::CoefficientModel by = Cox();
    by.byVar = "grp";
    by.terms.push_back(Cox().terms[0]);
    by.terms[1]["age"].first = -0.02;
    kav::procs::CoefficientModel aft = Cox();
    aft.createdBy = "PROC AFTFIT";
    aft.intercept = true;
    aft.distribution = 4;
    aft.scale = 0.8;
    aft.terms[0]["(Intercept)"] = {6.1, 0.4};
    const kav::procs::CoefficientModel models[] = {Cox(), by, aft};
    for (int k = 0; k < 3; ++k) {
      const std::string name = "base" + std::to_string(k);
      std::string error;
      if (!kav::procs::WriteCoefficientStore(s, models[k], "fz." + name, &error)) {
        std::fprintf(stderr, "fuzz_store: cannot write the base store %s: %s\n", name.c_str(), error.c_str());
        std::abort();
      }
      fx->bases.push_back(fx->dir.Path() + "/" + name + ".kst");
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
  bool changed = false;
  bool removed = false;
};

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

void Edit(Input& in, std::vector<Row>& rows) {
  for (int edits = 0; edits < 64 && in.More(); ++edits) {
    const unsigned op = in.Byte() % 8;
    Row& r = rows[in.Byte() % rows.size()];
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

bool Apply(const std::string& path, Input& in) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  std::vector<Row> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, data, kind, instance FROM member ORDER BY id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 1));
    const int n = sqlite3_column_bytes(st, 1);
    rows.push_back({sqlite3_column_int64(st, 0), p != nullptr ? std::vector<char>(p, p + n) : std::vector<char>(),
                    sqlite3_column_type(st, 1) != SQLITE_NULL, sqlite3_column_int(st, 2), sqlite3_column_int(st, 3)});
  }
  sqlite3_finalize(st);
  if (!rows.empty()) Edit(in, rows);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fx = Setup();
  Input in(data, size);
  const unsigned first = in.Byte();
  const std::size_t which = (first & 0x7f) % 3;
  const bool restore = (first & 0x80) != 0;
  const std::string store = fx.dir.Path() + "/m.kst";
  std::error_code ec;
  fs::copy_file(fx.bases[which], store, fs::copy_options::overwrite_existing, ec);
  if (ec || !Apply(store, in)) return 0;
  kav::runtime::Session s("");
  kav::procs::RegisterProcedures(s);
  s.libraries().Assign("FZ", fx.dir.Path());
  const std::string by = which == 1 ? "  by grp;\n" : "";
  std::string script = "proc survroc data=fz.fz concordance=harrell;\n" + by +
                       "  model time*status(1);\n  roc 'S' source=fz.m / storeinfo;\nrun;\n";
  if (restore) {
    script += "proc survroc data=fz.fz restore=fz.m concordance=uno(tau=300);\n" + by +
              "  model time*status(1);\nrun;\n";
  }
  const int rc = s.Run(script);
  // An unedited store scores; an edited one may fail its step, but only its step.
  if (rc != kav::runtime::kExitOk && (rc != kav::runtime::kExitStepFailed || size <= 1)) {
    std::fprintf(stderr, "fuzz_store: the run ended with status %d\n", rc);
    for (const auto& e : s.log().Entries()) std::fprintf(stderr, "  %s\n", e.text.c_str());
    std::abort();
  }
  return 0;
}
