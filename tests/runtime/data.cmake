# Tests of the runtime's data layer.
kav_add_test(runtime_data_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/csv_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/by_groups_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_data_ops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_dataset_test.cpp
  LIBS kav_runtime)
