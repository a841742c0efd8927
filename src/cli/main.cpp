// The kav executable: runs a script and writes the listing, the log and the reports.
//   kav SCRIPT.kav [--html F] [--json F] [--log F] [--listing F] [--quiet]
//   kav -            reads the script from standard input
// Exit status: 0 every step ended below error level, 1 a step failed, 2 usage or syntax error.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "procs/survroc.h"
#include "runtime/data/atomic_file.h"
#include "runtime/report_run.h"
#include "runtime/session.h"

namespace {

constexpr const char* kVersion = "kav 0.1.0";

constexpr const char* kUsage =
    "usage: kav SCRIPT.kav [options]\n"
    "       kav - [options]          read the script from standard input\n"
    "\n"
    "options:\n"
    "  --html FILE      write the HTML report (tables and graphs)\n"
    "  --json FILE      write every table and log message as JSON\n"
    "  --log FILE       write the whole log (notes, warnings, errors)\n"
    "  --listing FILE   write the listing to FILE instead of standard output\n"
    "  --svg-dir DIR    also write every graph as an .svg file into DIR\n"
    "  --quiet          no listing on standard output\n"
    "  --help           show this help\n"
    "  --version        show the version\n"
    "\n"
    "Warnings and errors always go to standard error.\n"
    "Exit status: 0 fine (warnings allowed), 1 a step failed, 2 usage or syntax error.\n";

// Reads the whole script; false with the reason (a directory, an unreadable file).
bool ReadScript(const std::string& script, std::string* text, std::string* error) {
  std::ostringstream ss;
  if (script == "-") {
    ss << std::cin.rdbuf();
    if (std::cin.bad()) {
      *error = "cannot read the script from standard input";
      return false;
    }
    *text = ss.str();
    return true;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(script, ec)) {
    *error = "the script " + script + " is a directory, not a file";
    return false;
  }
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    *error = "cannot read the script " + script;
    return false;
  }
  // An empty file leaves the stream in failbit after rdbuf(); only badbit is a read error.
  if (in.peek() != std::ifstream::traits_type::eof()) ss << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read the script " + script;
    return false;
  }
  *text = ss.str();
  return true;
}

std::string SampleDirectory() {
  if (const char* env = std::getenv("KAV_SAMPLES"); env != nullptr && *env != '\0') return env;
  return KAV_SAMPLE_DIR;
}

// Where the run's outputs go (the command line's files; empty: not written).
struct Outputs {
  std::string html, json, log, listing, svgDir;
  bool quiet = false;
};

// Runs the script in a session and writes its outputs; returns the exit status. Out of memory
// while the outputs are made is logged (2-30) and fails the run.
int RunScript(const std::string& script, const std::string& text, const Outputs& out) {
  kav::runtime::Session session(SampleDirectory());
  kav::procs::RegisterProcedures(session);
  kav::runtime::ReportRun reports(session);
  reports.SetRunInfo(script == "-" ? "standard input" : script, kVersion);
  session.log().SetListener([](const kav::runtime::LogEntry& e) {
    if (e.severity != kav::runtime::Severity::Note) {
      std::cerr << kav::runtime::FormatLogLine(e) << "\n";
    }
  });
  int exitStatus = session.Run(text);
  try {
    std::string error;
    auto write = [&](const std::string& path, const std::string& content) {
      if (path.empty()) return;
      if (!kav::runtime::WriteFileAtomically(path, content, &error)) {
        std::cerr << "kav: " << error << "\n";
        exitStatus = std::max(exitStatus, 1);
      }
    };
    const std::string listingText = reports.Listing();
    if (!out.listing.empty()) {
      write(out.listing, listingText);
    } else if (!out.quiet) {
      std::cout << listingText << std::flush;
      if (!std::cout) {
        std::cerr << "kav: cannot write the listing to standard output\n";
        exitStatus = std::max(exitStatus, 1);
      }
    }
    write(out.html, reports.Html());
    write(out.json, reports.Json());
    if (!out.log.empty()) {
      std::string all;
      for (const auto& e : session.log().Entries()) all += kav::runtime::FormatLogLine(e) + "\n";
      write(out.log, all);
    }
    if (!out.svgDir.empty()) {
      if (!reports.WriteSvgs(out.svgDir, &error)) {
        std::cerr << "kav: " << error << "\n";
        exitStatus = std::max(exitStatus, 1);
      }
    }
  } catch (const std::bad_alloc&) {
    session.OutOfMemory("writing the reports");
    exitStatus = std::max(exitStatus, 1);
  }
  return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  kav::runtime::InstallTerminationCleanup();
  if (std::string error; !kav::runtime::SetWriteFaultFromEnvironment(&error)) {
    std::cerr << "kav: " << error << "\n";
    return 2;
  }
  std::string script;
  Outputs outputs;
  auto& [html, json, log, listing, svgDir, quiet] = outputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "kav: " << a << " needs a file name\n" << kUsage;
        std::exit(2);
      }
      into = argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << kVersion << "\n";
      return 0;
    } else if (a == "--html") {
      value(html);
    } else if (a == "--json") {
      value(json);
    } else if (a == "--log") {
      value(log);
    } else if (a == "--listing") {
      value(listing);
    } else if (a == "--svg-dir") {
      value(svgDir);
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::cerr << "kav: unknown option " << a << "\n" << kUsage;
      return 2;
    } else if (script.empty()) {
      script = a;
    } else {
      std::cerr << "kav: only one script may be given (" << script << ", " << a << ")\n";
      return 2;
    }
  }
  if (script.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    std::string text, readError;
    if (!ReadScript(script, &text, &readError)) {
      std::cerr << "kav: " << readError << "\n";
      return 2;
    }
    return RunScript(script, text, outputs);
  } catch (const std::bad_alloc&) {
    // Out of memory before the session could say so (or while it was torn down); the session,
    // and with it WORK, is gone by now.
    static constexpr char kText[] = "kav: out of memory; the run stops here.\n";
    [[maybe_unused]] const auto n = ::write(2, kText, sizeof kText - 1);
    return 1;
  } catch (const std::exception& e) {
    // The session could not be set up (WORK cannot be created, ...).
    std::cerr << "kav: " << e.what() << "\n";
    return 1;
  }
}
