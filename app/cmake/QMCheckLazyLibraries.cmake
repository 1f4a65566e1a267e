# Run after a program of the application is linked (cmake -P): checks that the
# functions the programs define in place of OpenSSL's, libzip's and libcurl's
# (app/LazyLibraries) are in step with the kit and with the installed
# libraries:
# - the program needs none of those libraries at start: every function of
#   theirs that it calls is one of the definitions (else the linker kept the
#   library, and the check names the functions missing from the lists);
# - every definition names a function the installed libraries export (else a
#   first call would end the program).
#
# Variables: PROGRAM, NM, READELF, LIBRARIES (the installed libraries, |-list),
# OBJECTS (the lazy definitions' object files, |-list).
cmake_minimum_required(VERSION 3.20)

foreach(variable PROGRAM NM READELF LIBRARIES OBJECTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "QMCheckLazyLibraries: ${variable} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")

function(qm_symbols out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "QMCheckLazyLibraries: ${ARGN} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME[@VERSION]" or "TYPE NAME" for undefined ones.
    if(line MATCHES "^ *([0-9a-fA-F]+ +)?[A-Za-z] +([A-Za-z_][A-Za-z0-9_]*)(@.*)?$")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# What the installed libraries export.
set(exported "")
foreach(library IN LISTS LIBRARIES)
  qm_symbols(names ${NM} -D --defined-only ${library})
  list(APPEND exported ${names})
endforeach()

# The definitions standing for them.
set(defined "")
foreach(object IN LISTS OBJECTS)
  qm_symbols(names ${NM} -g --defined-only ${object})
  list(APPEND defined ${names})
endforeach()
list(FILTER defined EXCLUDE REGEX "^(qm_|_Z)")

set(unknown "")
foreach(name IN LISTS defined)
  if(NOT name IN_LIST exported)
    list(APPEND unknown ${name})
  endif()
endforeach()
if(unknown)
  string(REPLACE ";" ", " unknown "${unknown}")
  message(FATAL_ERROR "app/LazyLibraries defines functions the installed libraries do not export: ${unknown}")
endif()

execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "QMCheckLazyLibraries: ${READELF} -d ${PROGRAM} failed")
endif()
set(loaded "")
foreach(library IN LISTS LIBRARIES)
  get_filename_component(soname ${library} NAME)
  if(dynamic MATCHES "\\[${soname}\\]")
    list(APPEND loaded ${soname})
  endif()
endforeach()
if(loaded)
  qm_symbols(wanted ${NM} -D --undefined-only ${PROGRAM})
  set(missing "")
  foreach(name IN LISTS wanted)
    if(name IN_LIST exported)
      list(APPEND missing ${name})
    endif()
  endforeach()
  string(REPLACE ";" ", " loaded "${loaded}")
  string(REPLACE ";" ", " missing "${missing}")
  message(FATAL_ERROR "${PROGRAM} loads ${loaded} at start: the kit calls functions app/LazyLibraries does not "
                      "define: ${missing}")
endif()
