# Report service and renderers.
kav_add_test(report_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/report_service_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/report_render_test.cpp
  LIBS kav_runtime_report kav_tables)
