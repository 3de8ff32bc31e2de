# Writes the zelk(1) man page from the tool's own help (cmake -P), so that
# the page lists what the tool answers and nothing else: the top help, then
# every command's help, found through the "Subcommands:" lists, nested
# commands (fv list, fv insert) included.
#
#   -DZELK=<the built tool> -DOUT=<zelk.1>
cmake_minimum_required(VERSION 3.20)

function(help_of words out)
  execute_process(COMMAND ${ZELK} ${words} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${words}")
    message(FATAL_ERROR "zelk ${shown} --help ended with ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The command names a help text lists under "Subcommands:".
function(commands_in text out)
  set(names)
  set(inside FALSE)
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(inside AND NOT line MATCHES "^ ")
      set(inside FALSE)
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Text set as it is: backslashes escaped, a leading . or ' kept from being a request.
function(verbatim text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

set(page "")
function(add_command words)
  help_of("${words}" text)
  string(STRIP "${text}" text)
  string(REPLACE ";" " " shown "${words}")
  verbatim("${text}" body)
  set(page "${page}.SS \"zelk ${shown}\"\n${body}")
  commands_in("${text}" subs)
  foreach(sub IN LISTS subs)
    add_command("${words};${sub}")
  endforeach()
  set(page "${page}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${ZELK} --version OUTPUT_VARIABLE version_text)
string(REGEX MATCH "^zelk [^\n]*" version "${version_text}")
if(NOT version)
  message(FATAL_ERROR "zelk --version does not begin with its version")
endif()

help_of("" top)
string(STRIP "${top}" top)
string(REGEX MATCH "^zelk: ([^\n]*)" first "${top}")
set(summary "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
commands_in("${top}" commands)
if(NOT commands)
  message(FATAL_ERROR "zelk --help lists no commands")
endif()
foreach(c IN LISTS commands)
  add_command("${c}")
endforeach()

verbatim("${top}" top_body)
string(REPLACE "-" "\\-" summary "${summary}")
string(REPLACE ";" ", " command_list "${commands}")
file(WRITE ${OUT}
".TH ZELK 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
zelk \\- ${summary}
.SH SYNOPSIS
.B zelk
[\\fB\\-\\-image\\fR \\fIPATH\\fR] [\\fB\\-\\-map\\fR \\fIPATH\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]
.br
.B zelk \\-\\-version
.SH DESCRIPTION
The commands are ${command_list}; \\fBzelk\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR prints what each section below shows.
Without \\fB\\-\\-image\\fR the tool runs ZelkLumPei.efi (ZelkLumPeiX64.efi for \\fBdemo \\-\\-x64\\fR) from the
folder of its executable, or from \\fI../share/zelk\\fR beside it, where an installation puts the images.
${top_body}.SH COMMANDS
${page}.SH EXIT STATUS
0 done, 1 a problem found in the input or the image, 2 a usage error or an unreadable file.
.SH FILES
The paths of the Debian package; an installation made with cmake \\-\\-install has them under its own prefix.
.TP
.I /usr/share/zelk/
the module images, IA-32 and X64, with their linker maps and TE images
.TP
.I /usr/share/doc/zelk/
README.md and the documents: zelk.md (every command and the block description format), platform.md
(the module in a platform image, the package ZelkPkg, debugging), x64.md, performance.md, fuzzing.md
.SH SEE ALSO
The platform package ZelkPkg, for a platform build, ships in ZelkPkg-VERSION.tar.gz
(and in share/zelk/ZelkPkg of an installation made with cmake --install).
")
