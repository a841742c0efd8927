// The error of the data layer: a message a user can act on, naming the file, line, data set,
// variable or value concerned. Thrown by readers, writers, lookups and format definitions.
#pragma once

#include <stdexcept>
#include <string>

namespace kav::runtime {

class DataError : public std::runtime_error {
 public:
  explicit DataError(const std::string& message) : std::runtime_error(message) {}
};

// A member name (lib.name) that matches more than one file of its library, the spellings
// differing only by case: no file can be chosen, for reading or for writing.
class AmbiguousMemberError : public DataError {
 public:
  using DataError::DataError;
};

}  // namespace kav::runtime
