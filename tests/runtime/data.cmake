# Tests of the runtime's data layer.
kav_add_test(runtime_data_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/csv_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_dataset_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/by_groups_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_data_ops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_dataset_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/item_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/member_names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/leftovers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS kav_runtime)

# The CSV reader benchmark (bench/csv.md says how to run it); built here because bench/ has no
# CMake file of its own.
add_executable(kav_csv_bench ${KAV_SOURCE_DIR}/bench/csv_bench.cpp)
target_link_libraries(kav_csv_bench PRIVATE kav_runtime)
add_executable(kav_sort_bench ${KAV_SOURCE_DIR}/bench/sort_bench.cpp)
target_link_libraries(kav_sort_bench PRIVATE kav_runtime)
