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

}  // namespace kav::runtime
