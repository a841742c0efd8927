# Tests of the runtime's data layer.
kav_add_test(runtime_data_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/csv_reader_test.cpp
  LIBS kav_runtime)
