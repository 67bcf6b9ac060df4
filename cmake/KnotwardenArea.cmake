# kw_batch_sources(<out-var> <tag> <sources>...)
#
# With KW_UNITY, replaces a list of sources by batch files: the inline
# functions and templates that every file of an area instantiates are then
# compiled once per batch instead of once per file, which is most of a clean
# build's time. Batches include their sources by the path under src/, never
# an absolute one, so that ccache's relative keys let a fresh clone in another
# folder hit what any other checkout compiled. A batch file is rewritten only
# when its list changes.
#
# An area gets one batch per KW_UNITY_BATCH_SIZE sources (KW_UNITY_BATCH
# resolved, below), and the sources (kept in their folder order, so that
# neighbours that share headers share a batch) are spread over those
# batches by size, not by count: one batch of sixteen
# large files beside one of two small ones made the large one a long pole of
# every build. Size is a rough stand-in for compile time, and since files grow, which files
# share a batch can move at any reconfigure, not only when a file is added.
#
# KW_UNITY_BATCH is a number of sources a batch, 0 for one batch per area
# (its library, and its tests), or `auto` (the test and release presets, and
# the wheel's build): one batch per
# area on a machine of at most four cores with at least 4 GiB for each (CI's
# two), 48 otherwise. The more sources a batch holds, the less CPU time the
# build takes, since what its files share is compiled once instead of once
# per batch (under the sanitizers the traversal library took a quarter less
# as one batch than as three, at 3.3 GB of compiler memory): on a few cores
# that CPU time is the build's wall time, and a job has memory to spare. On
# many cores the longest compile decides the end instead and the jobs share
# the memory, so there batches of 48 finish first. The cores are those this
# process may run on (`nproc`, which counts a taskset or a cpuset), so a
# build confined to two cores chooses as a machine of two would; the choice
# is made at every configure, and configuring a build folder on other cores
# may move every file to another batch.
function(kw_resolve_unity_batch out)
  if(NOT KW_UNITY_BATCH STREQUAL "auto")
    set(${out} ${KW_UNITY_BATCH} PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nproc_failed ERROR_QUIET)
  if(nproc_failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR per_core_mib "${memory_mib} / ${cores}")
  if(cores LESS_EQUAL 4 AND per_core_mib GREATER_EQUAL 4096)
    set(size 0)
  else()
    set(size 48)
  endif()
  if(size EQUAL 0)
    message(STATUS "Unity batches: one per area (${cores} cores, ${memory_mib} MiB)")
  else()
    message(STATUS "Unity batches: ${size} sources each (${cores} cores, ${memory_mib} MiB)")
  endif()
  set(${out} ${size} PARENT_SCOPE)
endfunction()
kw_resolve_unity_batch(KW_UNITY_BATCH_SIZE)

function(kw_source_weight out src)
  file(SIZE "${src}" weight)
  set(${out} ${weight} PARENT_SCOPE)
endfunction()

