# Shared target set-up: warnings, sanitizers, and the layer rules between our libraries.

set(OSTRAL_LIBRARIES Base Support OstralShellKit Supabase OstralKit OstralAdmin devstack)

set(OSTRAL_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-qual -Wformat=2 -Wundef -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports impossible memcpy overlaps inside std::string concatenation when optimising
  # (GCC bug 105329); the warning says nothing about our code.
  list(APPEND OSTRAL_WARNINGS -Wno-restrict)
endif()
if(OSTRAL_WERROR)
  list(APPEND OSTRAL_WARNINGS -Werror)
endif()

if(OSTRAL_SANITIZE)
  # clang 14 cannot emit coroutines when -fsanitize=function meets the fuzzer's coverage
  # counters ("Cannot represent a difference across sections"); that check guards calls through
  # mistyped function pointers, which our C callbacks are cast to by design anyway.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTRAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTRAL_FUZZ needs clang (use the asan preset)")
  endif()
  # Coverage instrumentation for the code under test; the fuzz executables add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(ostral_warnings target)
  target_compile_options(${target} PRIVATE ${OSTRAL_WARNINGS})
endfunction()

# Fails the build when a file of `dir` (and its subfolders, unless NO_RECURSE) includes a header
# of one of our libraries that is not in MAY_INCLUDE, or a header whose path starts with one of
# FORBID (system headers such as "gtk/", or folders of a library such as "OstralAdmin/Web/"). The
# link lists keep the libraries apart as well; this check also catches a header-only include
# across layers. NAME tells apart several checks of one target.
function(ostral_check_layers target dir)
  cmake_parse_arguments(ARG "NO_RECURSE" "NAME" "MAY_INCLUDE;FORBID" ${ARGN})
  set(glob GLOB_RECURSE)
  set(recurse ON)
  if(ARG_NO_RECURSE)
    set(glob GLOB)
    set(recurse OFF)
  endif()
  file(${glob} files CONFIGURE_DEPENDS "${dir}/*.h" "${dir}/*.cpp")
  set(check "${target}")
  if(ARG_NAME)
    string(APPEND check "_${ARG_NAME}")
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${check}.layers.stamp")
  string(REPLACE ";" "," allowed "${ARG_MAY_INCLUDE}")
  string(REPLACE ";" "," forbidden "${ARG_FORBID}")
  string(REPLACE ";" "," libraries "${OSTRAL_LIBRARIES}")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DLAYER=${target}" "-DDIR=${dir}" "-DRECURSE=${recurse}"
            "-DALLOWED=${allowed}" "-DFORBIDDEN=${forbidden}" "-DLIBRARIES=${libraries}"
            "-DSTAMP=${stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake"
    COMMENT "Checking the includes of ${check}"
    VERBATIM)
  add_custom_target(${check}_layers DEPENDS "${stamp}")
  add_dependencies(${target} ${check}_layers)
  set_property(GLOBAL PROPERTY OSTRAL_LAYER_${check} "${target}" "${allowed}" "${forbidden}")
endfunction()

# A test that the layer check named `check` (a target, or target_NAME) refuses a file including
# `header`: the fence is shown to hold without breaking the build of the tree itself.
function(ostral_layer_refusal_test check header)
  get_property(rule GLOBAL PROPERTY OSTRAL_LAYER_${check})
  if(NOT rule)
    message(FATAL_ERROR "No layer check named ${check}")
  endif()
  list(GET rule 0 layer)
  list(GET rule 1 allowed)
  list(GET rule 2 forbidden)
  string(REPLACE ";" "," libraries "${OSTRAL_LIBRARIES}")
  string(MAKE_C_IDENTIFIER "${header}" id)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/layer-refusals/${check}/${id}")
  file(WRITE "${dir}/Refused.h" "#pragma once\n\n#include <${header}>\n")
  add_test(NAME layers.refuse.${check}.${id}
    COMMAND "${CMAKE_COMMAND}" "-DLAYER=${layer}" "-DDIR=${dir}" "-DALLOWED=${allowed}"
            "-DFORBIDDEN=${forbidden}" "-DLIBRARIES=${libraries}" "-DSTAMP=${dir}/stamp"
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake")
  string(REPLACE "." "\\." pattern "${layer} may not include ${header}")
  set_tests_properties(layers.refuse.${check}.${id} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}")
endfunction()

# A unit test executable from every *.cpp in `dir`, registered with CTest test by test.
# PROPERTIES are set on every test (for example the fixtures of the local backend).
#
# LOCKS names resources (RESOURCE_LOCK) that no two tests holding one of them use at once. They
# are set after discovery, because gtest_discover_tests cannot pass a list as a property value.
function(ostral_tests name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES;LOCKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  ostral_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
  if(ARG_LOCKS)
    set(locks_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake")
    file(WRITE "${locks_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARG_LOCKS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${locks_file}")
  endif()
endfunction()
