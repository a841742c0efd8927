list(APPEND KAV_RUNTIME_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/message_catalog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pools.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ordered_tree.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host_runtime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host_by_ops.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/report_run.cpp)
