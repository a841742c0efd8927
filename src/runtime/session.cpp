// Script execution: syntax check of the whole script, then unit by unit execution with macro
// references resolved as each unit is read.
#include "runtime/session.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "host/messages.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/data/item_store.h"
#include "runtime/data/output_dataset.h"
#include "runtime/data/util_file.h"
#include "runtime/data_step.h"
#include "runtime/core/message_catalog.h"
#include "runtime/language/parser.h"

namespace kav::runtime {

namespace {

std::string At(SourcePos p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": ";
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

ValueRange ToRange(const FormatRange& r, const std::string& label, bool character) {
  ValueRange v;
  v.label = label;
  if (r.other) {
    v.isOther = true;
    return v;
  }
  v.lowExcl = r.lowExclusive;
  v.highExcl = r.highExclusive;
  auto num = [](const RangeBound& b, double dflt) {
    switch (b.kind) {
      case RangeBound::Kind::Low: return -std::numeric_limits<double>::infinity();
      case RangeBound::Kind::High: return std::numeric_limits<double>::infinity();
      case RangeBound::Kind::Missing: return std::numeric_limits<double>::quiet_NaN();
      case RangeBound::Kind::Number: return b.number;
      case RangeBound::Kind::String: return dflt;
    }
    return dflt;
  };
  if (character) {
    v.lowText = r.low.text;
    v.highText = r.high.text;
  } else {
    v.low = num(r.low, -std::numeric_limits<double>::infinity());
    v.high = num(r.high, std::numeric_limits<double>::infinity());
  }
  return v;
}

// The CSV size (bytes) above which a data set's numeric columns go to WORK files: a quarter
// of the MEMLIMIT megabytes, leaving the rest of the limit to the analysis.
std::int64_t NumericFilesAbove(int memLimitMb) { return (std::int64_t{memLimitMb} << 20) >> 2; }

// True when an option name or value is a macro reference the check pass could not resolve.
bool HasPlaceholder(const std::vector<OptionItem>& items) {
  for (const OptionItem& o : items) {
    if (o.name.find(kMacroPlaceholder) != std::string::npos) return true;
    if (o.value && (o.value->kind == OptionValue::Kind::Placeholder ||
                    o.value->text.find(kMacroPlaceholder) != std::string::npos)) {
      return true;
    }
    if (HasPlaceholder(o.items)) return true;
  }
  return false;
}

}  // namespace

Session::Session(const std::string& sampleDir) {
  rt_.MakeCurrent();
  FillDataOps(rt_.ops());
  FillByOps(rt_.ops());
  SetDataServices({&libs_, &formats_});
  rt_.ops().store = RuntimeStoreOps();
  SetStoreResolver([this](std::string_view name, bool write, std::string* path, std::string* error) {
    try {
      return ResolveStorePath(libs_, name, write, path, error);
    } catch (const AmbiguousMemberError& e) {
      // Not merely a source that cannot be used: an error of the step, naming the files.
      Error(e.what());
      *error = "its name matches more than one file";
      return false;
    }
  });
  if (!sampleDir.empty()) libs_.AssignSampleLibrary(sampleDir);
  libs_.CreateWork();
  // Utility files stay in memory up to the MEMSIZE limit (all of them together, 32 MB unless
  // set), then spill into WORK.
  SetUtilFileDefaults(kDefaultUtilMemory, libs_.WorkDirectory());
  SetUtilMemoryLimit(kDefaultUtilMemory);
  // Data sets of more than a quarter of MEMLIMIT (half the memory available unless set) keep
  // their numeric columns in WORK files.
  libs_.SetNumericFilesAbove(NumericFilesAbove(rt_.MemLimitMb()));
  rt_.macros().Set("SYSVER", "0.1");
}

Session::~Session() {
  SetStoreResolver(nullptr);
  rt_.ops().store = nullptr;
}

bool ResolveStorePath(Libraries& libs, std::string_view name, bool write, std::string* path,
                      std::string* error) {
  try {
    const MemberRef ref = libs.Resolve(name, kStoreExt);
    if (write) Libraries::RequireWritable(ref);
    *path = ref.path;
    return true;
  } catch (const AmbiguousMemberError&) {
    throw;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

void Session::RegisterProc(const std::string& upperName, ProcHandler handler,
                           ProcChecker check) {
  procs_[upperName] = std::move(handler);
  if (check) checks_[upperName] = std::move(check);
}

void Session::Error(const std::string& text) { rt_.Message(2, 1, {std::string_view(text)}); }
void Session::Warning(const std::string& text) { rt_.Message(2, 2, {std::string_view(text)}); }
void Session::Note(const std::string& text) { rt_.Message(2, 3, {std::string_view(text)}); }

int Session::Run(const std::string& script) {
  // A step that runs out of memory ends only itself (RunStep); out of memory anywhere else
  // (checking or reading the script, a global statement) ends the run with that message.
  try {
    return RunScript(script);
  } catch (const std::bad_alloc&) {
    OutOfMemory("running the script");
    return kExitStepFailed;
  }
}

void Session::OutOfMemory(const std::string& doing) {
  try {
    rt_.Message(2, 30, {std::string_view(doing)});
  } catch (const std::bad_alloc&) {
    // Not even the message fits: say it without allocating.
    static constexpr char kText[] = "ERROR: Out of memory; the run stops here.\n";
    [[maybe_unused]] const auto n = ::write(2, kText, sizeof kText - 1);
  }
}

int Session::RunScript(const std::string& script) {
  rt_.MakeCurrent();
  std::string_view text = script;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  MacroLookup lookup = [this](const std::string& name) { return rt_.macros().Get(name); };
  // The check pass: syntax of every unit, then each step's own checker.
  bool problems = false;
  ScriptReader check(std::string(text), lookup, MacroMode::Check);
  for (;;) {
    try {
      std::optional<ScriptUnit> unit = check.Next();
      if (!unit) break;
      const auto* step = std::get_if<ProcStep>(&*unit);
      if (step == nullptr || HasPlaceholder(step->options)) continue;
      auto it = checks_.find(step->proc.upper);
      if (it != checks_.end()) it->second(*this, *step);
    } catch (const SyntaxError& e) {
      Error(e.Detail());
      problems = true;
    } catch (const StepError& e) {
      Error(At(e.pos) + e.what());
      problems = true;
    }
  }
  if (problems) return kExitUsage;
  ScriptReader reader(std::string(text), lookup);
  while (true) {
    std::optional<ScriptUnit> unit;
    try {
      unit = reader.Next();
      for (const ParseWarning& w : reader.TakeWarnings()) Warning(At(w.pos) + w.text);
    } catch (const SyntaxError& e) {
      Error(e.Detail());
      return kExitUsage;
    }
    if (!unit) break;
    if (rt_.Interrupted()) {
      rt_.Message(2, 28, {step_});
      return kExitStepFailed;
    }
    std::visit(Overloaded{[this](const ProcStep& s) { RunStep(s); },
                          [this](const DataStep& s) { RunDataStep(s); },
                          [this](const auto& g) { Execute(GlobalStatement(g)); }},
               *unit);
  }
  return failed_ ? kExitStepFailed : kExitOk;
}

void Session::Execute(const GlobalStatement& g) {
  try {
    std::visit(
        Overloaded{
            [this](const LibnameStatement& s) {
              libs_.Assign(s.libref.text, s.path);
              Note("Libref " + s.libref.upper + " refers to the directory " + s.path + ".");
            },
            [this](const OptionsStatement& s) {
              Options& o = rt_.options();
              if (s.threads) o.threads = *s.threads;
              if (s.cpuCount) o.cpuCount = *s.cpuCount;
              if (s.memSizeMb) {
                o.memSizeMb = *s.memSizeMb;
                const std::int64_t bytes = std::int64_t{*s.memSizeMb} << 20;
                SetUtilMemoryLimit(bytes);
                SetUtilFileDefaults(bytes, DefaultUtilDirectory());
              }
              if (s.memLimitMb) {
                o.memLimitMb = *s.memLimitMb;
                libs_.SetNumericFilesAbove(NumericFilesAbove(*s.memLimitMb));
              }
              if (s.validVarName) o.validVarName = *s.validVarName == "ANY" ? 1 : 0;
              if (s.lineSize) o.lineSize = *s.lineSize;
            },
            [this](const TitleStatement& s) {
              if (s.clear) {
                rt_.ops().titleSet(s.number, "");
              } else {
                rt_.ops().titleSet(s.number, s.text);
              }
            },
            [this](const LetStatement& s) { rt_.macros().Set(s.name, s.value); },
            [this](const PutStatement& s) { rt_.ops().logText(s.text); },
        },
        g);
  } catch (const DataError& e) {
    Error(e.what());
    failed_ = true;
  }
}

void Session::DefineFormats(const ProcStep& step) {
  for (const StepStatement& st : step.statements) {
    const auto* v = std::get_if<ValueStatement>(&st.body);
    if (v == nullptr) continue;
    ValueFormatDef def;
    def.isChar = v->character;
    def.name = (v->character ? "$" : "") + v->name.upper;
    for (const ValueMapping& m : v->mappings) {
      for (const FormatRange& r : m.ranges) def.ranges.push_back(ToRange(r, m.label, v->character));
    }
    formats_.Define(def);
    Note("Format " + def.name + " has been defined.");
  }
}

void Session::RunStep(const ProcStep& step) {
  RunUnit(step.globals, &step, nullptr, [&] {
    if (step.proc.upper == "FORMAT") {
      DefineFormats(step);
      return 0;
    }
    auto it = procs_.find(step.proc.upper);
    if (it == procs_.end()) {
      rt_.Message(2, 25, {std::string_view(step.proc.upper)});
      return kErrorLevel;
    }
    // DATA=name(options): the procedure reads the rows and columns the options keep.
    struct StepInputs {
      Libraries& libs;
      ~StepInputs() { libs.ClearStepInputs(); }
    } clearAtEnd{libs_};
    for (const OptionItem& o : step.options) {
      if (!o.Is("DATA") || !o.value || !o.datasetOptions || o.datasetOptions->Empty()) continue;
      const std::string name = o.value->kind == OptionValue::Kind::String ? "'" + o.value->text + "'" : o.value->text;
      std::shared_ptr<DataTable> table;
      MemberRef ref;
      try {
        ref = libs_.ResolveNameOrPath(name);
        table = libs_.Read(ref, rt_.options().validVarName == 1 ? ValidVarName::Any : ValidVarName::V7);
      } catch (const DataError& e) {
        throw StepError(o.value->pos, e.what());
      }
      libs_.SetStepInput(ref, ApplyDatasetOptions(*this, *table, *o.datasetOptions));
    }
    return it->second(*this, step);
  });
}

void Session::RunDataStep(const DataStep& step) {
  RunUnit(step.globals, nullptr, &step, [&] { return runtime::RunDataStep(*this, step); });
}

void Session::RunUnit(const std::vector<GlobalStatement>& globals, const ProcStep* proc,
                      const DataStep* data, const std::function<int()>& body) {
  ++step_;
  rt_.log().SetStep(step_);
  rt_.MakeCurrent();
  for (const GlobalStatement& g : globals) Execute(g);
  const auto start = std::chrono::steady_clock::now();
  const std::string name = proc != nullptr ? proc->proc.upper : "DATA";
  int rc = 0;
  const std::int64_t errorsBefore = rt_.log().ErrorCount();
  TakeOutputFailures(nullptr);
  if (onStepStart && proc != nullptr) onStepStart(*proc);
  try {
    rc = body();
  } catch (const StepError& e) {
    Error(At(e.pos) + e.what());
    rc = std::max(rc, kErrorLevel);
  } catch (const DataError& e) {
    Error(e.what());
    rc = std::max(rc, kErrorLevel);
  } catch (const host::HostExit& e) {
    rc = std::max(rc, std::max(kErrorLevel, e.code));
  } catch (const std::bad_alloc&) {
    rt_.Message(host::kGeneralCatalog, host::kOutOfMemory);
    rc = std::max(rc, kErrorLevel);
  } catch (const std::exception& e) {
    // Anything else is a fault of ours; the step ends with the reason and the script goes on.
    Error(std::string("Internal error in ") + (proc != nullptr ? "PROC " : "the ") + name +
          (proc != nullptr ? "" : " step") + ": " + e.what());
    rc = std::max(rc, kErrorLevel);
  }
  std::string outputError;
  if (TakeOutputFailures(&outputError) > 0) {
    rt_.Message(2, 27, {std::string_view(outputError)});
    rc = std::max(rc, kErrorLevel);
  }
  // A step that an interrupt cut short has no result to keep.
  if (rt_.Interrupted()) {
    rt_.Message(2, 29, {std::string_view(name)});
    rc = std::max(rc, kErrorLevel);
  }
  if (onStepEnd && proc != nullptr) onStepEnd(*proc, rc);
  // Every error ends its step with an error status (a graph that cannot be drawn, a table that
  // cannot be built), whatever the step itself returned.
  if (rt_.log().ErrorCount() > errorsBefore) rc = std::max(rc, kErrorLevel);
  // Output data sets of a failed step are discarded; earlier versions stay as they were.
  if (rc >= kErrorLevel) AbortOpenOutputs();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  if (rc >= kErrorLevel) {
    failed_ = true;
    if (data != nullptr) {
      const std::string out = data->out.name.kind == OptionValue::Kind::String ? "'" + data->out.name.text + "'"
                                                                               : ToUpper(data->out.name.text);
      rt_.Message(2, 46, {rc, std::string_view(out)});
    } else {
      rt_.Message(2, 11, {std::string_view(name), rc});
    }
  } else if (data != nullptr) {
    rt_.Message(2, 45, {std::string_view(buf)});
  } else {
    rt_.Message(2, 10, {std::string_view(name), std::string_view(buf)});
  }
  rt_.log().SetStep(0);
}

}  // namespace kav::runtime
