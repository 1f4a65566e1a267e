# Builds one libFuzzer target with clang++ and fuzzes it for a bounded time.
# Called by CTest (see CMakeLists.txt) with:
#   CLANGXX, LAUNCHER (optional ccache), SOURCE_ROOT, NAME, SOURCES, LIBS,
#   WORK_DIR, SECONDS
# Seeds come from tests/fuzz/corpus/<NAME>, the dictionary from
# tests/fuzz/<NAME>.dict when present. New inputs gather in WORK_DIR/corpus;
# a failing input is written to WORK_DIR as crash-* (or leak-*, timeout-*).

file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
set(program ${WORK_DIR}/${NAME}-fuzzer)

set(sources "")
foreach(s ${SOURCES})
  list(APPEND sources ${SOURCE_ROOT}/${s})
endforeach()

set(compiler ${CLANGXX})
if(LAUNCHER)
  set(compiler ${LAUNCHER} ${CLANGXX})
endif()
execute_process(
  COMMAND ${compiler} -std=c++20 -O1 -g
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${SOURCE_ROOT}/kit ${sources} ${LIBS} -o ${program}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the ${NAME} fuzzer failed")
endif()

set(corpora ${WORK_DIR}/corpus)
if(IS_DIRECTORY ${SOURCE_ROOT}/tests/fuzz/corpus/${NAME})
  list(APPEND corpora ${SOURCE_ROOT}/tests/fuzz/corpus/${NAME})
endif()
set(options -max_total_time=${SECONDS} -timeout=30 -max_len=8192 -print_final_stats=1
            -artifact_prefix=${WORK_DIR}/)
if(EXISTS ${SOURCE_ROOT}/tests/fuzz/${NAME}.dict)
  list(APPEND options -dict=${SOURCE_ROOT}/tests/fuzz/${NAME}.dict)
endif()

execute_process(COMMAND ${program} ${options} ${corpora} RESULT_VARIABLE fuzzed)
if(NOT fuzzed EQUAL 0)
  message(FATAL_ERROR "the ${NAME} fuzzer found a failing input (see ${WORK_DIR})")
endif()
