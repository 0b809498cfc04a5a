# The six metric tools.
add_library(tools_metric ${CMAKE_CURRENT_LIST_DIR}/prometheus.cpp)
target_link_libraries(tools_metric PUBLIC mcpserver promclient tools_time PRIVATE tapwire_warnings)
