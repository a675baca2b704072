# Runs one SPIN verification of a model of this directory and checks its
# verdict. Called by ctest as
#   cmake -DSPIN=<spin> -DCC=<C compiler> -DSOURCE_DIR=<this directory>
#         -DWORK_DIR=<scratch directory> -DMODEL=<file.pml>
#         "-DDEFINES=<-DX -DY>" -DMODE=<safety|cycles> -DEXPECT=<verdict>
#         -P run_spin.cmake
# MODE safety: exhaustive search for assertion violations and invalid end
#   states (a thread blocked for ever on a mutex or in a wait).
# MODE cycles: exhaustive search for cycles of any kind (no progress labels,
#   so every cycle is a non-progress cycle): none means every run of the
#   model is finite, so together with valid end states every wait, join and
#   destruction eventually returns.
# EXPECT pass: no error, and the search completed (depth limit not hit).
# EXPECT assertion / deadlock: SPIN must find an assertion violation / an
#   invalid end state; the counter-example is replayed and its end printed.

foreach(v SPIN CC SOURCE_DIR WORK_DIR MODEL MODE EXPECT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_spin.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(GLOB models ${SOURCE_DIR}/*.pml)
file(COPY ${models} DESTINATION ${WORK_DIR})

set(shown_defines "${DEFINES}")
separate_arguments(DEFINES UNIX_COMMAND "${DEFINES}")
message(STATUS "spin -a ${shown_defines} ${MODEL} (${MODE}, expecting ${EXPECT})")

execute_process(COMMAND ${SPIN} -a ${DEFINES} ${MODEL}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "spin -a failed:\n${out}")
endif()

# COLLAPSE compresses the stored states (exhaustive, no loss of coverage).
# pan is compiled without optimisation: the compile time of an optimised pan
# is more than most of these searches take.
if(MODE STREQUAL "safety")
  set(pan_flags -DSAFETY -DCOLLAPSE)
  set(run_flags -m1000000)
elseif(MODE STREQUAL "cycles")
  set(pan_flags -DNP -DCOLLAPSE)
  set(run_flags -l -m1000000)
else()
  message(FATAL_ERROR "run_spin.cmake: unknown MODE ${MODE}")
endif()
execute_process(COMMAND ${CC} -O0 -w ${pan_flags} -o pan pan.c
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling pan failed:\n${out}")
endif()

execute_process(COMMAND ./pan ${run_flags}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")

if(out MATCHES "max search depth too small")
  message(FATAL_ERROR "the search was cut at the depth limit: raise -m")
endif()
string(REGEX MATCH "errors: ([0-9]+)" m "${out}")
if(NOT m)
  message(FATAL_ERROR "no verdict in pan's output")
endif()
set(errors ${CMAKE_MATCH_1})

if(EXPECT STREQUAL "pass")
  if(NOT errors EQUAL 0 OR out MATCHES "Search not completed")
    message(FATAL_ERROR "SPIN found an error in ${MODEL} ${shown_defines}; "
      "replay it with: spin -t -p ${shown_defines} ${MODEL} (in ${WORK_DIR})")
  endif()
  return()
endif()

if(EXPECT STREQUAL "assertion")
  set(wanted "assertion violated")
elseif(EXPECT STREQUAL "deadlock")
  set(wanted "invalid end state")
else()
  message(FATAL_ERROR "run_spin.cmake: unknown EXPECT ${EXPECT}")
endif()
if(errors EQUAL 0 OR NOT out MATCHES "pan:1: ${wanted}")
  message(FATAL_ERROR "SPIN did not find the expected ${wanted} in ${MODEL} ${shown_defines}")
endif()

# The counter-example, as the model narrates it (its printf lines), and
# where each process stopped (pid n + 1 is thread Tn of the scenario).
execute_process(COMMAND ${SPIN} -t ${DEFINES} ${MODEL}
  WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE replay ERROR_VARIABLE err)
file(WRITE ${WORK_DIR}/trail.txt "${replay}")
file(STRINGS ${WORK_DIR}/trail.txt lines REGEX "^[ \t]*(T[0-9]|spin:|[0-9]+:[ \t]+proc)")
list(JOIN lines "\n" replay)
string(REGEX REPLACE "[ \t]+" " " replay "${replay}")
string(REGEX REPLACE "(^|\n) " "\\1" replay "${replay}")
string(REGEX MATCH "pan:1: [^\n]*" verdict "${out}")
message("Found as expected: ${verdict}\nThe counter-example:\n${replay}")
