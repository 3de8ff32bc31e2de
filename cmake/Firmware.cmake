# Freestanding IA-32 PE32 images, built beside the host targets.
#
# The host project uses the machine's normal compiler; firmware objects are
# compiled by clang for i686 in its MSVC-style mode (COFF objects, cdecl,
# the helper routines of that ABI) and linked by lld-link into PE32 images.

find_program(ZELK_FW_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(ZELK_FW_CC NAMES clang-14 clang REQUIRED)
find_program(ZELK_FW_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(ZELK_FW_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)

# Flags of C and C++ sources alike, then those of each language. C sources
# (.c) are C99, as a platform's PEIMs are.
set(ZELK_FW_COMMON_FLAGS
  --target=i686-pc-windows-msvc
  -ffreestanding -nostdinc -fno-builtin
  -fno-stack-protector -mno-stack-arg-probe
  -mno-sse -mno-mmx -mno-implicit-float
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -Oz -Wall -Wextra -Werror -Wno-unused-parameter
  -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/pei/include)
set(ZELK_FW_FLAGS ${ZELK_FW_COMMON_FLAGS} -std=c++20
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(ZELK_FW_C_FLAGS ${ZELK_FW_COMMON_FLAGS} -std=c99 -pedantic)

# zelk_firmware_image(NAME <name> SOURCES <src...> [DEFINES <d...>] [OUTPUT_DIR <dir>])
#   [LINK_OPTIONS <lld-link option...>]
# Sources ending in .c are compiled as C99, all others as C++20.
# writes <dir>/<name>.efi and <dir>/<name>.map (default dir: the build root)
# and a target <name>_image. The image is checked afterwards: no writable
# section, no import directory, a .reloc section, no static constructors.
function(zelk_firmware_image)
  cmake_parse_arguments(FW "" "NAME;OUTPUT_DIR" "SOURCES;DEFINES;LINK_OPTIONS" ${ARGN})
  if(NOT FW_OUTPUT_DIR)
    set(FW_OUTPUT_DIR ${PROJECT_BINARY_DIR})
  endif()
  set(objects)
  set(defines)
  foreach(d IN LISTS FW_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  foreach(src IN LISTS FW_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/fw_${FW_NAME}/${objname}.obj)
    if(abs MATCHES "\\.c$")
      set(compile ${ZELK_FW_CC} ${ZELK_FW_C_FLAGS})
    else()
      set(compile ${ZELK_FW_CLANG} ${ZELK_FW_FLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fw_${FW_NAME}
      COMMAND ${compile} ${defines} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "IA-32 ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(efi ${FW_OUTPUT_DIR}/${FW_NAME}.efi)
  set(map ${FW_OUTPUT_DIR}/${FW_NAME}.map)
  add_custom_command(OUTPUT ${efi} ${map}
    COMMAND ${ZELK_FW_LINK} /NOLOGO /NODEFAULTLIB /MACHINE:X86 /DRIVER
            /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER /ENTRY:_ModuleEntryPoint
            /ALIGN:32 /FILEALIGN:32 /BASE:0 /DYNAMICBASE /SAFESEH:NO /OPT:REF
            ${FW_LINK_OPTIONS} /MAP:${map} /OUT:${efi} ${objects}
    COMMAND ${CMAKE_COMMAND} -DREADOBJ=${ZELK_FW_READOBJ} -DIMAGE=${efi}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckImage.cmake
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/CheckImage.cmake
    COMMENT "PE32 ${FW_NAME}.efi"
    VERBATIM)
  add_custom_target(${FW_NAME}_image ALL DEPENDS ${efi} ${map})
endfunction()
