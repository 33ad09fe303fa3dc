# Adds every direct subfolder of ${root} (relative to the current folder) that
# has a CMakeLists.txt, in name order, skipping those named after EXCEPT.
# Usage: vantor_add_area_folders(root [EXCEPT name...])
function(vantor_add_area_folders root)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${root} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    if(NOT dir IN_LIST ARG_EXCEPT)
      add_subdirectory(${root}/${dir})
    endif()
  endforeach()
endfunction()

# A static library made of every .cpp file of the current folder but those
# named in EXCLUDE (tests and benches live elsewhere). Its headers are named
# from the folder above (src/api/x.h as "api/x.h"); a folder one level deeper
# gives INCLUDE_ROOT ../.. (src/engines/llama/x.h as "engines/llama/x.h").
# Usage: vantor_area_library(name [INCLUDE_ROOT dir] [EXCLUDE file...] LIBS dep...)
function(vantor_area_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "LIBS;EXCLUDE" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ..)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# One GoogleTest executable for the whole current folder, made of its
# *_test.cpp files and linked with LIBS; ctest discovers its tests when they
# run and runs each in a process of its own. The tests carry the folder's name
# as a label (tests/mx: "mx", tests/api/x: "api_x") and the executable is the
# target tests_<label>, so one area can be built and run alone (ctest -L mx).
# The files are compiled eight to a unit (a unity build: the templates they
# share are compiled once a unit), so each file keeps its helpers and tests in
# a namespace named after the file (namespace chat_request_test { ... }), and
# a header it includes is included at file scope.
# HEAVY names test files (globs) whose tests start a server program or
# llama.cpp or keep many threads busy: ctest counts each of their tests as two
# processors, so a parallel run does not crowd the tests beside them (they
# keep about two busy on a loaded machine; counted as more, they left cores
# idle while they ran).
# TIMEOUT is each test's bound in seconds (120 unless given): it catches a
# hang, so it stays well above the slowest run on a loaded machine.
# Usage: vantor_area_tests(LIBS dep... [HEAVY file-glob...] [TIMEOUT seconds])
function(vantor_area_tests)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;HEAVY" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" label "${rel}")
  set(target tests_${label})
  add_executable(${target} ${tests})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} vantor_test_fixtures GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    VANTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VANTOR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${label})
  vantor_test_properties(${target} ${ARG_HEAVY})
endfunction()

# Sets what every test of the target runs with, and gives the tests of the
# named files of the current folder (globs) two processors each. Servers the
# tests start run llama.cpp on one thread, the python3-torch references one
# OpenMP thread (their spinning workers crawl, and burn the cores of the tests
# beside them, when the machine runs more threads than it has cores), and
# lavapipe four (at its default of one a core, its wake-ups cost the GPU
# tests a twentieth of their processor time). The test list of a target
# exists only once ctest has discovered it, so the properties are set by a
# script that ctest includes after the discovery; the files are matched to
# tests by their suite names.
function(vantor_test_properties target)
  set(suites "")
  foreach(pattern ${ARGN})
    file(GLOB heavy_files ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    if(NOT heavy_files)
      message(FATAL_ERROR "vantor_area_tests: HEAVY ${pattern} names no file in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    foreach(heavy_file ${heavy_files})
      file(STRINGS ${heavy_file} lines REGEX "^TEST(_F|_P)?\\(")
      foreach(line ${lines})
        string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
  endforeach()
  set(heavy "")
  if(suites)
    list(REMOVE_DUPLICATES suites)
    list(JOIN suites "|" alternatives)
    set(heavy "  if(test MATCHES \"(^|/)(${alternatives})\\\\.\")\n"
              "    set_tests_properties(\${test} PROPERTIES PROCESSORS 2)\n"
              "  endif()\n")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${script}
    "foreach(test \${${target}_TESTS})\n"
    "  set_tests_properties(\${test} PROPERTIES ENVIRONMENT \"VANTOR_LLAMA_THREADS=1;OMP_NUM_THREADS=1;LP_NUM_THREADS=4\")\n"
    ${heavy}
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# One benchmark executable per *.cpp file of the current folder.
function(vantor_area_benches)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(bench_source ${benches})
    get_filename_component(bench_name ${bench_source} NAME_WE)
    add_executable(bench_${bench_name} ${bench_source})
    target_link_libraries(bench_${bench_name} PRIVATE ${ARG_LIBS} vantor_test_fixtures)
    target_compile_definitions(bench_${bench_name} PRIVATE VANTOR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  endforeach()
endfunction()
