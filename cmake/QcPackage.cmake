# qc_package(
#   [SOURCES a.cpp b.cpp]      # default: every *.cpp in the folder except *_test.cpp, *_bench.cpp, *_fuzz.cpp
#   [DEPS util/cerrors ...]    # other packages, by their folder below qcnode/
#   [LIBS Some::lib ...]       # outside libraries (see cmake/QcDeps.cmake)
#   [TEST_DEPS ...] [TEST_LIBS ...]
#   [TEST_DATA dir]            # exported to tests as QC_TEST_DATA_DIR
#   [ALONE "Suite.*:Other.*"]  # tests (a GoogleTest filter) that ctest runs alone
#   [HEAVY "Suite.*" "Other.*"] # long tests: a ctest entry of their own per filter
#   [NETWORK "Suite.Test" ...]  # multi-process runs on real rounds: an entry each, with QC_NETWORK_LONG=1
#   [NETWORK_LONG "Suite.Test" ...] # the same for runs of up to some 50 minutes (a longer timeout, started first)
#   [WAITING main heavy1 ...]   # entries that mostly wait (a third of a processor; see qc_test_waits)
#   [TESTS_OF state sync ...]   # sub-folders whose tests and benchmarks this package's programs build
# )
#
# Declares the package of the current folder. The target is named after the
# folder: qcnode/util/clog -> qc_util_clog. Tests (*_test.cpp) become one
# GoogleTest program registered with ctest; benchmarks (*_bench.cpp) one
# Google Benchmark program that is built but not run by ctest; with
# QC_BUILD_FUZZ (clang) the *_fuzz.cpp files become one libFuzzer program
# with a link per target (qc_add_fuzz_targets below).
#
# TESTS_OF: the packages of one hall (a package and the packages in its
# sub-folders) share one test program and one benchmark program, the
# package's own: every unit of a hall includes much the same headers, and one
# combined unit compiles them once. The sub-folders' *_test.cpp, *_bench.cpp
# and *_fuzz.cpp seed runs join those programs (their tests still stand beside
# their code and include only what their own package may); the package's
# TEST_DEPS, TEST_LIBS, ALONE and HEAVY cover theirs. Each room's tests run
# under an entry named after the room, out of the one program
# (qc_test_entries). With QC_BUILD_FUZZ the sub-folders' fuzz targets join
# the package's one fuzz program too, each under its own name. A folder is
# configured after the folders above it (qcnode/CMakeLists.txt), so its host
# is known by then.
#
# Build speed (see docs/conventions.md): with QC_UNITY_BUILD each package's
# library, tests and benchmarks compile as a few combined units, so inside one
# package no two .cpp files may hold file-scope helpers of the same name.
#
# ALONE: tests that run many nodes on real time (sockets, timers with
# deadlines) become a second ctest entry, <package>/alone, that ctest runs with
# no other test beside it; the package's own entry runs the rest. HEAVY: each
# filter of long single-process tests (kill-at-every-write runs) becomes an
# entry <package>/heavyN that runs beside the others, so a long package is
# split over several jobs. NETWORK: each filter names a run of several node
# programs on real 120-s rounds (a quarter of an hour, mostly waiting) that
# skips itself unless QC_NETWORK_LONG=1; it becomes an entry
# <package>/networkN with that variable set, which runs beside the others and
# is started first, since it is the longest (scripts/test.sh builds the
# programs of these entries first, target qc_network_programs, and starts
# them while the rest is built). NETWORK_LONG: the same for runs of up to
# some 50 minutes (a timeout of 55 minutes), started before the NETWORK ones.
# With QC_PCH (off by default) the test programs share one precompiled GoogleTest + nlohmann-json
# header and the libraries that use nlohmann-json share one of their own.
set(QC_ROOT ${CMAKE_SOURCE_DIR}/qcnode)
set(QC_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

option(QC_UNITY_BUILD "compile each package's library, tests and benchmarks as one combined unit each" ON)
set(QC_UNITY_BATCH 0 CACHE STRING "sources per combined unit (0: the whole target)")
# Test programs are compiled at -Og in the optimised configurations: their own
# code is mostly set-up and checks, and -O2 doubles its compile time for no gain
# (the code under test is compiled with the configuration's flags as always).
set(QC_TEST_OPT "-Og" CACHE STRING "optimisation flag of test sources in optimised builds (empty: the configuration's)")
# A combined unit of a large package takes up to some 4 GB of memory to compile:
# such units share a pool sized to the machine's memory, so a many-core machine
# with little memory per core does not run out.
cmake_host_system_information(RESULT qc_mem_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR qc_big_jobs "${qc_mem_mb} / 4096")
if(qc_big_jobs LESS 1)
  set(qc_big_jobs 1)
endif()
set(QC_BIG_COMPILE_JOBS ${qc_big_jobs} CACHE STRING "combined units of large targets compiled at once")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qc_big_compile=${QC_BIG_COMPILE_JOBS})

