// The per-partition kernels of kav.dask (partition.cpp), bound into the extension module.
#pragma once

#include <pybind11/pybind11.h>

namespace kav::python {

void BindPartitionKernels(pybind11::module_& m);

}  // namespace kav::python
