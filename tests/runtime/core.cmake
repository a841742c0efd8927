kav_add_test(runtime_core_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_test.cpp
  LIBS kav_runtime_core)
