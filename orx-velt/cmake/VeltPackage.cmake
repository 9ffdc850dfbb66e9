# velt_package(
#   [SOURCES a.cpp ...]       # default: every *.cpp in the folder except *_test.cpp, *_bench.cpp, *_fuzz.cpp, main.cpp
#   [DEPS platform lib ...]   # other orx-velt packages, by their folder below orx-velt/src/
#   [QC_DEPS util/strfmt ...] # shared source packages of the qcnode tree (small static targets)
#   [LIBS Some::lib ...]      # outside libraries (cmake/QcDeps.cmake)
#   [TEST_DEPS ...] [TEST_LIBS ...]
#   [TEST_DATA dir]           # exported to tests as QC_TEST_DATA_DIR
#   [FUZZ_DEPS ...]           # further packages the fuzz targets link
# )
# Declares the package of the current folder; orx-velt/src/wallet -> target velt_wallet.
# Tests (*_test.cpp) form one GoogleTest program, benchmarks (*_bench.cpp) one
# Google Benchmark program; with QC_BUILD_FUZZ the *_fuzz.cpp files become one
# libFuzzer program velt_<package>_fuzzers, started under a link
# velt_<package>_<name> per target (qc_add_fuzz_targets, cmake/QcPackage.cmake).
# Its library, tests and benchmarks are unity builds like the node library's
# packages (qc_build_speed, cmake/QcPackage.cmake): inside one package no two
# .cpp files hold file-scope helpers of the same name.
set(VELT_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src)
get_filename_component(VELT_ROOT ${VELT_ROOT} ABSOLUTE)

function(velt_target_name out path)
  string(REPLACE "/" "_" n "${path}")
  string(REPLACE "-" "_" n "${n}")
  set(${out} "velt_${n}" PARENT_SCOPE)
endfunction()

function(velt_resolve_deps out)
  set(res "")
  foreach(d IN LISTS ARGN)
    velt_target_name(t "${d}")
    list(APPEND res ${t})
  endforeach()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

function(velt_package)
  cmake_parse_arguments(P "" "TEST_DATA" "SOURCES;DEPS;QC_DEPS;LIBS;TEST_DEPS;TEST_LIBS;FUZZ_DEPS" ${ARGN})
  file(RELATIVE_PATH rel "${VELT_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  velt_target_name(target "${rel}")
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "(_(test|bench|fuzz)|/main)\\.cpp$")
  endif()
  velt_resolve_deps(deps ${P_DEPS})
  qc_resolve_deps(qcdeps ${P_QC_DEPS})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${VELT_ROOT})
  target_link_libraries(${target} PUBLIC ${deps} ${qcdeps} ${P_LIBS} Threads::Threads)
  target_compile_definitions(${target} PUBLIC VELT_APP_IDENTIFIER="${VELT_APP_IDENTIFIER}")
  qc_build_speed(${target} "")

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  velt_resolve_deps(tdeps ${P_TEST_DEPS})
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${tdeps} ${P_TEST_LIBS} GTest::gtest GTest::gmock qc_test_testmain)
    target_compile_definitions(${target}_test PRIVATE QC_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    qc_build_speed(${target}_test "")
    if(P_TEST_DATA)
      target_compile_definitions(${target}_test PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
    qc_fuzz_seed_filter(seed_filter)
    if(seed_filter)
      add_test(NAME orx-velt/${rel} COMMAND ${target}_test --gtest_color=no "--gtest_filter=-${seed_filter}")
    else()
      add_test(NAME orx-velt/${rel} COMMAND ${target}_test --gtest_color=no)
    endif()
    qc_test_folder(wd orx-velt/${rel})
    set_tests_properties(orx-velt/${rel} PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT 900)
    qc_test_cpus(orx-velt/${rel})
  endif()

  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(benches AND QC_BUILD_BENCH)
    add_executable(${target}_bench ${benches})
    target_link_libraries(${target}_bench PRIVATE ${target} ${tdeps} benchmark::benchmark benchmark::benchmark_main)
    qc_build_speed(${target}_bench "")
    if(P_TEST_DATA)
      target_compile_definitions(${target}_bench PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
  endif()

  velt_resolve_deps(fdeps ${P_FUZZ_DEPS})
  if(TARGET ${target}_test AND fdeps)
    target_link_libraries(${target}_test PRIVATE ${fdeps})
  endif()
  qc_add_fuzz_targets(${target} orx-velt/${rel} DIRS ${CMAKE_CURRENT_SOURCE_DIR} PREFIXES ${target} LIBS ${target} ${fdeps})
endfunction()
