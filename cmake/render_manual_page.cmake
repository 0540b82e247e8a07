# Writes the manual page pellora-recorder(1), compressed as Debian wants it, from the command
# reference docs/commands.md, so that the page says what the reference says. Run by the build:
#
#   cmake -DLOWDOWN=<lowdown> -DSOURCE=<docs/commands.md> -DOUTPUT=<pellora-recorder.1.gz>
#         -DVERSION=<program version> -DSUMMARY=<one line> -P render_manual_page.cmake
#
# The reference's title line gives way to the page's NAME, its opening code block becomes the
# SYNOPSIS and the rest the DESCRIPTION (its sections become subsections). Links keep their text
# only: their targets are the reference's own anchors and files.

foreach(input LOWDOWN SOURCE OUTPUT VERSION SUMMARY)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "render_manual_page.cmake needs -D${input}=...")
  endif()
endforeach()

file(READ "${SOURCE}" reference)
string(REGEX MATCH "^# [^\n]*\n\n(```\n[^`]*```\n)(.*)$" matched "${reference}")
if(NOT matched)
  message(FATAL_ERROR "${SOURCE} must begin with its title and then the code block of the "
                      "program's synopsis")
endif()
set(synopsis "${CMAKE_MATCH_1}")
set(description "${CMAKE_MATCH_2}")

get_filename_component(work "${OUTPUT}" DIRECTORY)
get_filename_component(page "${OUTPUT}" NAME_WLE)
set(markdown "${work}/${page}.md")
file(WRITE "${markdown}" "# NAME

pellora-recorder - ${SUMMARY}

# SYNOPSIS

${synopsis}
# DESCRIPTION

${description}
# SEE ALSO

The JSON-lines protocol, every message and field: docs/protocol.md in the package's documentation
folder (/usr/share/doc/pellora-recorder/ for the Debian package).
")

# Markdown passes raw HTML through, and a manual page drops it: a placeholder written as <path>
# outside a code span would vanish from the page (and from the rendered reference). Refuse it
# here, so that it is written \<path> or inside backticks.
execute_process(COMMAND "${LOWDOWN}" -t tree --parse-no-metadata "${markdown}"
  OUTPUT_VARIABLE tree COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "LOWDOWN_(RAW_HTML|BLOCKHTML)[^\n]*\n[ ]*data: [^\n]*" html "${tree}")
if(html)
  list(TRANSFORM html REPLACE "^.*data: [0-9]+ Bytes: " "  ")
  list(JOIN html "\n" html)
  message(FATAL_ERROR "${SOURCE} holds raw HTML, which the manual page would drop (write a "
                      "placeholder as \\<name> or in backticks):\n${html}")
endif()

execute_process(COMMAND "${LOWDOWN}" -s -t man --parse-no-metadata --nroff-nolinks
    -M "title=pellora-recorder" -M "section=1" -M "source=pellora-recorder ${VERSION}"
    -M "volume=User Commands" "${markdown}"
  OUTPUT_FILE "${work}/${page}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9 -n -c "${work}/${page}"
  OUTPUT_FILE "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
