// The functions of DATA step expressions: names, argument counts and types, result type. The
// parser refuses unknown functions and wrong argument counts with the position of the call;
// the runtime checks the argument types and evaluates.
#pragma once

#include <string_view>

namespace kav::runtime {

enum class ValueType { Numeric, Character, Any };

struct FunctionInfo {
  const char* name;       // upper case
  int minArgs;
  int maxArgs;            // -1: any number from minArgs on
  ValueType argType;      // every argument (Any: either type)
  ValueType secondArgs;   // the type of the arguments after the first (SUBSTR: its positions)
  ValueType result;
};

// The function named `upperName`, or null.
const FunctionInfo* FindFunction(std::string_view upperName);
// "ABS, CEIL, EXP, ..." for messages.
const char* FunctionNames();

}  // namespace kav::runtime
