// A small way to describe a model for the levelization library: class variables with their
// options, multimember and collection effect variables, effects written as text ("x", "A*B",
// "x*A", "A(B)", "A*B(C D)"), and model options. Build() makes the LevModel records in a host
// pool; NewContext() makes a scoring context for it over an open data set.
//
//   ModelBuilder b(ds);
//   b.Class("sex", ClassSpec().Param(kParamReference).Ref(kRefFirst)).Class("ph_ecog");
//   b.Effect("age").Effect("sex").Effect("age*ph_ecog").Effect("ph_ecog(sex)");
//   LevModel* m = b.Build(pool);          // null on error; b.Error() says what is wrong
//   LevContext* ctx = NewContext(pool, ds, m);
//   zlevrgi(ctx);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "lev/lev.h"

namespace kav::lev {

// Options of one class variable, set by chaining: ClassSpec().Param(kParamReference).Ref(kRefFirst).
struct ClassSpec {
  char order = 0;              // a LevelOrder code; 0 = the model's default order
  int param = kParamEffect;    // parameterization code
  int ref = kRefLast;          // kRefFirst, kRefLast, a 0-based level index, or kRefText
  std::string refText;         // formatted text of the reference level (ref = kRefText)
  bool descending = false;
  bool missingLevel = false;   // missing values form a level
  bool keepOrder = false;      // less-than-full-rank: do not move the reference level last
  int fmtLen = -1;             // formatted length; -1 = the format width (or length, or 12)

  ClassSpec& Order(char o) { order = o; return *this; }
  ClassSpec& Param(int p) { param = p; return *this; }
  ClassSpec& Ref(int r) { ref = r; return *this; }
  ClassSpec& RefText(std::string text) { ref = kRefText; refText = std::move(text); return *this; }
  ClassSpec& Descending(bool on = true) { descending = on; return *this; }
  ClassSpec& MissingLevel(bool on = true) { missingLevel = on; return *this; }
  ClassSpec& KeepOrder(bool on = true) { keepOrder = on; return *this; }
  ClassSpec& FmtLen(int len) { fmtLen = len; return *this; }
};

class ModelBuilder {
 public:
  explicit ModelBuilder(host::DataSet* data) : data_(data) {}

  ModelBuilder& Class(std::string_view name, ClassSpec spec = {});
  ModelBuilder& Continuous(std::string_view name);
  // An effect written as in a MODEL statement: continuous, class and effect-variable names
  // joined by '*', each optionally followed by the class variables it is nested in, in
  // parentheses ("A(B C)", "x*A(B)"), name literals allowed ('ph.ecog'n). One effect, without
  // label or bar list; a text that is not one is an error that Build() reports.
  ModelBuilder& Effect(std::string_view text);
  // Multimember effect variable over class members; weights (continuous, one per member) are
  // optional.
  ModelBuilder& Multimember(std::string_view name, std::vector<std::string> members,
                            std::vector<std::string> weights = {}, bool normalize = false,
                            bool allowAllMissing = false);
  // Collection effect variable over continuous and class members.
  ModelBuilder& Collection(std::string_view name, std::vector<std::string> members);

  ModelBuilder& NoIntercept(bool on = true) { noIntercept_ = on; return *this; }
  ModelBuilder& FullRank(bool on) { fullRank_ = on; return *this; }
  ModelBuilder& Standardize(bool on) { standardize_ = on; return *this; }
  ModelBuilder& DefaultOrder(char order) { defaultOrder_ = order; return *this; }
  ModelBuilder& Frequency(std::string_view name) { freq_ = std::string(name); return *this; }
  ModelBuilder& KeepMissing(bool on) { keepMissing_ = on; return *this; }
  ModelBuilder& ExtraFlags(std::uint8_t flags) { extraFlags_ = flags; return *this; }

  // Makes the model in the pool. Returns null when the description is not valid; Error() then
  // names the variable or effect concerned.
  LevModel* Build(host::Pool* pool);
  const std::string& Error() const { return error_; }

 private:
  struct ClassDecl {
    std::string name;
    ClassSpec spec;
  };
  struct EftDecl {
    std::string name;
    int type;
    std::vector<std::string> members;
    std::vector<std::string> weights;
    bool normalize = false;
    bool allowAllMissing = false;
  };
  struct EffectDecl {
    std::vector<std::string> crossed;  // as written (continuous, class, effect variables)
    std::vector<std::string> nested;
    std::string text;
  };

  struct Plan;
  int ClassIndex(std::string_view name) const;
  static int ContIndex(Plan& plan, std::string_view name);
  bool Describe(host::Pool* pool, const std::string& name, VarDesc** out);
  bool ResolveEffectVariables(Plan& plan);
  bool ResolveEffects(Plan& plan);
  bool FillClassVars(LevModel* m, host::Pool* pool);
  bool FillContVars(LevModel* m, host::Pool* pool, const Plan& plan);
  void FillEftVars(LevModel* m, host::Pool* pool, const Plan& plan) const;
  static void FillEffects(LevModel* m, host::Pool* pool, const Plan& plan);

  host::DataSet* data_;
  std::vector<ClassDecl> classes_;
  std::vector<std::string> conts_;
  std::vector<EftDecl> eftVars_;
  std::vector<EffectDecl> effects_;
  std::string freq_;
  bool noIntercept_ = false;
  bool fullRank_ = true;
  bool standardize_ = true;
  bool keepMissing_ = false;
  std::uint8_t extraFlags_ = 0;
  char defaultOrder_ = kOrderFormatted;
  std::string error_;
};

// A scoring context over an open data set: input access record (data set, pool) and model.
LevContext* NewContext(host::Pool* pool, host::DataSet* data, LevModel* model);

}  // namespace kav::lev
