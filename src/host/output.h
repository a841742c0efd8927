// Output data sets as the procedure sees them: a table of operations to create a data set by
// name with its variables, add rows, and commit or abort it. Nothing of a data set is visible
// before commit; abort (or a failed step) leaves any earlier data set of that name untouched.
#pragma once

#include <cstdint>
#include <string_view>

namespace kav::host {

struct OutData;  // an output data set being written (declared in host.h as well)

// One variable of an output data set.
struct OutVar {
  std::string_view name;
  std::int16_t type = 1;         // 1 numeric, 2 character
  std::int32_t length = 8;       // 8 for numeric, the text width for character
  std::string_view label;
  std::string_view format;       // format name without width ("BEST", "" none), as in VarDesc
  std::int16_t fmtWidth = 0;
  std::int16_t fmtDecimals = 0;
};

// One value of a row: `num` for a numeric variable (NaN = missing), `text` for a character
// variable (cut to the variable's length; "" = missing).
struct OutValue {
  double num = 0;
  std::string_view text;
  OutValue() = default;
  OutValue(double v) : num(v) {}
  OutValue(std::string_view t) : text(t) {}
  OutValue(const char* t) : text(t) {}
};

struct OutputOps {
  // Creates the output data set `name` ("lib.name" or a one-level WORK name) with `nvars`
  // variables. Non-zero on failure (unassigned or read-only library, invalid or duplicate
  // variable names, no room for the temporary file); errorText then tells why.
  int (*create)(OutData** out, const char* name, int nameLen, const OutVar* vars, int nvars);
  // Adds one row of `nvalues` values, one per variable in order.
  int (*putRow)(OutData* od, const OutValue* values, int nvalues);
  // Makes the data set visible (replacing any earlier one) and releases `od`.
  int (*commit)(OutData* od);
  // Discards everything written and releases `od`.
  int (*abort)(OutData* od);
  // Copies the message of the last failure into buf (NUL-terminated when it fits) and returns
  // its length.
  int (*errorText)(char* buf, int size);
};

}  // namespace kav::host
