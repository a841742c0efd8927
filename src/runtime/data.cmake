# Data layer of the runtime: data sets (CSV), libraries, formats, BY groups, utility files and
# sort, output data sets, item stores, and the host's data-set, format and utility-file operations.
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
  ${CMAKE_CURRENT_LIST_DIR}/host_data_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/item_store.cpp)
# Item stores are SQLite databases.
find_package(SQLite3)
if(NOT SQLite3_FOUND)
  message(FATAL_ERROR "SQLite 3 (libsqlite3-dev) was not found: run scripts/bootstrap to install it.")
endif()
list(APPEND KAV_RUNTIME_LIBS SQLite::SQLite3)
