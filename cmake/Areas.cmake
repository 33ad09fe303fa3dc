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
# named in EXCLUDE (tests and benches live elsewhere).
# Usage: vantor_area_library(name [EXCLUDE file...] LIBS dep...)
function(vantor_area_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# One GoogleTest executable per *_test.cpp file of the current folder, each
# linked with LIBS, discovered by ctest when the tests run. The tests carry
# the folder's name as a label (tests/mx: "mx", tests/api/x: "api_x"), and
# the target tests_<label> builds the folder's executables, so one area can
# be built and run alone (ctest -L mx).
function(vantor_area_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" prefix "${rel}")
    set(target "${prefix}_${test_name}")
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vantor_test_fixtures GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      VANTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VANTOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VANTOR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 120 LABELS ${prefix})
    if(NOT TARGET tests_${prefix})
      add_custom_target(tests_${prefix})
    endif()
    add_dependencies(tests_${prefix} ${target})
  endforeach()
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
