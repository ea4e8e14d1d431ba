# Build speed: a cold build of every flavour on two cores is what CI pays.

# lld links several times faster than ld.bfd, with the same flags.
include(CheckLinkerFlag)
option(VANTREL_LLD "Link with lld when it is installed" ON)
if(VANTREL_LLD)
  check_linker_flag(CXX -fuse-ld=lld VANTREL_HAVE_LLD)
  if(VANTREL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Line tables only, unless a plain Debug build is asked for: backtraces and
# sanitizer reports need functions, files and lines, and the package ships
# its programs stripped (full debug information is a third of a compile and
# would be thrown away; the code generated is the same).
if(VANTREL_SANITIZE OR VANTREL_TSAN OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-g1)
endif()

# Clang compiles the test programs' common headers once (a precompiled header
# shared by every test program). GCC gains little from its precompiled
# headers (each use loads a 100 MB file) and, with one, reports its
# middle-end warnings inside the standard headers too, so it goes without.
# Targets that must not share it (position-independent Qt code) set
# CMAKE_DISABLE_PRECOMPILE_HEADERS in their folder.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without the header's time stamp in it, ccache can keep the objects that
  # use it (with the sloppiness scripts/test gives it).
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  add_library(vantrel_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_link_libraries(vantrel_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(vantrel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <span> <string> <string_view> <thread> <vector>)
endif()

# The clang flavours (asan, tsan) compile product code with a precompiled
# header too: the standard and OpenSSL headers its files include, parsed once
# instead of once a file. Off by default: the release build, from which the
# package is made, compiles each file exactly as written, and GCC there checks
# that every file includes what it uses. Position-independent Qt code stays
# out (CMAKE_DISABLE_PRECOMPILE_HEADERS in its folder).
option(VANTREL_PRODUCT_PCH "With Clang, compile product code with a shared precompiled header" OFF)
if(VANTREL_PRODUCT_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_library(vantrel_product_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_link_libraries(vantrel_product_pch PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  target_precompile_headers(vantrel_product_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring> <deque>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <thread> <utility> <vector>
    <openssl/bio.h> <openssl/err.h> <openssl/evp.h> <openssl/pem.h> <openssl/rand.h> <openssl/ssl.h>
    <openssl/x509.h> <openssl/x509v3.h>)
endif()

# With it, VANTREL_UNITY_PRODUCT compiles each product library's files in
# batches too (see VANTREL_UNITY), for the same flavours only; a file whose
# names clash with another's of its library is named in vantrel_unity_skip().
option(VANTREL_UNITY_PRODUCT "Compile product libraries in batches (unity build)" OFF)

# vantrel_product_pch(<target>...)
#
# Product targets (libraries, programs, test doubles) that share the product
# precompiled header when there is one, and the unity batches of
# VANTREL_UNITY_PRODUCT.
function(vantrel_product_pch)
  foreach(target IN LISTS ARGN)
    if(TARGET vantrel_product_pch AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
      target_precompile_headers(${target} REUSE_FROM vantrel_product_pch)
    endif()
    if(VANTREL_UNITY_PRODUCT)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH_SIZE})
    endif()
  endforeach()
endfunction()

# Unity builds for the test programs only: their files compiled in batches,
# one translation unit a batch, so that the common headers (GoogleTest, Qt,
# the libraries' headers) are parsed and their templates instantiated once a
# batch. The product's libraries and programs compile file by file, exactly
# as written. A test file that cannot share a batch (its own names clash
# with another file's, or it opens a namespace at file scope) is named in
# vantrel_unity_skip() in its folder's CMakeLists.txt.
option(VANTREL_UNITY "Compile the test programs' files in batches (unity build)" ON)
set(VANTREL_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a test program")

# vantrel_unity_skip(<file>...)
#
# Test files of the current folder that compile on their own in a unity build.
function(vantrel_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# vantrel_test_program(<target>)
#
# What every test program gets: unity batches (see VANTREL_UNITY), the
# debugging optimization level and line tables only for its own code (the
# test bodies: thousands of assertion expansions that cost most of the build
# at -O2 -g, while the code under test keeps the flavour's flags; -Og rather
# than -O0 keeps _FORTIFY_SOURCE working) and, with Clang, the shared
# precompiled header.
function(vantrel_test_program target)
  target_compile_options(${target} PRIVATE -g1 $<$<NOT:$<CONFIG:Debug>>:-Og>)
  if(VANTREL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH_SIZE})
  endif()
  if(TARGET vantrel_test_pch AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM vantrel_test_pch)
  endif()
endfunction()
if(TARGET vantrel_test_pch)
  # The same flags as its users, or Clang refuses the header.
  target_compile_options(vantrel_test_pch PRIVATE -g1 $<$<NOT:$<CONFIG:Debug>>:-Og>)
endif()

# vantrel_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per directory: every *.cpp beside the CMakeLists.txt (and
# under internal/) except *_test.cpp. The *_test.cpp files form <name>_test,
# whose GoogleTest cases are registered with CTest under the label <name>_test
# (so that ctest -L picks one test program's cases). <name>_test links the
# testing targets (see vantrel_testing) of the library and of its DEPS.
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "_testing$")
      message(FATAL_ERROR "${name}: test doubles (${dep}) belong in TEST_DEPS, not in the product")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    vantrel_product_pch(${name})
    set(scope PUBLIC)
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/vpn)
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads)
  if(tests)
    add_executable(${name}_test ${tests})
    vantrel_test_program(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # The libraries below are built first (the folders are added in
    # dependency order), so their testing targets exist by now.
    foreach(lib IN ITEMS ${name} ${ARG_DEPS})
      if(TARGET ${lib}_testing)
        target_link_libraries(${name}_test PRIVATE ${lib}_testing)
      endif()
    endforeach()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name}_test)
  endif()
endfunction()

# vantrel_testing(<name> [DEPS <targets>...])
#
# The test doubles and test helpers of library <name>: the files in testing/
# beside its CMakeLists.txt form <name>_testing (static when there is a .cpp,
# headers only otherwise), on top of <name> and DEPS. Only tests link it, never
# a production target; <name>_test links it on its own, and so do the tests of
# the libraries that name <name> in their DEPS (see vantrel_library).
function(vantrel_testing name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(srcs)
    add_library(${name}_testing STATIC ${srcs})
    vantrel_product_pch(${name}_testing)
    set(scope PUBLIC)
  else()
    add_library(${name}_testing INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name}_testing ${scope} ${name} ${ARG_DEPS})
  if(TARGET ${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name}_testing)
  endif()
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt.
function(vantrel_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
