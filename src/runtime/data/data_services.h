// The session state the data-layer host operations work against: the libraries (for output
// data sets) and the user formats (for formatNumber/formatText and formatted values). The
// session sets them before a step runs; both may stay null (no libraries: output fails with a
// message; no catalog: only built-in formats).
#pragma once

namespace kav::runtime {

class Libraries;
class FormatCatalog;

struct DataServices {
  Libraries* libraries = nullptr;
  const FormatCatalog* formats = nullptr;
};

void SetDataServices(const DataServices& services);
const DataServices& ActiveDataServices();

}  // namespace kav::runtime
