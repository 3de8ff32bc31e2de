# A second clean build of the module images, from a copy of the sources in
# another folder into a build folder beside it, compared byte for byte with
# this build (cmake -P):
#   -DSOURCE_DIR=<source tree> -DFIRST=<this build> -DSECOND=<a folder it may empty>
#   -DZELK=<this build's zelk> -DGENERATOR=<cmake generator> -DBUILD_TYPE=<build type>
# The second build compiles only the image targets; its TE images and
# package are made by its own rules with this build's tool, and the firmware
# files of both builds by that tool here. Every file must be the same; the
# first difference fails the test.
cmake_minimum_required(VERSION 3.20)

# The sources as git lists them (tracked, and new files not ignored), copied
# to SECOND/source; the second build lies in SECOND/build.
set(copy ${SECOND}/source)
file(REMOVE_RECURSE ${SECOND})
execute_process(COMMAND git -C ${SOURCE_DIR} -c core.quotePath=false ls-files --cached --others --exclude-standard
                OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git cannot list the sources of ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" listed "${listed}")
foreach(path IN LISTS listed)
  if(EXISTS ${SOURCE_DIR}/${path} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${path})
    get_filename_component(dir ${copy}/${path} DIRECTORY)
    file(COPY ${SOURCE_DIR}/${path} DESTINATION ${dir})
  endif()
endforeach()
set(SECOND ${SECOND}/build)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${copy} -B ${SECOND} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DZELK_TOOL=${ZELK}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second build could not be configured in ${SECOND}")
endif()
set(images ZelkLumPei ZelkLumPeiNoHalt ZelkLumPeiX64 ZelkLumPeiX64NoHalt)
set(targets ZelkLumPei_te ZelkLumPeiX64_te ZelkPkg)
foreach(image IN LISTS images)
  list(APPEND targets ${image}_image)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SECOND} --target ${targets}
                OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second build failed:\n${log}")
endif()

# The firmware files of both builds: PE32 and TE, both machines.
foreach(build FIRST SECOND)
  file(MAKE_DIRECTORY ${SECOND}/ffs/${build})
  foreach(file ZelkLumPei.efi ZelkLumPei.te ZelkLumPeiX64.efi ZelkLumPeiX64.te)
    execute_process(COMMAND ${ZELK} ffs ${${build}}/${file} -o ${SECOND}/ffs/${build}/${file}.ffs
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "zelk ffs ${${build}}/${file} failed")
    endif()
  endforeach()
endforeach()

set(pairs)
foreach(image IN LISTS images)
  list(APPEND pairs ${image}.efi ${image}.map)
endforeach()
list(APPEND pairs ZelkLumPei.te ZelkLumPei.sec ZelkLumPeiX64.te ZelkLumPeiX64.sec X64/ZelkLumPei.efi X64/ZelkLumPei.sec)
file(GLOB_RECURSE package RELATIVE ${FIRST} ${FIRST}/ZelkPkg/*)
file(GLOB_RECURSE package_second RELATIVE ${SECOND} ${SECOND}/ZelkPkg/*)
list(SORT package)
list(SORT package_second)
if(NOT package STREQUAL package_second)
  message(FATAL_ERROR "the packages hold other files:\n  ${package}\n  ${package_second}")
endif()
list(APPEND pairs ${package})

set(compared 0)
foreach(file IN LISTS pairs)
  foreach(build FIRST SECOND)
    if(NOT EXISTS ${${build}}/${file})
      message(FATAL_ERROR "${${build}}/${file} is missing")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FIRST}/${file} ${SECOND}/${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${file} differs between ${FIRST} and ${SECOND}")
  endif()
  file(SHA256 ${FIRST}/${file} sum)
  file(SIZE ${FIRST}/${file} size)
  message(STATUS "same bytes: ${file} (${size} bytes, SHA-256 ${sum})")
  math(EXPR compared "${compared} + 1")
endforeach()
file(GLOB firmware_files RELATIVE ${SECOND}/ffs/FIRST ${SECOND}/ffs/FIRST/*)
foreach(file IN LISTS firmware_files)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SECOND}/ffs/FIRST/${file} ${SECOND}/ffs/SECOND/${file}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the firmware file ${file} differs between the builds")
  endif()
  file(SIZE ${SECOND}/ffs/FIRST/${file} size)
  message(STATUS "same bytes: firmware file ${file} (${size} bytes)")
  math(EXPR compared "${compared} + 1")
endforeach()
message(STATUS "${compared} files the same in ${FIRST} and ${SECOND}")
