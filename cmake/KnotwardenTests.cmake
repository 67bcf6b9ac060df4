# ctest entries for a GoogleTest binary: one per test suite, run as
# `<binary> --gtest_filter=<Suite>.*`, since each start of a sanitized test
# binary costs more than most of its tests (the sanitizers map their shadow
# memory, the loader binds the binary, every static registry is built). A
# parametrized suite (one instantiated with a prefix, `Files/...`,
# `Shards/...`) keeps one entry per test: those are sweeps split on purpose
# so that ctest spreads them over its cores.
#
# The entries are listed at test time from `--gtest_list_tests` (like
# gtest_discover_tests in its PRE_TEST mode), again whenever the binary is
# newer than the list. With KW_CTEST_EACH_TEST=1 in the environment every
# test gets an entry of its own, named `<Suite>.<Test>`:
#   KW_CTEST_EACH_TEST=1 ctest --test-dir build/test -R '^Suite\.Test$'
# With KW_CTEST_GROUPS=1 (scripts/run-tests, so `make test`) the suites
# that scripts/ctest-costs.txt records as short share entries, named
# `<binary>.short.<n>`, a few seconds of tests each: most suites take less
# than a start of their binary (about 0.1 s of CPU with the leak check at
# its exit), and some 400 of the 525 entries took under half a second.
#
#   kw_add_test_binary(<target> LABELS <label>...)
function(kw_add_test_binary target)
  cmake_parse_arguments(arg "" "" "LABELS" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(include_file "${dir}/${target}_ctest_include.cmake")
  set(lister "${PROJECT_SOURCE_DIR}/cmake/KnotwardenListTests.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(kw_binary [==[$<TARGET_FILE:${target}>]==])
set(kw_costs [==[${PROJECT_SOURCE_DIR}/scripts/ctest-costs.txt]==])
if(\"\$ENV{KW_CTEST_EACH_TEST}\" STREQUAL \"1\")
  set(kw_mode each)
elseif(\"\$ENV{KW_CTEST_GROUPS}\" STREQUAL \"1\")
  set(kw_mode groups)
else()
  set(kw_mode suites)
endif()
set(kw_list \"${dir}/${target}_ctest_\${kw_mode}.cmake\")
if(NOT EXISTS \"\${kw_binary}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
else()
  if(NOT EXISTS \"\${kw_list}\" OR NOT \"\${kw_list}\" IS_NEWER_THAN \"\${kw_binary}\"
     OR NOT \"\${kw_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${kw_list}\" IS_NEWER_THAN [==[${lister}]==]
     OR NOT \"\${kw_list}\" IS_NEWER_THAN \"\${kw_costs}\")
    include([==[${lister}]==])
    kw_write_test_list(\"\${kw_binary}\" [==[${dir}]==] [==[${arg_LABELS}]==] \"\${kw_mode}\" \"\${kw_list}\" \"\${kw_costs}\")
  endif()
  include(\"\${kw_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kw_lean_test_registration(<sources>...)
#
# Compiles GoogleTest sources with the leaner TEST and TEST_F registration of
# knotwarden/base/testing/gtest_registration.hpp (forced in with -include, so
# that a test file needs nothing of its own): under the sanitizers the test
# batches took a tenth less CPU (docs/contributing.md, "Build times"). The
# header is found through the include path under src/, as a relative path,
# so ccache's keys stay the same in another checkout.
function(kw_lean_test_registration)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
               -include knotwarden/base/testing/gtest_registration.hpp)
endfunction()

# kw_test_driver(<target>)
#
# A test binary's own code (its tests, fixtures, helpers and fuzz targets)
# is compiled with KW_TEST_COMPILE_OPTIONS beside the code of the libraries
# it tests (the test preset: -O0, the libraries at -Og), and under the
# sanitizers with its undefined-behaviour checks as traps, without the null
# and alignment checks, and its memory checks as calls
# (KW_TEST_SANITIZE_OPTIONS, see KW_TEST_UBSAN_TRAP, KW_TEST_UBSAN_SKIP and
# KW_TEST_ASAN_CALLS in CMakeLists.txt).
# Inline functions and templates that both the binary and a library compile are then in the
# link twice, and the linker keeps the copy it reads first; so the libraries
# of ours that the binary links (and those they depend on) are read whole,
# before the binary's own objects, and the code under test runs as the
# library compiled it: only the tests' own code runs unoptimised. Left to
# the usual order the binary's copies won, and traversal_test ran 3.7 times
# as long at -O0 (docs/contributing.md, "Build times").
#
# At -O0 GCC inlines nothing, and so leaves off its folding of std::move,
# std::forward, std::addressof and std::as_const into the casts they are
# (-ffold-simple-inlines, on wherever it inlines): each of those in the
# tests' own code was then a call, and each of its instantiations (226 of
# std::move in the graph tests' object alone) a function with the
# sanitizers' prologue: 2-3% of those objects' code and about 3% of their
# CPU (bench/build-times-2027-01.md). Folded, they are the same casts, and
# the same checks stand around them.
function(kw_test_driver target)
  set(fold "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND "-O0" IN_LIST KW_TEST_COMPILE_OPTIONS)
    set(fold -ffold-simple-inlines)
  endif()
  target_compile_options(${target} PRIVATE ${KW_TEST_COMPILE_OPTIONS} ${fold} ${KW_TEST_SANITIZE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY KW_TEST_DRIVERS ${target})
endfunction()

# Run once every area is declared (the areas are declared in the order of
# their compile times, not of their dependencies, so a library a test
# depends on may come later).
function(kw_read_libraries_first)
  get_property(drivers GLOBAL PROPERTY KW_TEST_DRIVERS)
  foreach(target IN LISTS drivers)
    get_target_property(todo ${target} LINK_LIBRARIES)
    set(libraries "")
    while(todo)
      list(POP_FRONT todo lib)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(NOT TARGET "${lib}")
        continue()
      endif()
      get_target_property(aliased ${lib} ALIASED_TARGET)
      if(aliased)
        set(lib ${aliased})
      endif()
      if(NOT lib MATCHES "^kw_" OR lib IN_LIST libraries)
        continue()
      endif()
      list(APPEND libraries ${lib})
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endwhile()
    foreach(lib IN LISTS libraries)
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        target_link_options(${target} PRIVATE "-Wl,--whole-archive,$<TARGET_FILE:${lib}>,--no-whole-archive")
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL kw_read_libraries_first)
