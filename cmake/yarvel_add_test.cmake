# Adds a GoogleTest program as one ctest test.
#   yarvel_add_test(NAME area_thing SOURCES ... [LIBS ...] [XVFB] [TIMEOUT s] [ENV K=V ...])
# XVFB runs it under xvfb-run with Mesa's software OpenGL (window tests).
function(yarvel_add_test)
  cmake_parse_arguments(ARG "XVFB" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${ARG_NAME} PRIVATE
    YARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    YARVEL_BUNDLE_DIR="${YARVEL_BUNDLE_DIR}"
    YARVEL_TESTDATA_DIR="${YARVEL_TESTDATA_DIR}")
  if(ARG_XVFB)
    set(command xvfb-run -a -s "-screen 0 1280x800x24" $<TARGET_FILE:${ARG_NAME}>)
  else()
    set(command $<TARGET_FILE:${ARG_NAME}>)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${command})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Each test program's temporary files (testing::TempDir(), and through TMPDIR Qt's and the
  # system's) in a folder of its own in the build, so that builds and tests running side by side
  # never share a file name and what a test leaves behind stays in its build.
  set(tmp ${CMAKE_BINARY_DIR}/test-tmp/${ARG_NAME})
  file(MAKE_DIRECTORY ${tmp})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "LIBGL_ALWAYS_SOFTWARE=1;QT_QUICK_BACKEND=rhi;TEST_TMPDIR=${tmp}/;TMPDIR=${tmp};${ARG_ENV}")
endfunction()

# Adds a pytest suite (a folder or file) as one ctest test, with the bundle's packages importable.
#   yarvel_add_pytest(NAME area_py PATH test/python [TIMEOUT s] [ENV K=V ...])
function(yarvel_add_pytest)
  cmake_parse_arguments(ARG "" "NAME;PATH;TIMEOUT" "ENV" ${ARGN})
  add_test(NAME ${ARG_NAME}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PATH})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${YARVEL_APP_PACKAGES};PYTHONDONTWRITEBYTECODE=1;YARVEL_BUNDLE_DIR=${YARVEL_BUNDLE_DIR};YARVEL_TESTDATA_DIR=${YARVEL_TESTDATA_DIR};${ARG_ENV}")
endfunction()
