# The host build of the module's own sources with the fake processor and PEI
# services, compiled by clang -m${ZELK_HOST_BITS} with AddressSanitizer and
# UBSan; included by host/, built once for each width:
#   zelk_fuzz      the libFuzzer target
#   zelk_hostrun   the same build outside libFuzzer, for the replay tool
if(NOT ZELK_ROOT OR NOT ZELK_HOST_MODULE_SOURCES)
  message(FATAL_ERROR "ZELK_ROOT and ZELK_HOST_MODULE_SOURCES must be given")
endif()

set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
set(COMMON_FLAGS -m${ZELK_HOST_BITS} -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-parameter)

set(HARNESS_SOURCES
  ${ZELK_ROOT}/fuzz/Case.cpp
  ${ZELK_ROOT}/fuzz/Result.cpp
  ${ZELK_ROOT}/fuzz/FakePei.cpp
  ${ZELK_ROOT}/fuzz/FakeCpu.cpp
  ${ZELK_ROOT}/fuzz/HostRun.cpp
  # What the case decoder uses of the host format library.
  ${ZELK_ROOT}/host/format/Builders.cpp
  ${ZELK_ROOT}/host/format/EntryCatalogue.cpp
  ${ZELK_ROOT}/host/format/Hex.cpp)

# One object set per instrumentation: coverage-guided for the fuzzer, plain
# sanitizers for the runner.
function(zelk_host_objects NAME)
  add_library(${NAME} OBJECT ${ZELK_HOST_MODULE_SOURCES} ${HARNESS_SOURCES})
  target_include_directories(${NAME} PUBLIC ${ZELK_ROOT} ${ZELK_ROOT}/pei/include)
  target_compile_options(${NAME} PUBLIC ${COMMON_FLAGS} ${ARGN})
  target_link_options(${NAME} PUBLIC -m${ZELK_HOST_BITS} ${ARGN})
endfunction()

zelk_host_objects(zelk_host_fuzz_objects ${SANITIZERS} -fsanitize=fuzzer-no-link)
add_executable(zelk_fuzz ${ZELK_ROOT}/fuzz/FuzzTarget.cpp)
target_link_libraries(zelk_fuzz PRIVATE zelk_host_fuzz_objects)
target_link_options(zelk_fuzz PRIVATE -fsanitize=fuzzer)

zelk_host_objects(zelk_host_run_objects ${SANITIZERS})
add_executable(zelk_hostrun ${ZELK_ROOT}/fuzz/HostRunMain.cpp)
target_link_libraries(zelk_hostrun PRIVATE zelk_host_run_objects)

# Line coverage of the module by a corpus (fuzz/campaign.sh --coverage):
# profile instrumentation only, libFuzzer's driver to run the inputs once.
option(ZELK_FUZZ_COVERAGE "also build zelk_fuzz_cov" OFF)
if(ZELK_FUZZ_COVERAGE)
  zelk_host_objects(zelk_host_cov_objects -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link)
  add_executable(zelk_fuzz_cov ${ZELK_ROOT}/fuzz/FuzzTarget.cpp)
  target_link_libraries(zelk_fuzz_cov PRIVATE zelk_host_cov_objects)
  target_link_options(zelk_fuzz_cov PRIVATE -fsanitize=fuzzer)
endif()
