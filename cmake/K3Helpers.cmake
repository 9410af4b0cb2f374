# k3_cc_library(NAME [DEPS dep...])
# One static library per subsystem folder, made of every .cc file in the calling folder.
# A folder without sources yet becomes an INTERFACE library so the layout stays stable.
function(k3_cc_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/proto)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# k3_cc_tests(NAME [DEPS dep...])
# One test executable per test folder, made of every *_test.cc file in it.
function(k3_cc_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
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
    PROPERTIES ENVIRONMENT "K3_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