# Test scheduling. ctest shares the processors among the tests through the
# resource "cpus" of ctest-resources.json in the build folder (named by the
# test presets and by scripts/test.sh): QC_TEST_JOBS processors of three slots
# each. Most tests here wait on sockets, timers and the disk far more than they
# compute, so a test takes one slot (a third of a processor) when its package
# names its entry in WAITING, and three (a whole processor) otherwise. A
# NETWORK entry (node programs waiting on real rounds) takes none: it runs
# beside everything from the start. The ALONE entries run first, two at once
# (QC_ALONE_AT_ONCE), each holding its share of the slots, so nothing that
# computes runs beside them: they wait on sockets and timers and use a fifth
# of a processor each (node/alone: 91 CPU-seconds in 465 s), so two share even
# two processors without starving each other. Every other entry waits for them
# (it DEPENDS on the test qc/alone-gate, which the top-level CMakeLists.txt
# adds after all of them). ctest's -j must leave room above the
# slots (scripts/test.sh gives it three per processor plus 8).
cmake_host_system_information(RESULT qc_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(QC_TEST_JOBS ${qc_cores} CACHE STRING "processors the tests share (ctest-resources.json)")
math(EXPR qc_test_slots "${QC_TEST_JOBS} * 3")
set(QC_ALONE_AT_ONCE 2 CACHE STRING "ALONE entries that run at once")
if(QC_ALONE_AT_ONCE GREATER 1 AND qc_test_slots GREATER_EQUAL QC_ALONE_AT_ONCE)
  math(EXPR qc_alone_slots "${qc_test_slots} / ${QC_ALONE_AT_ONCE}")
  # No more than QC_ALONE_AT_ONCE may fit (three slots shared by two would
  # otherwise let three run).
  math(EXPR qc_alone_fit "${qc_test_slots} / ${qc_alone_slots}")
  if(qc_alone_fit GREATER QC_ALONE_AT_ONCE)
    math(EXPR qc_alone_slots "${qc_alone_slots} + 1")
  endif()
else()
  set(qc_alone_slots ${qc_test_slots})
endif()
file(WRITE ${CMAKE_BINARY_DIR}/ctest-resources.json
     "{\"version\": {\"major\": 1, \"minor\": 0},\n"
     " \"local\": [{\"cpus\": [{\"id\": \"0\", \"slots\": ${qc_test_slots}}]}]}\n")

# qc_test_folder(out entry): the working folder of a test entry: a folder of
# its own below the build's testrun/, into which the build writes nothing.
# The test programs fail a run for what it leaves in its working folder; in
# the package's build folder they would see the programs the build links
# there beside them (the runs on real rounds start before the build ends),
# and entries of one program running at once would see each other's files.
function(qc_test_folder out entry)
  string(REGEX REPLACE "[^A-Za-z0-9._-]" "_" name "${entry}")
  set(dir ${CMAKE_BINARY_DIR}/testrun/${name})
  file(MAKE_DIRECTORY ${dir})
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# qc_test_cpus(test...): tests that compute, a whole processor each.
function(qc_test_cpus)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "cpus:3" DEPENDS qc/alone-gate)
endfunction()

