# tapcat_component(<name> [DEPS <component>...] [LIBS <target>...] [TEST_DEPS <component>...]
#                  [EXCLUDE <file>...])
#
# Builds src/<name>/*.cpp (without *_test.cpp) into the static library tapcat_<name>, and the
# unit tests beside it (src/<name>/*_test.cpp) into tapcat_<name>_tests, registered with CTest
# when the tests are built. DEPS and LIBS are what the library's own code uses; TEST_DEPS are
# components that only its tests use, so that the program never links them through it.
# A component with no .cpp yet is a header-only INTERFACE library. Sources are globbed so that
# adding a file needs no edit here.
function(tapcat_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(deps "")
  foreach(dep ${ARG_DEPS})
    list(APPEND deps tapcat_${dep})
  endforeach()
  if(sources)
    add_library(tapcat_${name} STATIC ${sources})
    target_include_directories(tapcat_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tapcat_${name} PUBLIC ${deps} ${ARG_LIBS})
  else()
    add_library(tapcat_${name} INTERFACE)
    target_include_directories(tapcat_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tapcat_${name} INTERFACE ${deps} ${ARG_LIBS})
  endif()
  if(tests AND TAPCAT_WITH_TESTS)
    set(test_deps "")
    foreach(dep ${ARG_TEST_DEPS})
      list(APPEND test_deps tapcat_${dep})
    endforeach()
    add_executable(tapcat_${name}_tests ${tests})
    target_link_libraries(tapcat_${name}_tests PRIVATE tapcat_${name} ${test_deps}
                          GTest::gtest_main Threads::Threads)
    gtest_discover_tests(tapcat_${name}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TAPCAT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
