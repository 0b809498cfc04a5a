# The four trace tools.
add_library(tools_trace ${CMAKE_CURRENT_LIST_DIR}/jaeger.cpp)
target_link_libraries(tools_trace PUBLIC mcpserver tools_time PRIVATE tapwire_warnings)
