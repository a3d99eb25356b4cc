# Shared build rules of every pyorlix component.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

find_program(ORLIX_CCACHE ccache)
if(ORLIX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORLIX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORLIX_CCACHE})
endif()

# Numerics: results are fixed to the bit, so the compiler may neither fuse a multiply and an add on its own
# nor reorder floating-point arithmetic. Vector instructions beyond the x86-64 baseline are only enabled per
# file (see below) and chosen at run time.
# GCC 12 does not hold to -ffp-contract=off in its vectorisers: in a file compiled with FMA, from -O2 on, a loop
# of scalar complex products (a c - b d, a d + b c) becomes fused multiply-add-subtract instructions, and the
# bits would follow the optimisation level. Files compiled with FMA write such products in explicit vector
# operations.
# Cosines and sines of angles the compiler can see (the tables of the FFT codelets) come from the C library at
# run time like every other angle, not from the compiler's own correctly rounded evaluation: the two differ in
# the last bit for a few angles, and which one a build got would depend on how far its optimiser unrolled.
set(ORLIX_CXX_FLAGS -ffp-contract=off -fno-fast-math -fno-math-errno -fno-builtin-sin -fno-builtin-cos
    -fno-builtin-sincos -Wall -Wextra -Wno-unused-parameter)
set(ORLIX_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(ORLIX_AVX512_FLAGS -mavx512f -mavx512dq -mavx512vl -mavx2 -mfma -mf16c)

set(ORLIX_SANITIZE "" CACHE STRING "Build with a sanitizer: address, thread or undefined")
if(ORLIX_SANITIZE)
  list(APPEND ORLIX_CXX_FLAGS -fsanitize=${ORLIX_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORLIX_SANITIZE})
endif()

# Files named *_avx2.cpp / *_avx512.cpp hold the code of one instruction set; they get its flags and nothing
# else does.
function(orlix_isa_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ORLIX_AVX512_FLAGS}")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${ORLIX_AVX2_FLAGS}")
    endif()
  endforeach()
endfunction()

# orlix_component(<library> DEPS <libraries...>)
# One static library made of every .cpp below the calling directory.
function(orlix_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    orlix_isa_flags(${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${ORLIX_CXX_FLAGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orlix_cpp_tests(<name> DEPS <libraries...> [TIMEOUT <seconds>])
# One GoogleTest executable test_<name> made of every .cpp in the calling directory, registered with CTest.
# Each test case may run for TIMEOUT seconds (300 by default); suites whose tests wait on latches and threads
# give a short one, so that a lost wake-up fails its test quickly instead of holding the run.
function(orlix_cpp_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT srcs)
  if(NOT srcs)
    return()
  endif()
  # One entry point for all (tests/cpp/support/test_main.cpp): ORLIX_TEST_ISA forces an instruction set for
  # the whole run.
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/cpp/support/test_main.cpp)
  orlix_isa_flags(${srcs})
  # Test code is compiled at -O1 in optimised builds: it checks the libraries, which keep -O3, and its large
  # tables of cases compile in about half the time of -O3 while the tests run as fast. Results may not depend
  # on the level (see above), so a test built at another level than the code it checks only checks that more.
  target_compile_options(test_${name} PRIVATE ${ORLIX_CXX_FLAGS} $<$<CONFIG:Release>:-O1>)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}
                                                   ${PROJECT_SOURCE_DIR}/tests/cpp/support)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} orlix_platform GTest::gtest)
  # Tests see whether they run instrumented (tests/cpp/support/sanitized_build.hpp).
  if(ORLIX_SANITIZE)
    target_compile_definitions(test_${name} PRIVATE ORLIX_SANITIZED_BUILD=1)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
