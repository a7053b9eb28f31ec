# libFuzzer harnesses.
#
# A harness is a source file that defines
#     extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# (and optionally LLVMFuzzerInitialize), beside its module in a fuzz/ folder
# with its seed corpus in fuzz/corpus/<harness>/.  tests/fuzz/fuzz_check.h
# gives FUZZ_CHECK for the checks beyond "no crash".
#
# pelmora_add_fuzzer(NAME name SOURCES ... [LIBS ...] CORPUS dir [DICT file]
#                    [SECONDS s] [OPTIONS -flag=value ...])
#
#   Fuzz build (-DPELMORA_FUZZ=ON, clang): the executable NAME, linked with
#   -fsanitize=fuzzer, and the ctest test NAME, which fuzzes for SECONDS
#   (default 5) starting from the seed corpus.  New inputs go to
#   NAME.corpus/ in the build tree, never into the repository; a crash
#   leaves NAME.artifacts/crash-* in the build tree and fails the test.
#   Every harness is part of the target pelmora_fuzzers.
#
#   Normal build with tests: the executable NAME_replay (the harness and
#   tests/fuzz/replay_main.cpp) and the ctest test NAME_replay, which runs
#   every input of the seed corpus once.  So the regression inputs run with
#   g++ too, and under its sanitizers in build-asan.
#
# The fuzz build compiles everything with -fsanitize=fuzzer-no-link,address,
# undefined, so the libraries under test report coverage; it builds neither
# Qt nor the tests (see the top-level CMakeLists.txt).

set(PELMORA_FUZZ_REPLAY_MAIN ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)

if(PELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELMORA_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-14; "
                        "this build uses ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(PELMORA_FUZZ_SANITIZERS "address,undefined" CACHE STRING
      "Sanitizers of the fuzz build, besides libFuzzer's coverage")
  add_compile_options(-fsanitize=fuzzer-no-link,${PELMORA_FUZZ_SANITIZERS}
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${PELMORA_FUZZ_SANITIZERS})
  # Only this target is meant to be built in the fuzz build.
  add_custom_target(pelmora_fuzzers)
  enable_testing()
endif()

function(pelmora_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT;SECONDS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "pelmora_add_fuzzer: NAME, SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "pelmora_add_fuzzer(${F_NAME}): no seed corpus at ${corpus}")
  endif()
  set(dict_option)
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(dict_option -dict=${dict})
  endif()

  if(PELMORA_FUZZ)
    if(NOT F_SECONDS)
      set(F_SECONDS 5)
    endif()
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(pelmora_fuzzers ${F_NAME})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
    set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.artifacts)
    file(MAKE_DIRECTORY ${work} ${artifacts})
    add_test(NAME ${F_NAME}
      COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix=${artifacts}/ ${dict_option} ${F_OPTIONS}
              ${work} ${corpus})
    # A small quarantine of freed memory: the harnesses run side by side
    # under ctest -j, each at about 90 MB instead of about 500.
    set_tests_properties(${F_NAME} PROPERTIES
      TIMEOUT 120 LABELS fuzz
      ENVIRONMENT "HOME=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home;XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/share;XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/run;ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16;UBSAN_OPTIONS=print_stacktrace=1")
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/run)
  elseif(PELMORA_TESTS)
    add_executable(${F_NAME}_replay ${F_SOURCES} ${PELMORA_FUZZ_REPLAY_MAIN})
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
    target_include_directories(${F_NAME}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${corpus})
    set_tests_properties(${F_NAME}_replay PROPERTIES
      TIMEOUT 300 LABELS fuzz
      ENVIRONMENT "HOME=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home;XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/share;XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/run")
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.home/run)
  endif()
endfunction()
