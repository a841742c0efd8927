# Graph templates drawn as SVG and the graph service that files them in the report.
list(APPEND KAV_RUNTIME_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/graph_svg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/graph_templates.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/graph_service.cpp)
