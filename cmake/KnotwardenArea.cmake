# kw_batch_sources(<out-var> <tag> [EVEN] <sources>...)
#
# With KW_UNITY, replaces a list of sources by batch files of KW_UNITY_BATCH
# sources each: the inline functions and templates that every file of an area
# instantiates are then compiled once per batch instead of once per file,
# which is most of a clean build's time. Batches include their sources by the
# path under src/, never an absolute one, so that ccache's relative keys let a
# fresh clone in another folder hit what any other checkout compiled. A batch
# file is rewritten only when its list changes. EVEN keeps the number of
# batches but spreads the sources evenly over them, so that no batch is left
# far longer than the others (17 sources make batches of 9 and 8, not 16 and
# 1) when one batch would be the longest compile of the build.
function(kw_batch_sources out tag)
  cmake_parse_arguments(KW_BATCH "EVEN" "" "" ${ARGN})
  set(sources ${KW_BATCH_UNPARSED_ARGUMENTS})
  if(NOT KW_UNITY)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(batch_size ${KW_UNITY_BATCH})
  list(LENGTH sources source_count)
  if(KW_BATCH_EVEN AND source_count GREATER 0)
    math(EXPR batch_count "(${source_count} + ${KW_UNITY_BATCH} - 1) / ${KW_UNITY_BATCH}")
    math(EXPR batch_size "(${source_count} + ${batch_count} - 1) / ${batch_count}")
  endif()
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${src}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      set(batch "${CMAKE_CURRENT_BINARY_DIR}/batches/${tag}_${index}.cpp")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
      list(APPEND batches "${batch}")
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(batch "${CMAKE_CURRENT_BINARY_DIR}/batches/${tag}_${index}.cpp")
    file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
    list(APPEND batches "${batch}")
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# kw_add_area(<name> [EVEN_BATCHES] [DEPS <targets>...] [EXCLUDE <paths>...])
#
# Declares the library of one area: every .cpp under the calling folder (sub-
# folders included) except the *_test.cpp files, which form the area's single
# GoogleTest binary <name>_test. New files are picked up at the next build.
# EXCLUDE lists sources (relative to the calling folder) that neither the
# library nor the test binary takes, for targets of their own; they must be
# left out here, before batching, since a batch cannot drop one of its files.
# EVEN_BATCHES batches the library's and the test's sources evenly (see
# kw_batch_sources).
function(kw_add_area name)
  cmake_parse_arguments(KW "EVEN_BATCHES" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(batch_mode "")
  if(KW_EVEN_BATCHES)
    set(batch_mode EVEN)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(excluded IN LISTS KW_EXCLUDE)
    list(REMOVE_ITEM all_sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target kw_${name})
  if(lib_sources)
    kw_batch_sources(lib_sources ${name} ${batch_mode} ${lib_sources})
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${KW_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${KW_DEPS})
  endif()
  add_library(knotwarden::${name} ALIAS ${target})

  if(KW_BUILD_TESTS AND test_sources)
    kw_batch_sources(test_sources ${name}_test ${batch_mode} ${test_sources})
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${target} ${KW_TEST_DEPS}
                          GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_options(${name}_test PRIVATE ${KW_TEST_COMPILE_OPTIONS})
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
