# The six metric tools, and voip_kpis, which computes call figures from the same store.
add_library(tools_metric
  ${CMAKE_CURRENT_LIST_DIR}/prometheus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metric_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metric_hints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metric_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voip_kpis.cpp)
target_link_libraries(tools_metric PUBLIC mcpserver promclient tools_time
  PRIVATE catalog fiber tapwire_warnings)

if(TAPWIRE_TESTS)
  # Against a fake store: what a real one cannot be made to answer, and the exact requests.
  tapwire_test(metric_tools_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metric_query_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/metric_budget_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/metric_discovery_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/voip_kpis_test.cpp
    LIBS tools_metric fiber testutil_http)

  # Against real stores. Each program starts its store once and shares it among its tests, so
  # it is registered as one test rather than one per case (each case would start a store).
  foreach(store prometheus victoria)
    add_executable(metric_${store}_test ${CMAKE_CURRENT_LIST_DIR}/metric_${store}_test.cpp)
    target_link_libraries(metric_${store}_test PRIVATE
      tools_metric testutil_prometheus testutil_http testutil GTest::gmock GTest::gtest_main
      tapwire_warnings)
    add_test(NAME metric_${store}_test COMMAND metric_${store}_test)
    set_tests_properties(metric_${store}_test PROPERTIES TIMEOUT 60 LABELS store)
  endforeach()

  # voip_kpis against a real Prometheus holding call metrics of known rates.
  add_executable(voip_kpis_prometheus_test ${CMAKE_CURRENT_LIST_DIR}/voip_kpis_prometheus_test.cpp)
  target_link_libraries(voip_kpis_prometheus_test PRIVATE
    tools_metric testutil_prometheus testutil GTest::gmock GTest::gtest_main tapwire_warnings)
  add_test(NAME voip_kpis_prometheus_test COMMAND voip_kpis_prometheus_test)
  set_tests_properties(voip_kpis_prometheus_test PROPERTIES TIMEOUT 60 LABELS store)
endif()
