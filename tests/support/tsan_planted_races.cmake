# Runs each race of tsan_planted_races in a process of its own under
# tests/tsan.supp and fails unless ThreadSanitizer reports every one of them,
# in a report that names the planted function; the run without a race must
# draw no report at all. The same races under tsan_broad_entries.supp, the
# suppressions before they were narrowed to Qt's and libstdc++'s own code,
# must lose at least one: otherwise these races could not tell the two apart.
#
# cmake -DPROGRAM=<tsan_planted_races> -DSUPPRESSIONS=<tests/tsan.supp>
#       -DBROAD_SUPPRESSIONS=<tsan_broad_entries.supp> -P tsan_planted_races.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PROGRAM SUPPRESSIONS BROAD_SUPPRESSIONS)
  if(NOT EXISTS "${${variable}}")
    message(FATAL_ERROR "${variable} is not a file: '${${variable}}'")
  endif()
endforeach()

# Each race and the planted function its report must name.
set(races scanner_field scanner_outlived queued_lambda string_two_threads list_two_threads)
set(planted_scanner_field "planted_scanner_(write_on_gui|read_on_worker)")
set(planted_scanner_outlived "planted_scanner_count_on_worker")
set(planted_queued_lambda "planted_queued_write_(in_lambda|on_main)")
set(planted_string_two_threads "planted_string_write_on_worker")
set(planted_list_two_threads "planted_list_write_on_worker")

# Runs one case under `suppressions`; sets `output` and `exit_code` in the
# caller. The longest history keeps the older side of a report restorable, so
# that the suppressions are matched against both sides and not just one.
function(run_case case suppressions)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env
      "TSAN_OPTIONS=suppressions=${suppressions} die_after_fork=0 halt_on_error=0 history_size=7"
      QT_QPA_PLATFORM=offscreen "${PROGRAM}" ${case}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 120)
  set(output "${out}" PARENT_SCOPE)
  set(exit_code "${rc}" PARENT_SCOPE)
endfunction()

# Sets `found` in the caller to whether `output` holds a data race report
# with a frame in a function matching `function_regex`.
function(find_report output function_regex)
  set(rest "${output}")
  set(hit FALSE)
  while(1)
    string(FIND "${rest}" "WARNING: ThreadSanitizer: data race" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "SUMMARY: ThreadSanitizer" end)
    if(end EQUAL -1)
      set(report "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${end} report)
      math(EXPR after "${end} + 1")
      string(SUBSTRING "${rest}" ${after} -1 rest)
    endif()
    if(report MATCHES "#[0-9]+ ${function_regex} ")
      set(hit TRUE)
      break()
    endif()
  endwhile()
  set(found ${hit} PARENT_SCOPE)
endfunction()

set(failures "")

foreach(case IN LISTS races)
  run_case(${case} "${SUPPRESSIONS}")
  find_report("${output}" "${planted_${case}}")
  if(found AND NOT exit_code EQUAL 0)
    message(STATUS "${case}: reported")
  else()
    message("${output}")
    list(APPEND failures "${case}: the planted race went unreported (exit ${exit_code})")
  endif()
endforeach()

run_case(handed_over "${SUPPRESSIONS}")
if(output MATCHES "ThreadSanitizer: " OR NOT exit_code EQUAL 0 OR NOT output MATCHES "handed over")
  message("${output}")
  list(APPEND failures "handed_over: Qt's and libstdc++'s own hand-overs drew a report or did not finish (exit ${exit_code})")
else()
  message(STATUS "handed_over: no report")
endif()

set(hidden "")
foreach(case IN LISTS races)
  run_case(${case} "${BROAD_SUPPRESSIONS}")
  find_report("${output}" "${planted_${case}}")
  if(NOT found)
    list(APPEND hidden ${case})
  endif()
endforeach()
if(hidden)
  message(STATUS "hidden by the broad suppressions: ${hidden}")
else()
  list(APPEND failures "the broad suppressions hid none of the planted races, so they cannot show the difference")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
