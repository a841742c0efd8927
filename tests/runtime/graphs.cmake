# Graph templates and the graph service.
kav_add_test(graph_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_test.cpp
  LIBS kav_runtime_graphs kav_tables)
