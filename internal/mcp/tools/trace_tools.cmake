# The trace tools.
add_library(tools_trace ${CMAKE_CURRENT_LIST_DIR}/jaeger.cpp)
target_link_libraries(tools_trace PUBLIC mcpserver tools_time PRIVATE tapwire_warnings)

# search_traces: summaries and filters, the scans, the search.
target_sources(tools_trace PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_hints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_search.cpp)
target_link_libraries(tools_trace PUBLIC jaegerclient)
tapwire_test(trace_summary_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_summary_test.cpp
  LIBS tools_trace)
tapwire_test(trace_search_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_search_test.cpp
  LIBS tools_trace fakejaeger)

# get_trace and the two tag discovery tools; RegisterJaegerTools.
target_sources(tools_trace PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trace_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_tags.cpp)
tapwire_test(trace_tree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_tree_test.cpp
  LIBS tools_trace fakejaeger)
tapwire_test(trace_tags_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_tags_test.cpp ${CMAKE_CURRENT_LIST_DIR}/jaeger_test.cpp
  LIBS tools_trace fakejaeger)

# get_call_flow: one call's SIP ladder, timings, media and findings.
target_sources(tools_trace PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/call_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sip_headers.cpp)
tapwire_test(call_flow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_flow_test.cpp
  LIBS tools_trace fakejaeger simulator_world)

# Every trace tool within the answer budget; sorted pages without repeats.
tapwire_test(trace_budget_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_budget_test.cpp
  LIBS tools_trace fakejaeger)
