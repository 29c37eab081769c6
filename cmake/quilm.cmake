# Shared helpers for the project's CMake files.

# quilm_add_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [NETNS] [TIMEOUT <s>])
#
# Builds one GoogleTest binary and registers it with CTest. Tests labelled "unit" also run under
# the sanitizer build in CI. NETNS runs the binary inside a fresh network namespace with only a
# loopback interface, so the real port 17654 and SSDP can be used without collisions and without
# a single packet leaving the machine.
function(quilm_add_test)
  cmake_parse_arguments(T "NETNS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(T_NETNS)
    add_test(NAME ${T_NAME}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "QUILM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUILM_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
