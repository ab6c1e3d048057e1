# tessarin_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>] [LABELS <l...>]
#                   [ARGS <args...>])
# One executable per test program; CTest runs it once (through Wine on the
# Windows targets, by CMAKE_CROSSCOMPILING_EMULATOR), with ARGS after the
# usual ones (a --gtest_filter that leaves out cases another entry runs).
#
# Every test program links tessarin_test_main (tests/support/test_main.cpp):
# a program whose every case skipped ends with TESSARIN_TEST_SKIPPED, which
# CTest reports as skipped, and each skipped case is logged with its reason.
set(TESSARIN_TEST_SKIPPED 77)

add_library(tessarin_test_main STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/../tests/support/test_main.cpp)
target_link_libraries(tessarin_test_main PUBLIC GTest::gtest)

# Marks an existing CTest entry that runs a program linked with
# tessarin_test_main, so its skip code counts as a skip.
function(tessarin_test_skips name)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${TESSARIN_TEST_SKIPPED})
endfunction()

function(tessarin_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tessarin_test_main GTest::gmock)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  tessarin_test_skips(${T_NAME})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
