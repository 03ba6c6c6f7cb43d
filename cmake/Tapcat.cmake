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

# tapcat_reference_schemas()
#
# The reference protocol-buffer library's code for schema/*.proto, as the static library
# tapcat_reference_schemas, for what holds tapcat to that library (the cross-checks, the
# differential fuzz target, the throughput baseline). Made once per build tree, by the first
# directory that asks for it; the caller has found Protobuf with its protoc.
function(tapcat_reference_schemas)
  if(TARGET tapcat_reference_schemas)
    return()
  endif()
  file(GLOB schemas CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/*.proto)
  set(Protobuf_IMPORT_DIRS ${PROJECT_SOURCE_DIR}/schema)
  protobuf_generate_cpp(sources headers ${schemas})
  # Generated code is not ours to keep warning-free; NDEBUG keeps its debug-only UTF-8
  # complaints about deliberately invalid text quiet.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w"
                              COMPILE_DEFINITIONS NDEBUG)
  add_library(tapcat_reference_schemas STATIC ${sources})
  target_include_directories(tapcat_reference_schemas PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(tapcat_reference_schemas PUBLIC protobuf::libprotobuf)
endfunction()
