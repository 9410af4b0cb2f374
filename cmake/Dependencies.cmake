# Every dependency is a Debian package; nothing is vendored.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
# The vectorised JSON parser of the push route's numeric bodies (shared only in Debian).
find_package(simdjson CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# cpp-httplib is a shared library in Debian: its compile flags must match the .so.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The local HTTP API's server: event-driven, so idle keep-alive connections hold no thread.
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
# CPU and heap profiles for the profiling routes.
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
find_library(ZOOKEEPER_MT_LIB zookeeper_mt REQUIRED)
if(K3_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(K3_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The shipped agent links the static archives of its big libraries (gRPC, abseil, protobuf, re2,
# PCRE2, the ZooKeeper client, microhttpd, gperftools): the dynamic loader then has no symbol
# tables and relocations of ~70 shared libraries to read, which makes up most of the pages a
# running agent keeps resident. Only the program links them so; the libraries of the tree, the
# tests and the sink use the shared libraries. The C library, the C++ runtime and what the
# shared-only dependencies load anyway (fmt, prometheus-cpp and cpp-httplib, which bring
# libstdc++, OpenSSL, zlib and brotli; GnuTLS for microhttpd) stay shared, so that no library is
# in the process twice.
# Off by default under the sanitizers, whose runs should see the program as the tests see the
# libraries.
if(K3_SANITIZE)
  set(k3_static_agent_default OFF)
else()
  set(k3_static_agent_default ON)
endif()
option(K3_STATIC_AGENT "Link the agent program against the static archives of its big libraries"
  ${k3_static_agent_default})
set(K3_KEEP_SHARED c m dl rt pthread atomic stdc++ gcc_s ssl crypto z gnutls unwind simdjson)
# What pkg-config --static names only as the private dependencies of a shared library kept:
# the shared library loads them itself.
set(K3_PRIVATE_OF_SHARED gmp unistring nettle hogweed tasn1 idn2 p11-kit lzma)

# k3_dependency(NAME SHARED item... [STATIC_PKG module...] [STATIC_LIBS name...])
# An interface library NAME standing for one dependency. A target whose property
# K3_STATIC_DEPS is true links its static form: the libraries that pkg-config --static names for
# the STATIC_PKG modules, then the STATIC_LIBS, each as its archive lib<name>.a, or as -l<name>
# when the name is in K3_KEEP_SHARED. Every other target links the SHARED items.
function(k3_dependency name)
  cmake_parse_arguments(ARG "" "" "SHARED;STATIC_PKG;STATIC_LIBS" ${ARGN})
  add_library(${name} INTERFACE)
  set(static "$<BOOL:$<TARGET_PROPERTY:K3_STATIC_DEPS>>")
  foreach(item IN LISTS ARG_SHARED)
    target_link_libraries(${name} INTERFACE "$<$<NOT:${static}>:${item}>")
  endforeach()
  if(NOT K3_STATIC_AGENT)
    return()
  endif()
  set(names)
  if(ARG_STATIC_PKG)
    pkg_check_modules(k3_static_${name} REQUIRED ${ARG_STATIC_PKG})
    set(names ${k3_static_${name}_STATIC_LIBRARIES})
  endif()
  list(APPEND names ${ARG_STATIC_LIBS})
  # Repeated names: the last place is the one that satisfies every archive before it.
  list(REVERSE names)
  list(REMOVE_DUPLICATES names)
  list(REVERSE names)
  foreach(lib IN LISTS names)
    if(lib IN_LIST K3_PRIVATE_OF_SHARED)
      continue()
    elseif(lib IN_LIST K3_KEEP_SHARED)
      set(item -l${lib})
    else()
      find_library(K3_STATIC_LIB_${lib} NAMES lib${lib}.a REQUIRED)
      set(item ${K3_STATIC_LIB_${lib}})
    endif()
    target_link_libraries(${name} INTERFACE "$<${static}:${item}>")
  endforeach()
endfunction()

k3_dependency(k3dep_grpc SHARED gRPC::grpc++ STATIC_PKG grpc++)
k3_dependency(k3dep_protobuf SHARED protobuf::libprotobuf STATIC_PKG protobuf)
k3_dependency(k3dep_re2 SHARED PkgConfig::RE2 STATIC_PKG re2)
k3_dependency(k3dep_pcre2 SHARED PkgConfig::PCRE2 STATIC_PKG libpcre2-8)
k3_dependency(k3dep_uuid SHARED PkgConfig::UUID STATIC_PKG uuid)
k3_dependency(k3dep_microhttpd SHARED PkgConfig::MHD STATIC_PKG libmicrohttpd)
k3_dependency(k3dep_simdjson SHARED simdjson::simdjson STATIC_LIBS simdjson)
k3_dependency(k3dep_profiler SHARED PkgConfig::PROFILER STATIC_PKG libprofiler libunwind)
k3_dependency(k3dep_zookeeper SHARED ${ZOOKEEPER_MT_LIB} STATIC_LIBS zookeeper_mt pthread)
