# Run by ctest (through the files kw_add_test_binary generates): writes the
# add_test lines of a GoogleTest binary, per suite or per test.
cmake_policy(VERSION 3.25)

# Milliseconds from a cost of scripts/ctest-costs.txt (seconds, a decimal).
function(kw_cost_ms out seconds)
  if(seconds MATCHES "^([0-9]+)\\.?([0-9]*)")
    set(whole ${CMAKE_MATCH_1})
    string(SUBSTRING "${CMAKE_MATCH_2}000" 0 3 part)
    string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
    math(EXPR ms "${whole} * 1000 + ${part}")
  else()
    set(ms 1000000)
  endif()
  set(${out} ${ms} PARENT_SCOPE)
endfunction()

# In mode `groups`, a suite that scripts/ctest-costs.txt records as taking
# less than a second shares an entry with other such suites of its binary,
# up to about three seconds of recorded cost each; a suite it does not
# record (a new one), a longer one and every entry of a parametrized suite
# keep entries of their own, named as in mode `suites`.
#
# ctest starts the entries costliest first by what each took before (its
# own record, on a fresh build the seed scripts/seed-ctest-costs copies),
# and an entry it has no time for counts as free, so it starts last. That
# is wrong twice over here: a group's name is its number among the groups
# of its binary, which moves whenever a suite comes, goes or changes its
# cost, so the time recorded under it is some other group's; and a suite
# too new for the seed may be long, and started last on two cores it ran
# alone at the end with the other core idle. So in mode `groups` a group's
# entry costs the sum of its suites' recorded costs, and an entry the seed
# does not know costs as much as its longest entry: a short one started
# early costs nothing, a long one started last costs its whole length.
set(kw_short_suite_ms 1000)
set(kw_short_group_ms 3000)

# "<seconds>.<milliseconds>" for a test's COST property.
function(kw_cost_seconds out ms)
  math(EXPR whole "${ms} / 1000")
  math(EXPR part "${ms} % 1000 + 1000")
  string(SUBSTRING "${part}" 1 3 part)
  set(${out} "${whole}.${part}" PARENT_SCOPE)
endfunction()

# Appends one entry to the list in `var`; a cost of 0 leaves it to ctest's
# own record (binary, workdir, labels from the caller).
macro(kw_append_entry var name filter cost_ms)
  string(APPEND ${var}
    "add_test([==[${name}]==] [==[${binary}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==] LABELS [==[${labels}]==])\n")
  if(${cost_ms} GREATER 0)
    kw_cost_seconds(kw_entry_cost ${cost_ms})
    string(APPEND ${var} "set_tests_properties([==[${name}]==] PROPERTIES COST ${kw_entry_cost})\n")
  endif()
endmacro()

function(kw_write_test_list binary workdir labels mode out costs)
  set(unknown_ms 0)
  if(mode STREQUAL "groups" AND EXISTS "${costs}")
    file(STRINGS "${costs}" cost_lines)
    foreach(cost_line IN LISTS cost_lines)
      if(cost_line STREQUAL "---")
        break()
      endif()
      if(cost_line MATCHES "^([^ ]+) [0-9]+ ([0-9.]+)$")
        kw_cost_ms(ms "${CMAKE_MATCH_2}")
        set("kw_cost_${CMAKE_MATCH_1}" ${ms})
        if(ms GREATER unknown_ms)
          set(unknown_ms ${ms})
        endif()
      endif()
    endforeach()
  endif()
  get_filename_component(binary_name "${binary}" NAME)
  set(group "")
  set(group_ms 0)
  set(group_count 0)
  execute_process(COMMAND "${binary}" --gtest_list_tests
                  WORKING_DIRECTORY "${workdir}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${binary} --gtest_list_tests failed (${result}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  set(suite "")
  set(suite_has_tests FALSE)
  foreach(line IN LISTS lines)
    # A suite line is flush left and ends in a dot; its tests follow,
    # indented, each perhaps with a comment naming its parameter.
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^ ")
      string(REGEX REPLACE "\\.$" "" suite "${line}")
      set(suite_has_tests FALSE)
      set(one_per_test FALSE)
      if(mode STREQUAL "each" OR suite MATCHES "/")
        set(one_per_test TRUE)
      endif()
      continue()
    endif()
    string(STRIP "${line}" test)
    if(suite MATCHES "(^|/)DISABLED_" OR test MATCHES "^DISABLED_")
      continue()
    endif()
    set(cost_ms 0)
    if(one_per_test)
      set(name "${suite}.${test}")
      set(filter "${suite}.${test}")
      if(NOT DEFINED "kw_cost_${name}")
        set(cost_ms ${unknown_ms})
      endif()
    elseif(suite_has_tests)
      continue()
    else()
      set(suite_has_tests TRUE)
      set(short FALSE)
      if(mode STREQUAL "groups" AND DEFINED "kw_cost_${suite}")
        if(${kw_cost_${suite}} LESS kw_short_suite_ms)
          set(short TRUE)
        endif()
      endif()
      if(short)
        if(group STREQUAL "")
          set(group "${suite}.*")
        else()
          string(APPEND group ":${suite}.*")
        endif()
        math(EXPR group_ms "${group_ms} + ${kw_cost_${suite}}")
        if(group_ms LESS kw_short_group_ms)
          continue()
        endif()
        math(EXPR group_count "${group_count} + 1")
        set(name "${binary_name}.short.${group_count}")
        set(filter "${group}")
        set(cost_ms ${group_ms})
        set(group "")
        set(group_ms 0)
      else()
        set(name "${suite}")
        set(filter "${suite}.*")
        if(NOT DEFINED "kw_cost_${suite}")
          set(cost_ms ${unknown_ms})
        endif()
      endif()
    endif()
    kw_append_entry(content "${name}" "${filter}" ${cost_ms})
  endforeach()
  if(NOT group STREQUAL "")
    math(EXPR group_count "${group_count} + 1")
    kw_append_entry(content "${binary_name}.short.${group_count}" "${group}" ${group_ms})
  endif()
  file(WRITE "${out}" "${content}")
endfunction()
