# The Windows zip: both programs, stripped, README.txt and MANUAL.txt (the
# manual page as plain text) with Windows line ends, side by side in one
# folder, parsum-<version>-windows, so that unpacking it does not scatter them.
#
#   cmake -DSOURCE_DIR=<tree> -DX64_BUILD=<dir> -DX86_BUILD=<dir> -DOUTPUT_DIR=<dir> -P windows_zip.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS SOURCE_DIR X64_BUILD X86_BUILD OUTPUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_zip: -D${var}=... is missing")
  endif()
  # Relative to where cmake -P was started, as a user gives them.
  file(REAL_PATH ${${var}} ${var} BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
file(MAKE_DIRECTORY ${OUTPUT_DIR})

file(STRINGS ${X64_BUILD}/CMakeCache.txt version_line REGEX "^CMAKE_PROJECT_VERSION:")
string(REGEX REPLACE "^[^=]*=" "" PROJECT_VERSION "${version_line}")
if(PROJECT_VERSION STREQUAL "")
  message(FATAL_ERROR "windows_zip: no project version in ${X64_BUILD}/CMakeCache.txt")
endif()

set(stage ${OUTPUT_DIR}/windows-stage)
file(REMOVE_RECURSE ${stage})
foreach(build IN ITEMS ${X64_BUILD} ${X86_BUILD})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --strip --prefix ${stage}/install
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(folder parsum-${PROJECT_VERSION}-windows)
file(COPY ${stage}/install/bin/parsum64.exe ${stage}/install/bin/parsum32.exe DESTINATION ${stage}/zip/${folder})

# Text files as Windows editors show them.
function(write_with_crlf text path)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${path} "${text}")
endfunction()

configure_file(${SOURCE_DIR}/packaging/windows/README.txt ${stage}/README.lf @ONLY)
file(READ ${stage}/README.lf readme)
write_with_crlf("${readme}" ${stage}/zip/${folder}/README.txt)

# The program's contract is written once, in the manual page; Windows users
# get it rendered, without the terminal's overstrike for bold and underline.
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(FATAL_ERROR "windows_zip: mandoc not found (apt-get install mandoc)")
endif()
set(PARSUM_TITLE PARSUM64)
configure_file(${SOURCE_DIR}/packaging/man/parsum.1.in ${stage}/parsum.1 @ONLY)
execute_process(COMMAND ${MANDOC} -T ascii -O width=76 ${stage}/parsum.1 OUTPUT_VARIABLE manual
                COMMAND_ERROR_IS_FATAL ANY)
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" manual "${manual}")
write_with_crlf("${manual}" ${stage}/zip/${folder}/MANUAL.txt)

set(zip ${OUTPUT_DIR}/${folder}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip
                        ${folder}/parsum64.exe ${folder}/parsum32.exe ${folder}/README.txt ${folder}/MANUAL.txt
                WORKING_DIRECTORY ${stage}/zip COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "wrote ${zip}")
