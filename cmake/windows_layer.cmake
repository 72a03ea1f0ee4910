# The Windows layer on its own: the host's and the kit's Win32 code and their
# GoogleTest programs, cross-compiled with mingw-w64 (cmake --preset mingw).
# There is no Qt here, which is why that code is plain C++.
if(NOT WIN32)
  message(FATAL_ERROR "the Windows layer is built by the mingw preset (cmake --preset mingw)")
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)

# spdlog and fmt header-only, from a folder that holds only them so the host's
# glibc headers stay out of the Windows build.
set(TOLVO_MINGW_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${TOLVO_MINGW_THIRD_PARTY})
foreach(lib spdlog fmt)
  if(NOT EXISTS ${TOLVO_MINGW_THIRD_PARTY}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${TOLVO_MINGW_THIRD_PARTY}/${lib} SYMBOLIC)
  endif()
endforeach()
add_library(tolvo_spdlog INTERFACE)
target_include_directories(tolvo_spdlog SYSTEM INTERFACE ${TOLVO_MINGW_THIRD_PARTY})
target_compile_definitions(tolvo_spdlog INTERFACE FMT_HEADER_ONLY)

if(TOLVO_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
  include(GoogleTest)
endif()

# tolvo_add_windows_tests(NAME SOURCES... LIBS ...): tests are listed at test
# time, under Wine, rather than at build time.
function(tolvo_add_windows_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

add_subdirectory(host/platform/windows)
# The executable's resources, compiled by windres; their icon comes from a
# small native tool on the build machine's Qt, built on the side.
enable_language(RC)
add_subdirectory(host/resources)

# The kit's Windows seams, with their tests when they have any.
file(GLOB KIT_WINDOWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/src/platform/windows/*.cpp)
if(KIT_WINDOWS_SOURCES)
  add_library(kit_windows STATIC ${KIT_WINDOWS_SOURCES})
  target_link_libraries(kit_windows PUBLIC advapi32 shell32 ole32 wintrust crypt32 userenv)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/kit/src/platform/windows/signature_check_windows.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "TOLVO_INSTALLER_SIGNER=\"${TOLVO_INSTALLER_SIGNER}\"")
  file(GLOB KIT_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/src/platform/windows/tests/*_test.cpp)
  if(KIT_WINDOWS_TESTS AND TOLVO_BUILD_TESTS)
    tolvo_add_windows_tests(kit_windows_tests SOURCES ${KIT_WINDOWS_TESTS} LIBS kit_windows)
    # The tool that sleeps or floods, which the tests copy into the system folder.
    add_executable(tolvo_tool_double ${CMAKE_SOURCE_DIR}/kit/src/platform/windows/tests/tool_double.cpp)
    add_dependencies(kit_windows_tests tolvo_tool_double)
    # The test installers, signed on the build machine (openssl and
    # osslsigncode) into bin/installers, where the tests find them.
    add_executable(tolvo_test_installer ${CMAKE_SOURCE_DIR}/testing/installers/test_program.cpp)
    set(TOLVO_TEST_INSTALLERS_DIR ${CMAKE_BINARY_DIR}/bin/installers)
    add_custom_command(OUTPUT ${TOLVO_TEST_INSTALLERS_DIR}/maker-signed.exe
      COMMAND /bin/sh ${CMAKE_SOURCE_DIR}/testing/installers/sign_test_installers.sh
        $<TARGET_FILE:tolvo_test_installer> ${TOLVO_TEST_INSTALLERS_DIR} ${TOLVO_INSTALLER_SIGNER}
      DEPENDS tolvo_test_installer ${CMAKE_SOURCE_DIR}/testing/installers/sign_test_installers.sh
      COMMENT "Signing the test installers" VERBATIM)
    add_custom_target(tolvo_test_installers DEPENDS ${TOLVO_TEST_INSTALLERS_DIR}/maker-signed.exe)
    add_dependencies(kit_windows_tests tolvo_test_installers)
  endif()
endif()
