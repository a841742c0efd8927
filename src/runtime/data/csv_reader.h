// The CSV reader: RFC 4180 files with a header row become data sets, with the type of each
// column inferred (numeric when every non-missing field is a number) and the header names made
// valid under the VALIDVARNAME rule in force. Numeric columns of a large file live in files
// in WORK rather than in memory (CsvOptions::numericFilesAbove).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/data/dataset.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

struct CsvOptions {
  ValidVarName names = ValidVarName::V7;
  std::string displayName;  // the data set name for messages and dataSetName ("KAVHELP.LUNG")
  char separator = ',';
  // A file (or text) of more bytes than this keeps its numeric columns in files in
  // `workDirectory` (empty: the utility-file directory, WORK in a session), written while
  // parsing and mapped read-only, instead of in memory; negative: always in memory. The data
  // set reads the same either way.
  std::int64_t numericFilesAbove = -1;
  std::string workDirectory;
  // With numeric columns in files, the parsed pages of a mapped file are handed back every
  // this many bytes of text (tests make it small).
  std::size_t releaseTextEvery = std::size_t{64} << 20;
};

// Reads a CSV file. Fields may be quoted ("..."), with "" for a quote inside; quoted fields may
// hold separators and line breaks; lines end in LF or CRLF; a UTF-8 byte-order mark is skipped;
// empty lines are skipped when the header has more than one column. A numeric field is what
// fast_float reads in full after surrounding blanks are removed (an optional leading '+',
// no inf/nan); an empty field or "." is missing (the standard missing value for numbers, ""
// for texts). Character values lose trailing blanks.
//
// Throws DataError naming the file and line for: an unreadable file, an empty file (no
// header), a quote that is never closed, a character after a closing quote, a row with more
// or fewer fields than the header, a number beyond the range of a double (file, line, column).
// A character column records the line and text of its first value that is not a number.
// With numeric columns in files: the WORK directory not writable, a full disk or a refused
// mapping (the message names the file and WORK).
//
// Cost: one pass over the file (memory-mapped), plus a second pass over the leading rows of
// any column that turns out to be character after numeric-looking rows. With numeric columns
// in files, the pages of the mapped CSV file behind the parse position are handed back every
// 64 MB, so neither the file nor its numeric columns stay in the process's memory.
std::shared_ptr<DataTable> ReadCsv(const std::string& path, const CsvOptions& options);

// The same on text in memory; `fileName` stands for the file in messages.
std::shared_ptr<DataTable> ReadCsvText(std::string_view text, const std::string& fileName,
                                       const CsvOptions& options);

// True when `field` (blanks around it allowed) is a number the reader accepts; `value` gets it.
// Missing ("" or ".") returns true with the standard missing value.
bool ParseCsvNumber(std::string_view field, double& value);

}  // namespace kav::runtime
