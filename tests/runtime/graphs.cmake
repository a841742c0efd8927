# Graph templates and the graph service.
kav_add_test(graph_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_test.cpp
  LIBS kav_runtime kav_tables)
# The browser check of a report page with every graph template (tests/browser).
if(NOT TARGET graph_report_page)
  add_subdirectory(${KAV_SOURCE_DIR}/tests/browser ${CMAKE_CURRENT_BINARY_DIR}/browser)
endif()