# qc_test_waits(test...): tests that mostly wait, a third of a processor each.
function(qc_test_waits)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "cpus:1" DEPENDS qc/alone-gate)
endfunction()

# qc_test_alone(test...): tests that need processors no computing test takes.
function(qc_test_alone)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "cpus:${qc_alone_slots}")
  set_property(GLOBAL APPEND PROPERTY QC_ALONE_TESTS ${ARGN})
endfunction()

# Called once after every package: the gate the other entries wait for.
function(qc_add_alone_gate)
  add_test(NAME qc/alone-gate COMMAND ${CMAKE_COMMAND} -E true)
  get_property(alone GLOBAL PROPERTY QC_ALONE_TESTS)
  if(alone)
    set_tests_properties(qc/alone-gate PROPERTIES DEPENDS "${alone}")
  endif()
endfunction()

# The scheduling of one entry of a package: WAITING names it (main for the
# package's own entry, heavyN), else it computes.
function(qc_test_schedule test entry waiting)
  if(entry IN_LIST waiting)
    qc_test_waits(${test})
  else()
    qc_test_cpus(${test})
  endif()
endfunction()
# Off by default: g++ 12 loses the system-header silence of libstdc++ through a
# precompiled header and reports false -Warray-bounds there, which -Werror in CI
# turns into failures.
option(QC_PCH "precompiled headers for GoogleTest and nlohmann-json" OFF)

if(QC_PCH)
  # Two small owner targets build the headers once; every user reuses them
  # (an executable for the tests, -fPIE, and a static library, -fPIC).
  set(qc_pch_dir ${CMAKE_BINARY_DIR}/qc_pch)
  file(CONFIGURE OUTPUT ${qc_pch_dir}/test_pch.cpp CONTENT "int main() { return 0; }\n")
  file(CONFIGURE OUTPUT ${qc_pch_dir}/lib_pch.cpp CONTENT "int qc_pch_lib_anchor() { return 0; }\n")
  add_executable(qc_pch_test EXCLUDE_FROM_ALL ${qc_pch_dir}/test_pch.cpp)
  target_link_libraries(qc_pch_test PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(qc_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  add_library(qc_pch_json STATIC EXCLUDE_FROM_ALL ${qc_pch_dir}/lib_pch.cpp)
  target_link_libraries(qc_pch_json PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(qc_pch_json PRIVATE <nlohmann/json.hpp>)
endif()

# Speed settings for one target of a package; pch: the owner target of its shared header, or "".
function(qc_build_speed target pch)
  if(QC_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QC_UNITY_BATCH})
    get_target_property(all_srcs ${target} SOURCES)
    list(LENGTH all_srcs n_srcs)
    if(n_srcs GREATER 24)
      set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE qc_big_compile)
    endif()
  endif()
  if(QC_TEST_OPT AND target MATCHES "_test$")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${QC_TEST_OPT}>)
  endif()
  if(QC_PCH AND pch)
    get_target_property(srcs ${target} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.c$")
    if(NOT srcs)  # the shared headers are C++ only
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${pch})
    endif()
  endif()
