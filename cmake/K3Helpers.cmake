# k3_headers(TARGET)
# Makes the headers of the calling folder reachable as "<folder below src>/<name>.h" to the
# target and to whatever links it, and to nothing else: each library gets an include tree of its
# own in the build directory, holding links to its headers. An include of a library that is not a
# declared dependency therefore fails to compile, so the link graph is the include graph.
function(k3_headers target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(tree ${PROJECT_BINARY_DIR}/include/${target})
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/${rel})
  foreach(hdr IN LISTS hdrs)
    get_filename_component(hdr_name ${hdr} NAME)
    file(CREATE_LINK ${hdr} ${tree}/${rel}/${hdr_name} SYMBOLIC)
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${tree})
  else()
    target_include_directories(${target} PUBLIC ${tree})
  endif()
endfunction()

# k3_cc_library(NAME [DEPS dep...])
# One static library per subsystem folder, made of every .cc file in the calling folder; a folder
# of headers only becomes an INTERFACE library. Its headers are seen only by what links it (see
# k3_headers), so DEPS must name every library whose headers the folder includes.
function(k3_cc_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  k3_headers(${name})
endfunction()
# k3_cc_tests(NAME [DEPS dep...] [LABELS label...])
# One test executable per test folder, made of every *_test.cc file in it; LABELS go to every
# test it holds (ctest -L).
function(k3_cc_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} k3_testutil GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    K3_SOURCE_DIR="${PROJECT_SOURCE_DIR}" K3_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "K3_BINARY_DIR=${PROJECT_BINARY_DIR}" LABELS "${ARG_LABELS}")
endfunction()
