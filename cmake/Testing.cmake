include(CTest)
include(GoogleTest)

# Sanitizer builds run several times slower: their presets stretch every test's time limit,
# and the end-to-end harness's waits, by this factor.
set(LUMORA_TEST_TIME_SCALE 1 CACHE STRING "Factor applied to test time limits (a whole number)")

# lumora_test(<name> LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s] [PROPERTIES ...])
# One GoogleTest executable; each test case becomes its own CTest test with the label.
# PROPERTIES adds CTest properties to every case, e.g. RESOURCE_LOCK devservice.
function(lumora_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(WIN32)
    # Windows test programs run under Wine from the Linux build's CTest (tests/wine/).
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${LUMORA_TEST_TIME_SCALE}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
