# Data layer of the runtime: data sets (CSV), libraries, formats, BY groups, utility files and
# sort, output data sets, and the host's data-set, format and utility-file operations.
list(APPEND KAV_RUNTIME_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/var_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dataset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csv_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/by_groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/external_sort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_dataset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_data_ops.cpp)
