# Shared compile settings and helpers for all targets.

add_compile_options(-Wall -Wextra)
# Everything is compiled for AVX2, FMA and F16C (the baseline); the kernels pick wider paths at run
# time where the processor has them.
add_compile_options(-mavx2 -mfma -mf16c)

# Every executable target made from here on, however it is made (add_executable, tavik_test,
# qt_add_executable...), links the processor check: below the baseline it prints one line and
# exits 1 before any code built for AVX runs, instead of dying of an illegal instruction.
add_subdirectory(${CMAKE_SOURCE_DIR}/cpu_baseline ${CMAKE_BINARY_DIR}/cpu_baseline)
link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:cpu_baseline>)

if(TAVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

# Tests, benchmarks, tools and fuzzers that read the checkout's data link this: it names the folder
# holding the merges file (a folder a Tokeniser reads directly).
add_library(clip_data INTERFACE)
target_compile_definitions(clip_data INTERFACE TAVIK_CLIP_DATA_DIR="${TAVIK_CLIP_DATA_DIR}")

# The main of every test binary (its own folders per process).
add_library(test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(test_main PUBLIC GTest::gtest)

# Test executables are named <tests sub-folder>[_<part>]_tests, so that a name says where the
# sources are.
function(tavik_check_test_name name)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name MATCHES "^${folder}(_[a-z0-9_]+)?_tests$")
    message(FATAL_ERROR "test target ${name} in tests/${folder}: name it ${folder}[_<part>]_tests")
  endif()
endfunction()

# tavik_test(NAME SOURCES sources... LIBS libs... [FIXTURES fixtures] [LABELS labels] [ENV vars]
#            [PREFIX prefix])
# A GoogleTest executable whose cases become separate ctest tests (named PREFIX + Suite.Case).
function(tavik_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;FIXTURES;LABELS;ENV" ${ARGN})
  tavik_check_test_name(${name})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} clip_data GTest::gtest GTest::gmock test_main)
  target_compile_definitions(${name} PRIVATE TAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props "")
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES ${props})
endfunction()

# tavik_benchmark(NAME sources... LIBS libs...)
function(tavik_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} clip_data benchmark::benchmark)
endfunction()

# Adds every sub-folder of the calling folder, in name order: each sub-folder of tests/, bench/,
# tools/ and fuzz/ is one group of targets, so one without a CMakeLists.txt is a broken tree.
function(tavik_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
