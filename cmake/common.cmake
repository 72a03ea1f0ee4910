# Compiler flags shared by every target of the tree.
add_compile_options(-Wall -Wextra)
if(TOLVO_WERROR)
  add_compile_options(-Werror)
endif()
# Debug information is most of the compile and link time of this tree (the
# mingw ld spends minutes on a test program with it); CI and the mingw tree
# build without it.
option(TOLVO_DEBUG_INFO "Emit debug information (-g) in Debug and RelWithDebInfo builds" ON)
if(NOT TOLVO_DEBUG_INFO)
  add_compile_options(-g0)
endif()
if(TOLVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/package_info.h.in
               ${CMAKE_BINARY_DIR}/generated/package_info.h @ONLY)
include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)

# tolvo_add_tests(NAME SOURCES... LIBS ...): one GoogleTest program per module,
# each test run in a process of its own (see testing/test_main.cpp).
function(tolvo_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  # The printers come before any test source; in the precompiled header when there is one.
  if(TOLVO_PCH)
    tolvo_precompile(${name} <gmock/gmock.h> <gtest/gtest.h> <QTest> ${CMAKE_SOURCE_DIR}/testing/qt_printers.h)
  else()
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/testing/qt_printers.h)
  endif()
  # Test discovery flattens a ';' inside a property value, so a list given to
  # ENVIRONMENT keeps only its first entry: each further variable goes in as an
  # ENVIRONMENT_MODIFICATION of one entry.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ENVIRONMENT_MODIFICATION "QT_MEDIA_BACKEND=set:ffmpeg"
               TIMEOUT 300)
endfunction()
