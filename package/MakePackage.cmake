# Writes the platform package build/ZelkPkg from the public headers and the
# built binaries (cmake -P). The GUIDs come from the headers' initializer
# macros, so the declaration cannot drift from them.
#
#   -DSOURCE_DIR=... -DOUT=<ZelkPkg dir> -DFILE_GUID=... -DPACKAGE_GUID=...
#   -DVERSION=... -DARCHES=IA32[;X64] -DBIN_<ARCH>=<dir holding ZelkLumPei.efi/.te/.sec of that arch,
#   and in Debug/ the debug flavour's ZelkLumPei.efi/.sec/.debug> -DDEBUG_MAP_<ARCH>=<its map>
cmake_minimum_required(VERSION 3.20)

function(guid_macro header name out)
  file(READ ${header} text)
  string(REGEX MATCH "#define ${name}[ \t]*\\\\\n[ \t]*(\\{[^\n]*\\})" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${header}: no initializer macro ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(include ${SOURCE_DIR}/pei/include)
guid_macro(${include}/Ppi/ZelkService.h ZELK_SERVICE_PPI_GUID ZELK_SERVICE_PPI_GUID)
guid_macro(${include}/Guid/ZelkInfoHob.h ZELK_INFO_HOB_GUID ZELK_INFO_HOB_GUID)
guid_macro(${include}/Ppi/DebugPrint.h ZELK_DEBUG_PRINT_PPI_GUID ZELK_DEBUG_PRINT_PPI_GUID)
set(ZELK_PACKAGE_GUID ${PACKAGE_GUID})
set(ZELK_PACKAGE_VERSION ${VERSION})
set(ZELK_FILE_GUID ${FILE_GUID})

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/ZelkLumPei)
# Every public header, in its folder: the package's Include is pei/include.
file(COPY ${include}/ DESTINATION ${OUT}/Include FILES_MATCHING PATTERN "*.h")
configure_file(${SOURCE_DIR}/package/ZelkPkg.dec.in ${OUT}/ZelkPkg.dec @ONLY NEWLINE_STYLE UNIX)

# One [Binaries.<ARCH>] section per architecture. The first architecture's
# files lie beside the INF; every further one's in a folder named after it.
# The release images serve the RELEASE and NOOPT targets, the debug flavour
# (in Debug/) the DEBUG target, with its symbols file as a DISPOSABLE binary:
# copied to the build's output, never into a firmware volume.
set(ZELK_INF_BINARIES "")
set(first TRUE)
string(ASCII 6 depex_true)
string(ASCII 8 depex_end)
foreach(arch IN LISTS ARCHES)
  if(first)
    set(sub "")
    set(first FALSE)
  else()
    set(sub "${arch}/")
  endif()
  set(dir ${OUT}/ZelkLumPei/${sub})
  file(MAKE_DIRECTORY ${dir}/Debug)
  file(COPY ${BIN_${arch}}/ZelkLumPei.efi ${BIN_${arch}}/ZelkLumPei.sec DESTINATION ${dir})
  file(COPY ${BIN_${arch}}/Debug/ZelkLumPei.efi ${BIN_${arch}}/Debug/ZelkLumPei.sec
       ${BIN_${arch}}/Debug/ZelkLumPei.debug DESTINATION ${dir}/Debug)
  # The debug flavour's own map: its offsets are not the release image's.
  configure_file(${DEBUG_MAP_${arch}} ${dir}/Debug/ZelkLumPei.map COPYONLY)
  # A binary module's dependency expression is not compiled from [Depex]:
  # TRUE END.
  file(WRITE ${dir}/ZelkLumPei.depex "${depex_true}${depex_end}")
  string(APPEND ZELK_INF_BINARIES "\n[Binaries.${arch}]\n")
  foreach(target IN ITEMS RELEASE NOOPT DEBUG)
    set(flavour "${sub}")
    if(target STREQUAL "DEBUG")
      set(flavour "${sub}Debug/")
    endif()
    string(APPEND ZELK_INF_BINARIES
      "  PE32|${flavour}ZelkLumPei.efi|${target}\n"
      "  SEC_TE|${flavour}ZelkLumPei.sec|${target}\n")
  endforeach()
  string(APPEND ZELK_INF_BINARIES
    "  DISPOSABLE|${sub}Debug/ZelkLumPei.debug|DEBUG\n"
    "  PEI_DEPEX|${sub}ZelkLumPei.depex|*\n")
endforeach()
configure_file(${SOURCE_DIR}/package/ZelkLumPei.inf.in ${OUT}/ZelkLumPei/ZelkLumPei.inf @ONLY NEWLINE_STYLE UNIX)

# The sample producer of the block, a source module as a platform copies it.
file(COPY ${SOURCE_DIR}/package/sample/ZelkBlockProducerPei DESTINATION ${OUT}/Sample)

# SHA256SUMS: every other file of the package, by its path from the package
# folder, in the form `sha256sum -c` reads.
file(GLOB_RECURSE shipped RELATIVE ${OUT} ${OUT}/*)
list(SORT shipped)
set(sums "")
foreach(f IN LISTS shipped)
  file(SHA256 ${OUT}/${f} sum)
  string(APPEND sums "${sum}  ${f}\n")
endforeach()
file(WRITE ${OUT}/SHA256SUMS "${sums}")