function(kw_batch_sources out tag)
  set(sources ${ARGN})
  if(NOT KW_UNITY OR NOT sources)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(LENGTH sources source_count)
  if(KW_UNITY_BATCH_SIZE EQUAL 0)
    set(batch_count 1)
  else()
    math(EXPR batch_count "(${source_count} + ${KW_UNITY_BATCH_SIZE} - 1) / ${KW_UNITY_BATCH_SIZE}")
  endif()
  set(weights "")
  set(total 0)
  foreach(src IN LISTS sources)
    kw_source_weight(weight "${src}")
    list(APPEND weights ${weight})
    math(EXPR total "${total} + ${weight}")
  endforeach()
  if(total EQUAL 0)
    set(total 1)
  endif()
  # Each source goes to the batch its midpoint falls in, so the batches stay
  # contiguous and a file larger than a batch's share ends up nearly alone.
  set(batches "")
  set(content "")
  set(current 0)
  set(index 0)
  set(done 0)
  foreach(src weight IN ZIP_LISTS sources weights)
    math(EXPR slot "(2 * ${done} + ${weight}) * ${batch_count} / (2 * ${total})")
    if(slot GREATER_EQUAL batch_count)
      math(EXPR slot "${batch_count} - 1")
    endif()
    if(slot GREATER current AND NOT content STREQUAL "")
      set(batch "${CMAKE_CURRENT_BINARY_DIR}/batches/${tag}_${index}.cpp")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
      list(APPEND batches "${batch}")
      set(content "")
      math(EXPR index "${index} + 1")
    endif()
    set(current ${slot})
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${src}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR done "${done} + ${weight}")
  endforeach()
  set(batch "${CMAKE_CURRENT_BINARY_DIR}/batches/${tag}_${index}.cpp")
  file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
  list(APPEND batches "${batch}")
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# kw_add_area(<name> [COLD] [DEPS <targets>...] [EXCLUDE <paths>...]
#             [TEST_SUPPORT <file names>...])
#
# Declares the library of one area: every .cpp under the calling folder (sub-
# folders included) except the *_test.cpp files, which form the area's single
# GoogleTest binary <name>_test. New files are picked up at the next build.
# EXCLUDE lists sources (relative to the calling folder) that neither the
# library nor the test binary takes, for targets of their own; they must be
# left out here, before batching, since a batch cannot drop one of its files.
#
# The area's test support (sources under a `testing/` folder, and those
# whose file name TEST_SUPPORT lists, wherever they sit: fakes, fault
# injectors, builders that only tests, benchmarks and fuzz targets use) is
# reached through knotwarden::<name>_test_support. Where tests are built
# that is the library itself, and the support compiles in the library's
# batch, which parses the headers they share once. Elsewhere it is a
# library of its own, so that the optimised module, which never calls it,
# does not compile it: `make run` and the wheel build only what the module
# links.
#
# COLD marks an area whose own code runs only once something has gone wrong
# (the error area: the texts of errors and of their help, built when an
# error is raised; the inline code of its headers compiles in its callers).
# An optimised build compiles it at -O1: a quarter less CPU than -O3, and
# loops that raise and catch errors ran as fast (bench/build-times-2026-12.md).
function(kw_add_area name)
  cmake_parse_arguments(KW "COLD" "" "DEPS;TEST_DEPS;EXCLUDE;TEST_SUPPORT" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(excluded IN LISTS KW_EXCLUDE)
    list(REMOVE_ITEM all_sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(support_sources "")
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${src}")
    get_filename_component(file_name "${src}" NAME)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(NOT KW_BUILD_TESTS AND (rel MATCHES "(^|/)testing/" OR file_name IN_LIST KW_TEST_SUPPORT))
      list(APPEND support_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target kw_${name})
  if(lib_sources)
    kw_batch_sources(lib_sources ${name} ${lib_sources})
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${KW_DEPS})
    if(KW_COLD AND CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(${target} PRIVATE -O1)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${KW_DEPS})
  endif()
  add_library(knotwarden::${name} ALIAS ${target})

  if(support_sources)
    kw_batch_sources(support_sources ${name}_test_support ${support_sources})
    add_library(${target}_test_support STATIC ${support_sources})
    target_link_libraries(${target}_test_support PUBLIC ${target})
  else()
    add_library(${target}_test_support INTERFACE)
    target_link_libraries(${target}_test_support INTERFACE ${target})
  endif()
  add_library(knotwarden::${name}_test_support ALIAS ${target}_test_support)

  if(KW_BUILD_TESTS AND test_sources)
    kw_batch_sources(test_sources ${name}_test ${test_sources})
    kw_lean_test_registration(${test_sources})
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${target} ${KW_TEST_DEPS}
                          GTest::gtest_main GTest::gmock Threads::Threads)
    kw_test_driver(${name}_test)
    kw_add_test_binary(${name}_test LABELS ${name})
  endif()
endfunction()

# kw_add_counted_test(<target> <source> <library> <label>)
#
# A test binary of one source whose global allocator counts (the counting
# allocator linked in, as in the Python module), so that memory budgets
# measure by the counters; in an area's own test binary they estimate from
# the graph. The source must be in its area's EXCLUDE list.
function(kw_add_counted_test target source library label)
  if(NOT KW_BUILD_TESTS)
    return()
  endif()
  set(src "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  kw_lean_test_registration("${src}")
  add_executable(${target} "${src}")
  target_link_libraries(${target} PRIVATE ${library} knotwarden::counting_allocator GTest::gtest_main Threads::Threads)
  kw_test_driver(${target})
  kw_add_test_binary(${target} LABELS ${label})
endfunction()
