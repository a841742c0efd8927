# Statement language: lexer, macro reference substitution, parser.
list(APPEND KAV_RUNTIME_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp)