endfunction()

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
  cmake_parse_arguments(P "" "TEST_DATA;NAME;ALONE" "HEAVY;NETWORK;NETWORK_LONG;WAITING;SOURCES;DEPS;LIBS;TEST_DEPS;TEST_LIBS;TESTS_OF" ${ARGN})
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
    set(pch "")
    if("nlohmann_json::nlohmann_json" IN_LIST P_LIBS)
      set(pch qc_pch_json)
    endif()
    qc_build_speed(${target} "${pch}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QC_ROOT})
    target_link_libraries(${target} INTERFACE ${deps} ${P_LIBS} Threads::Threads)
  endif()

  # The folders whose tests this package's programs build: its own, and the
  # sub-folders it hosts; none when a package above hosts this one's.
  get_property(hosted GLOBAL PROPERTY QC_HOSTED_TEST_DIRS)
  set(test_dirs "")
  if(NOT CMAKE_CURRENT_SOURCE_DIR IN_LIST hosted)
    set(test_dirs ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(sub IN LISTS P_TESTS_OF)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
        message(FATAL_ERROR "${rel}: TESTS_OF ${sub} is not a package below it")
      endif()
      list(APPEND test_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
      set_property(GLOBAL APPEND PROPERTY QC_HOSTED_TEST_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
    endforeach()
  endif()
  qc_glob_in(tests "*_test.cpp" ${test_dirs})
  if(tests)
    qc_resolve_deps(tdeps ${P_TEST_DEPS})
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${tdeps} ${P_TEST_LIBS} GTest::gtest GTest::gmock qc_test_testmain)
    # QC_TEST_SRC_DIR: the package's folder; QC_SOURCE_ROOT: qcnode/, for the
    # files of a hosted folder's tests.
    target_compile_definitions(${target}_test PRIVATE QC_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                               QC_SOURCE_ROOT="${QC_ROOT}")
    qc_build_speed(${target}_test qc_pch_test)
    if(P_TEST_DATA)
      target_compile_definitions(${target}_test PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
    set(own_filter "")
    qc_fuzz_seed_filter(seed_filter ${test_dirs})
    foreach(f IN ITEMS ${P_ALONE} ${P_HEAVY} ${P_NETWORK} ${P_NETWORK_LONG} ${seed_filter})
      if(own_filter)
        string(APPEND own_filter ":${f}")
      else()
        set(own_filter "${f}")
      endif()
    endforeach()
    set(rooms_of_entries "")
    foreach(sub IN LISTS P_TESTS_OF)
      qc_glob_in(room_tests "*_test.cpp" ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
      if(room_tests)
        list(APPEND rooms_of_entries ${sub})
      endif()
    endforeach()
    # A hall (its rooms' tests in its program): an entry per room and one
    # for the hall's own tests, made by the build from the suites of the
    # test files (qc_test_entries).
    set(hall_entries OFF)
    if(rooms_of_entries AND test_dirs MATCHES ";")
      set(hall_entries ON)
    endif()
    if(hall_entries)
      qc_test_entries(${target} ${rel} "${own_filter}" "${rooms_of_entries}" "${P_WAITING}" "${tests}")
    elseif(own_filter)
      add_test(NAME ${rel} COMMAND ${target}_test --gtest_color=no "--gtest_filter=-${own_filter}")
    else()
      add_test(NAME ${rel} COMMAND ${target}_test --gtest_color=no)
    endif()
    if(P_ALONE)
      add_test(NAME ${rel}/alone COMMAND ${target}_test --gtest_color=no "--gtest_filter=${P_ALONE}")
      qc_test_folder(wd ${rel}/alone)
      set_tests_properties(${rel}/alone PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT 900)
      qc_test_alone(${rel}/alone)
    endif()
    set(heavy_n 0)
    foreach(f IN LISTS P_HEAVY)
      math(EXPR heavy_n "${heavy_n} + 1")
      add_test(NAME ${rel}/heavy${heavy_n} COMMAND ${target}_test --gtest_color=no "--gtest_filter=${f}")
      qc_test_folder(wd ${rel}/heavy${heavy_n})
      set_tests_properties(${rel}/heavy${heavy_n} PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT 900)
      qc_test_schedule(${rel}/heavy${heavy_n} heavy${heavy_n} "${P_WAITING}")
    endforeach()
    set(network_n 0)
    foreach(kind IN ITEMS NETWORK NETWORK_LONG)
      if(kind STREQUAL "NETWORK")
        set(network_limits TIMEOUT 1800 COST 100000)
      else()
        set(network_limits TIMEOUT 3300 COST 200000)
      endif()
      foreach(f IN LISTS P_${kind})
        math(EXPR network_n "${network_n} + 1")
        add_test(NAME ${rel}/network${network_n} COMMAND ${target}_test --gtest_color=no "--gtest_filter=${f}")
        qc_test_folder(wd ${rel}/network${network_n})
        set_tests_properties(${rel}/network${network_n} PROPERTIES WORKING_DIRECTORY ${wd}
                             ${network_limits} ENVIRONMENT QC_NETWORK_LONG=1)
      endforeach()
    endforeach()
    if(P_NETWORK OR P_NETWORK_LONG)
      set_property(GLOBAL APPEND PROPERTY QC_NETWORK_TEST_TARGETS ${target}_test)
    endif()
    set_property(GLOBAL APPEND PROPERTY QC_TEST_TARGETS ${target}_test)
    if(NOT hall_entries)
      qc_test_folder(wd ${rel})
      set_tests_properties(${rel} PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT 900)
      qc_test_schedule(${rel} main "${P_WAITING}")
    endif()
  endif()

  qc_glob_in(benches "*_bench.cpp" ${test_dirs})
  if(benches AND QC_BUILD_BENCH)
    add_executable(${target}_bench ${benches})
    qc_resolve_deps(bdeps ${P_TEST_DEPS})
    target_link_libraries(${target}_bench PRIVATE ${target} ${bdeps} ${P_TEST_LIBS} benchmark::benchmark benchmark::benchmark_main)
    qc_build_speed(${target}_bench "")
    if(P_TEST_DATA)
      target_compile_definitions(${target}_bench PRIVATE QC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${P_TEST_DATA}")
    endif()
  endif()

  # The fuzz targets of the package's folders (a hall's: its rooms' too)
  # link what its tests link (they may drive the package through a package
  # above it, as its tests do).
  qc_resolve_deps(fdeps ${P_TEST_DEPS})
  set(fuzz_prefixes "")
  foreach(dir IN LISTS test_dirs)
    file(RELATIVE_PATH dir_rel "${QC_ROOT}" "${dir}")
    if(dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      list(APPEND fuzz_prefixes ${target})
    else()
      qc_target_name(room_target "${dir_rel}")
      list(APPEND fuzz_prefixes ${room_target})
    endif()
  endforeach()
  qc_add_fuzz_targets(${target} ${rel} DIRS ${test_dirs} PREFIXES ${fuzz_prefixes} LIBS ${target} ${fdeps} ${P_TEST_LIBS})
endfunction()

# The entries of a hall's test program (a package with TESTS_OF rooms that
# have tests): cmake/QcTestEntries.cmake, run by the build whenever a test
# file of the hall changes, writes one entry per room, named after the room's
# package path (node/state) and running the suites its test files define,
# and the hall's own entry (node), running the rest; ctest includes what it
# wrote (before the first build: the hall's entry over the whole program, as
# for any package). So `ctest -R node/state` runs exactly node/state's tests
# out of the one program the hall builds; the entries are scheduled as the
# hall's own (WAITING main) and leave out what `own_filter` (the hall's
# ALONE, HEAVY, NETWORK filters and fuzz seeds) gives the other entries.
function(qc_test_entries target rel own_filter rooms waiting tests)
  set(props "TIMEOUT 900 DEPENDS qc/alone-gate RESOURCE_GROUPS")
  if("main" IN_LIST waiting)
    string(APPEND props " cpus:1")
  else()
    string(APPEND props " cpus:3")
  endif()
  set(spec ${CMAKE_CURRENT_BINARY_DIR}/${target}_entries_spec.cmake)
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${target}_entries.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_entries_include.cmake)
  string(CONCAT spec_text
         "set(QC_HALL [==[${rel}]==])\nset(QC_PROGRAM [==[$<TARGET_FILE:${target}_test>]==])\n"
         "set(QC_OWN_FILTER [==[${own_filter}]==])\nset(QC_HALL_DIR [==[${CMAKE_CURRENT_SOURCE_DIR}]==])\n"
         "set(QC_ROOMS [==[${rooms}]==])\nset(QC_PROPS [===[${props}]===])\n"
         "set(QC_TESTRUN_DIR [==[${CMAKE_BINARY_DIR}/testrun]==])\n")
  file(GENERATE OUTPUT ${spec} CONTENT "${spec_text}")
  if(own_filter)
    set(whole "\"--gtest_filter=-${own_filter}\"")
  else()
    set(whole "")
  endif()
  qc_test_folder(wd ${rel})
  string(CONCAT include_text
         "if(EXISTS [==[${entries}]==])\n  include([==[${entries}]==])\nelse()\n"
         "  add_test([==[${rel}]==] [==[$<TARGET_FILE:${target}_test>]==] --gtest_color=no ${whole})\n"
         "  set_tests_properties([==[${rel}]==] PROPERTIES WORKING_DIRECTORY [==[${wd}]==] ${props})\nendif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${include_text}")
  add_custom_command(OUTPUT ${entries}
                     COMMAND ${CMAKE_COMMAND} -DSPEC=${spec} -DOUT=${entries} -P ${QC_CMAKE_DIR}/QcTestEntries.cmake
                     DEPENDS ${spec} ${QC_CMAKE_DIR}/QcTestEntries.cmake ${tests}
                     COMMENT "ctest entries of ${rel} and its rooms" VERBATIM)
  add_custom_target(${target}_test_entries DEPENDS ${entries})
  add_dependencies(${target}_test ${target}_test_entries)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The files matching pattern in the given folders.
function(qc_glob_in out pattern)
  set(found "")
  foreach(dir IN LISTS ARGN)
    file(GLOB f CONFIGURE_DEPENDS ${dir}/${pattern})
    list(APPEND found ${f})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The tests a package's own ctest entry leaves to <package>/fuzzseeds (the
# fuzz targets of the folders after out).
function(qc_fuzz_seed_filter out)
  set(${out} "" PARENT_SCOPE)
  if(NOT QC_BUILD_FUZZ)
    qc_glob_in(fuzzers "*_fuzz.cpp" ${ARGN})
    if(fuzzers)
      set(${out} "FuzzSeeds.*" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# qc_add_fuzz_targets(<target> <test name> DIRS dir... PREFIXES prefix... LIBS lib...)
#
# The fuzz targets of a package: every *_fuzz.cpp of the given folders (the
# package's own and, in a hall, its rooms'; PREFIXES names each folder's
# package target) compiled as one unit, each source's libFuzzer entry point
# and hooks renamed after it (LLVMFuzzerTestOneInput to qc_fuzz_<name>,
# LLVMFuzzerInitialize to qc_fuzz_init_<name>, LLVMFuzzerCustomMutator and
# LLVMFuzzerCustomCrossOver to qc_fuzz_mutator_<name> and
# qc_fuzz_cross_over_<name>; the optional ones declared weak, so a target
# that defines none leaves them null). One unit parses the heavy headers the
# targets share once.
#
# Without QC_BUILD_FUZZ the unit joins the test program <target>_test, which
# registers a test FuzzSeeds.<name> per target that runs its seed corpus
# fuzzdata/<name> (beside its source) once (test/fuzzseeds). They run as the
# ctest entry <test name>/fuzzseeds, apart from the package's own tests, so
# no global setting a target makes reaches them.
#
# With QC_BUILD_FUZZ (clang) the unit is one libFuzzer program
# <target>_fuzzers, linked with LIBS, whose own hooks pass every call on to
# the target named by the name the program was started under (test/fuzzmain).
# After each link the build makes a link <prefix>_<name> to it per target, in
# the build folder of the target's source folder, and fuzz-targets.txt of the
# build folder lists the pairs (link, seed folder) for scripts/fuzz.sh.
function(qc_add_fuzz_targets target test_name)
  cmake_parse_arguments(F "" "" "DIRS;PREFIXES;LIBS" ${ARGN})
  if(QC_BUILD_FUZZ)
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_fuzzers.cpp)
  elseif(TARGET ${target}_test)
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_fuzzseeds.cpp)
  else()
    return()
  endif()
  # libFuzzer's own mutation, which a target's mutator may call, is not in the
  # test programs: declared weak, so the seed replay links without it.
  string(CONCAT body "// Generated by qc_add_fuzz_targets: the fuzz targets of ${test_name}.\n#include <cstddef>\n#include <cstdint>\n"
         "extern \"C\" size_t LLVMFuzzerMutate(uint8_t*, size_t, size_t) __attribute__((weak));\n")
  set(seeds "")
  set(table "")
  set(links "")
  set(commands "")
  set(mutator false)
  set(cross_over false)
  foreach(dir prefix IN ZIP_LISTS F_DIRS F_PREFIXES)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
    file(RELATIVE_PATH reldir ${CMAKE_SOURCE_DIR} ${dir})
    foreach(fz IN LISTS fuzzers)
      get_filename_component(fzname ${fz} NAME_WE)
      set(f qc_fuzz_${fzname})
      string(APPEND body
             "extern \"C\" int qc_fuzz_init_${fzname}(int*, char***) __attribute__((weak));\n"
             "extern \"C\" size_t qc_fuzz_mutator_${fzname}(uint8_t*, size_t, size_t, unsigned int) __attribute__((weak));\n"
             "extern \"C\" size_t qc_fuzz_cross_over_${fzname}(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t, "
             "unsigned int) __attribute__((weak));\n"
             "#define LLVMFuzzerTestOneInput ${f}\n#define LLVMFuzzerInitialize qc_fuzz_init_${fzname}\n"
             "#define LLVMFuzzerCustomMutator qc_fuzz_mutator_${fzname}\n"
             "#define LLVMFuzzerCustomCrossOver qc_fuzz_cross_over_${fzname}\n"
             "#include \"${fz}\"\n"
             "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n#undef LLVMFuzzerCustomMutator\n"
             "#undef LLVMFuzzerCustomCrossOver\n")
      string(APPEND seeds "static const bool qc_fuzz_seeds_${fzname} = qc::test::fuzzseeds::RegisterSeedTest(\n"
                          "    \"${fzname}\", ${f}, \"${dir}/fuzzdata/${fzname}\", qc_fuzz_init_${fzname});\n")
      string(APPEND table "    {\"${prefix}_${fzname}\", ${f}, qc_fuzz_init_${fzname}, qc_fuzz_mutator_${fzname}, "
                          "qc_fuzz_cross_over_${fzname}},\n")
      # The program defines the mutation hooks only where a target has one.
      file(STRINGS ${fz} custom REGEX "LLVMFuzzerCustom(Mutator|CrossOver)")
      if(custom MATCHES "LLVMFuzzerCustomMutator")
        set(mutator true)
      endif()
      if(custom MATCHES "LLVMFuzzerCustomCrossOver")
        set(cross_over true)
      endif()
      set(link ${CMAKE_BINARY_DIR}/${reldir}/${prefix}_${fzname})
      list(APPEND links ${link})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}_fuzzers> ${link})
      set_property(GLOBAL APPEND PROPERTY QC_FUZZ_LIST "${link}\t${dir}/fuzzdata/${fzname}")
    endforeach()
  endforeach()
  if(NOT table)
    return()
  endif()

  if(NOT QC_BUILD_FUZZ)
    file(CONFIGURE OUTPUT ${gen} CONTENT "${body}#include \"test/fuzzseeds/fuzzseeds.h\"\n${seeds}" @ONLY)
    target_sources(${target}_test PRIVATE ${gen})
    target_link_libraries(${target}_test PRIVATE qc_test_fuzzseeds)
    add_test(NAME ${test_name}/fuzzseeds COMMAND ${target}_test --gtest_color=no "--gtest_filter=FuzzSeeds.*")
    qc_test_folder(wd ${test_name}/fuzzseeds)
    set_tests_properties(${test_name}/fuzzseeds PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT 900)
    qc_test_cpus(${test_name}/fuzzseeds)
    return()
  endif()

  string(CONCAT main "#include \"test/fuzzmain/fuzzmain.h\"\n\nnamespace {\n"
           "const qc::test::fuzzmain::Target kQcFuzzTargets[] = {\n${table}};\n"
           "constexpr qc::test::fuzzmain::Hooks kQcFuzzHooks{.mutator = ${mutator}, .cross_over = ${cross_over}};\n"
           "}  // namespace\n\n"
           "extern \"C\" int LLVMFuzzerInitialize(int* argc, char*** argv) {\n"
           "  return qc::test::fuzzmain::Start(kQcFuzzTargets, kQcFuzzHooks, argc, argv);\n}\n"
           "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {\n"
           "  return qc::test::fuzzmain::Chosen().entry(data, size);\n}\n")
  if(mutator)
    # A target without a mutator of its own mutates as libFuzzer does by default.
    string(APPEND main
           "extern \"C\" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {\n"
           "  const qc::test::fuzzmain::Target& t = qc::test::fuzzmain::Chosen();\n"
           "  return t.mutator ? t.mutator(data, size, max_size, seed) : LLVMFuzzerMutate(data, size, max_size);\n}\n")
  endif()
  if(cross_over)
    # A target without a cross-over of its own makes none (0: libFuzzer takes another mutation).
    string(APPEND main
           "extern \"C\" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,\n"
           "                                            size_t size2, uint8_t* out, size_t max_out_size, unsigned int seed) {\n"
           "  const qc::test::fuzzmain::Target& t = qc::test::fuzzmain::Chosen();\n"
           "  return t.cross_over ? t.cross_over(data1, size1, data2, size2, out, max_out_size, seed) : 0;\n}\n")
  endif()
  file(CONFIGURE OUTPUT ${gen} CONTENT "${body}${main}" @ONLY)
  set(exe ${target}_fuzzers)
  add_executable(${exe} ${gen})
  target_link_libraries(${exe} PRIVATE ${F_LIBS} qc_test_fuzzmain)
  target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  add_custom_command(TARGET ${exe} POST_BUILD ${commands} BYPRODUCTS ${links}
                     COMMENT "links to ${exe}, one per fuzz target" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY QC_FUZZ_TARGETS ${exe})
endfunction()

# qc_proto_package(PROTO name.proto)
#
# A package of generated gRPC code: protoc and grpc_cpp_plugin turn the
# folder's name.proto into messages and service stubs, compiled as one
# combined unit into the package's library. The file is generated as
# "<folder name>/name.proto" (its descriptor name), so users include
# "<folder name>/name.pb.h" and "<folder name>/name.grpc.pb.h". Without
# QC_WITH_GRPC the package defines no target.
function(qc_proto_package)
  cmake_parse_arguments(P "" "PROTO" "" ${ARGN})
  if(NOT QC_WITH_GRPC)
    return()
  endif()
  file(RELATIVE_PATH rel "${QC_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  qc_target_name(target "${rel}")
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(stem ${P_PROTO} NAME_WE)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(outs ${gen}/${folder}/${stem}.pb.cc ${gen}/${folder}/${stem}.pb.h
           ${gen}/${folder}/${stem}.grpc.pb.cc ${gen}/${folder}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${QC_PROTOC} -I ${parent} --cpp_out=${gen} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=${QC_GRPC_CPP_PLUGIN} ${folder}/${P_PROTO}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${P_PROTO}
    COMMENT "protoc ${rel}/${P_PROTO}"
    VERBATIM)
  add_library(${target} STATIC ${gen}/${folder}/${stem}.pb.cc ${gen}/${folder}/${stem}.grpc.pb.cc)
  # Generated code: the tools' own style, not held to the project's warnings.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP Threads::Threads)
  target_compile_definitions(${target} PUBLIC QC_HAVE_GRPC=1)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()
