# pelmora_add_test(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...] [GUI])
# One test executable on GoogleTest, run by ctest as one test.  GUI tests run
# on Qt's offscreen platform.  Every test gets a temporary home of its own,
# so nothing it writes reaches the user's registry or data.
function(pelmora_add_test)
  if(NOT PELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(env "XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.home/share"
          "XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.home/run"
          "HOME=${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.home" ${T_ENV})
  if(T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.home/run)
endfunction()
