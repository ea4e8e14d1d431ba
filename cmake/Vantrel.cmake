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
