# Report service and its listing, HTML and JSON renderers.
list(APPEND KAV_RUNTIME_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/report_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/report_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/render_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/render_listing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/render_html.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/render_json.cpp)
