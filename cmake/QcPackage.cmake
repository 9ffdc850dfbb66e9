# qc_package(
#   [SOURCES a.cpp b.cpp]      # default: every *.cpp in the folder except *_test.cpp, *_bench.cpp, *_fuzz.cpp
#   [DEPS util/cerrors ...]    # other packages, by their folder below qcnode/
#   [LIBS Some::lib ...]       # outside libraries (see cmake/QcDeps.cmake)
#   [TEST_DEPS ...] [TEST_LIBS ...]
#   [TEST_DATA dir]            # exported to tests as QC_TEST_DATA_DIR
# )
#
# Declares the package of the current folder. The target is named after the
# folder: qcnode/util/clog -> qc_util_clog. Tests (*_test.cpp) become one
# GoogleTest program registered with ctest; benchmarks (*_bench.cpp) one
# Google Benchmark program that is built but not run by ctest; with
# QC_BUILD_FUZZ (clang) each *_fuzz.cpp becomes a libFuzzer program
# (qc_add_fuzzers below).
set(QC_ROOT ${CMAKE_SOURCE_DIR}/qcnode)

function(qc_target_name out path)
  string(REPLACE "/" "_" n "${path}")
  string(REPLACE "-" "_" n "${n}")
  set(${out} "qc_${n}" PARENT_SCOPE)
endfunction()

function(qc_resolve_deps out)
  set(res "")
  foreach(d IN LISTS ARGN)
    qc_target_name(t "${d}")
    list(APPEND res ${t})
  endforeach()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

function(qc_package)
  cmake_parse_arguments(P "" "TEST_DATA;NAME" "SOURCES;DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel "${QC_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(P_NAME)
    set(rel "${P_NAME}")
  endif()
  qc_target_name(target "${rel}")

  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER P_SOURCES EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  endif()
  qc_resolve_deps(deps ${P_DEPS})

  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${QC_ROOT})
    target_link_libraries(${target} PUBLIC ${deps} ${P_LIBS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QC_ROOT})
    target_link_libraries(${target} INTERFACE ${deps} ${P_LIBS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    qc_resolve_deps(tdeps ${P_TEST_DEPS})
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${tdeps} ${P_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE QC_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    if(P_TEST_DATA)
      target_compile_definitions(${target}_test PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
    add_test(NAME ${rel} COMMAND ${target}_test --gtest_color=no)
    set_tests_properties(${rel} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} TIMEOUT 900)
  endif()

  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(benches AND QC_BUILD_BENCH)
    add_executable(${target}_bench ${benches})
    qc_resolve_deps(bdeps ${P_TEST_DEPS})
    target_link_libraries(${target}_bench PRIVATE ${target} ${bdeps} ${P_TEST_LIBS} benchmark::benchmark benchmark::benchmark_main)
    if(P_TEST_DATA)
      target_compile_definitions(${target}_bench PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
  endif()

  qc_add_fuzzers(${target} ${target})
endfunction()

# With QC_BUILD_FUZZ (clang): one libFuzzer program <prefix>_<name> for each
# <name>.cpp matching *_fuzz.cpp in the current folder, linked with the given
# libraries. Its seed corpus is the checked-in folder fuzzdata/<name> beside
# it; the pairs (program, seed folder) are listed in fuzz-targets.txt of the
# build folder for scripts/fuzz.sh.
function(qc_add_fuzzers prefix)
  if(NOT QC_BUILD_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(fz IN LISTS fuzzers)
    get_filename_component(fzname ${fz} NAME_WE)
    set(exe ${prefix}_${fzname})
    add_executable(${exe} ${fz})
    target_link_libraries(${exe} PRIVATE ${ARGN})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QC_FUZZ_TARGETS ${exe})
    set_property(GLOBAL APPEND PROPERTY QC_FUZZ_LIST "$<TARGET_FILE:${exe}>\t${CMAKE_CURRENT_SOURCE_DIR}/fuzzdata/${fzname}")
  endforeach()
endfunction()
