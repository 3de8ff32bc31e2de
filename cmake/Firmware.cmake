# Freestanding firmware images, built beside the host targets: IA-32 PE32
# images and X64 PE32+ images from the same sources.
#
# The host project uses the machine's normal compiler; firmware objects are
# compiled by clang in its MSVC-style mode (COFF objects; on IA-32 cdecl and
# the helper routines of that ABI, on X64 the Microsoft x64 convention) and
# linked by lld-link.

find_program(ZELK_FW_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(ZELK_FW_CC NAMES clang-14 clang REQUIRED)
find_program(ZELK_FW_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(ZELK_FW_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)

# Flags of C and C++ sources alike, then those of each language. C sources
# (.c) are C99, as a platform's PEIMs are. The target and what it needs come
# first (ZELK_FW_FLAGS_IA32, ZELK_FW_FLAGS_X64).
set(ZELK_FW_COMMON_FLAGS
  -ffreestanding -nostdinc -fno-builtin
  -fno-stack-protector -mno-stack-arg-probe
  -mno-sse -mno-mmx -mno-implicit-float
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections
  -Oz -Wall -Wextra -Werror -Wno-unused-parameter
  -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/pei/include)
set(ZELK_FW_FLAGS ${ZELK_FW_COMMON_FLAGS} -std=c++20
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(ZELK_FW_C_FLAGS ${ZELK_FW_COMMON_FLAGS} -std=c99 -pedantic)
set(ZELK_FW_FLAGS_IA32 --target=i686-pc-windows-msvc)
# No red zone: an interrupt or exception handler may run on the same stack.
# General registers only: no code generated for SSE or x87 state.
set(ZELK_FW_FLAGS_X64 --target=x86_64-pc-windows-msvc -mno-red-zone -mgeneral-regs-only)
set(ZELK_FW_MACHINE_IA32 X86)
set(ZELK_FW_MACHINE_X64 X64)
set(ZELK_FW_LINK_FLAGS_IA32 /SAFESEH:NO)
set(ZELK_FW_LINK_FLAGS_X64)
# What the compiler puts before a C name: cdecl names on IA-32 carry an underscore.
set(ZELK_FW_C_PREFIX_IA32 _)
set(ZELK_FW_C_PREFIX_X64)

# The layout of every image (the README's "Image layout" gives the reasons):
# - Section and file alignment equal, so that the file is the image as it
#   executes in place: 4 bytes on IA-32, 8 on X64, the widest constant the
#   module keeps (a pointer of the member table and descriptor). Nothing else
#   needs more: the processor reads unaligned data, the block is read
#   unaligned anyway, and code is not padded.
# - .rdata merged into .text and .data into both: one section for code and
#   constants, still none writable (a .data section would be written, and the
#   linker sizes the headers for it even when it is empty).
# - Every routine and constant in a section of its own (-ffunction-sections,
#   -fdata-sections) and /OPT:REF: what nothing refers to leaves the image.
# - /TIMESTAMP:0: no link time in the COFF header or the map, so that the same
#   sources give the same bytes in every build.
set(ZELK_FW_ALIGN_IA32 4)
set(ZELK_FW_ALIGN_X64 4)
set(ZELK_FW_LAYOUT_FLAGS /MERGE:.data=.rdata /MERGE:.rdata=.text /OPT:REF /TIMESTAMP:0)

# The debug flavour's compile flags: DWARF line tables (functions, files and
# lines; the code generated is the same as without them, which it is not with
# full -g at -Oz), source paths relative to the source tree and no build
# folder recorded.
set(ZELK_FW_DEBUG_COMPILE_FLAGS -gdwarf-4 -gline-tables-only -fdebug-compilation-dir=.
    -fdebug-prefix-map=${PROJECT_SOURCE_DIR}/=)

# zelk_firmware_image(NAME <name> SOURCES <src...> [ARCH IA32|X64] [DEFINES <d...>]
#   [OUTPUT_DIR <dir>] [COMPILE_OPTIONS <clang option...>] [KEEP <C name...>]
#   [LINK_OPTIONS <lld-link option...>])
# Sources ending in .c are compiled as C99, all others as C++20.
# KEEP names extern "C" routines or constants that stay in the image although
# nothing in it refers to them.
# writes <dir>/<name>.efi and <dir>/<name>.map (default dir: the build root)
# and a target <name>_image; ARCH is IA32 unless given. The image is checked
# afterwards: its machine, no writable section, no import directory, a .reloc
# section, no static constructors.
function(zelk_firmware_image)
  cmake_parse_arguments(FW "" "NAME;OUTPUT_DIR;ARCH" "SOURCES;DEFINES;COMPILE_OPTIONS;KEEP;LINK_OPTIONS" ${ARGN})
  if(NOT FW_OUTPUT_DIR)
    set(FW_OUTPUT_DIR ${PROJECT_BINARY_DIR})
  endif()
  if(NOT FW_ARCH)
    set(FW_ARCH IA32)
  endif()
  if(NOT FW_ARCH MATCHES "^(IA32|X64)$")
    message(FATAL_ERROR "zelk_firmware_image: ARCH ${FW_ARCH} is neither IA32 nor X64")
  endif()
  set(arch_flags ${ZELK_FW_FLAGS_${FW_ARCH}})
  set(objects)
  set(defines)
  foreach(d IN LISTS FW_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  foreach(src IN LISTS FW_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    # Compiled by its path from the build or source root, from that root: the
    # compiler names anonymous namespaces by a hash of the path it is given,
    # so the objects do not depend on where the tree lies. The dependency
    # file then names the source by its absolute path again (Depfile.cmake).
    string(FIND "${abs}/" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      set(root ${PROJECT_BINARY_DIR})
    else()
      set(root ${PROJECT_SOURCE_DIR})
    endif()
    file(RELATIVE_PATH rel ${root} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/fw_${FW_NAME}/${objname}.obj)
    if(abs MATCHES "\\.c$")
      set(compile ${ZELK_FW_CC} ${arch_flags} ${ZELK_FW_C_FLAGS})
    else()
      set(compile ${ZELK_FW_CLANG} ${arch_flags} ${ZELK_FW_FLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fw_${FW_NAME}
      COMMAND ${compile} ${FW_COMPILE_OPTIONS} ${defines} -MD -MF ${obj}.d -MT ${obj} -c ${rel} -o ${obj}
      COMMAND ${CMAKE_COMMAND} -DDEPFILE=${obj}.d -DSOURCE=${rel} -DABSOLUTE=${abs}
              -P ${PROJECT_SOURCE_DIR}/cmake/Depfile.cmake
      WORKING_DIRECTORY ${root}
      DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/Depfile.cmake
      DEPFILE ${obj}.d
      COMMENT "${FW_ARCH} ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(keep)
  foreach(name IN LISTS FW_KEEP)
    list(APPEND keep /INCLUDE:${ZELK_FW_C_PREFIX_${FW_ARCH}}${name})
  endforeach()
  set(efi ${FW_OUTPUT_DIR}/${FW_NAME}.efi)
  set(map ${FW_OUTPUT_DIR}/${FW_NAME}.map)
  add_custom_command(OUTPUT ${efi} ${map}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_OUTPUT_DIR}
    COMMAND ${ZELK_FW_LINK} /NOLOGO /NODEFAULTLIB /MACHINE:${ZELK_FW_MACHINE_${FW_ARCH}} /DRIVER
            /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER /ENTRY:_ModuleEntryPoint
            /ALIGN:${ZELK_FW_ALIGN_${FW_ARCH}} /FILEALIGN:${ZELK_FW_ALIGN_${FW_ARCH}} /BASE:0 /DYNAMICBASE
            ${ZELK_FW_LAYOUT_FLAGS} ${ZELK_FW_LINK_FLAGS_${FW_ARCH}} ${keep} ${FW_LINK_OPTIONS} /MAP:${map} /OUT:${efi} ${objects}
    COMMAND ${CMAKE_COMMAND} -DREADOBJ=${ZELK_FW_READOBJ} -DIMAGE=${efi} -DARCH=${FW_ARCH}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckImage.cmake
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/CheckImage.cmake
    COMMENT "${FW_ARCH} image ${FW_NAME}.efi"
    VERBATIM)
  add_custom_target(${FW_NAME}_image ALL DEPENDS ${efi} ${map})
endfunction()
