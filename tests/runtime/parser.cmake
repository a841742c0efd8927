# Statement language tests.
kav_add_test(runtime_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_test.cpp
  LIBS kav_runtime_language)
