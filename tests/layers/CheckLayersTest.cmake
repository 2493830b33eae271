# The layer check on small scratch trees: a clean tree passes (its fuzz targets reach the
# program's headers), and a tree with an upward include, with the program, an example or a
# benchmark reaching where it may not, fails, whatever form the tree's path is given in. Run as:
#   cmake -DCHECK=cmake/CheckLayers.cmake -DSCRATCH=<empty directory> -P CheckLayersTest.cmake

cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/beside")

# Writes a tree called name of files given as "path=include,include,...".
function(make_tree name)
  foreach(entry ${ARGN})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 path)
    set(content "// ${path}\n")
    list(LENGTH parts count)
    if(count GREATER 1)
      list(GET parts 1 includes)
      string(REPLACE "," ";" includes "${includes}")
      foreach(include ${includes})
        string(APPEND content "#include \"${include}\"\n")
      endforeach()
    endif()
    file(WRITE "${SCRATCH}/${name}/${path}" "${content}")
  endforeach()
endfunction()

set(clean
  "include/wctp/WctpControl.h"
  "src/base/Steps.h=wctp/WctpControl.h"
  "src/base/Steps.cpp=base/Steps.h"
  "src/modWCTP/Documents.h=base/Steps.h"
  "src/control/Channel.cpp=modWCTP/Documents.h,base/Steps.h"
  "src/platform/Files.h=base/Steps.h"
  "cli/Commands.h=wctp/WctpControl.h"
  "cli/main.cpp=Commands.h,wctp/WctpControl.h"
  "examples/host.cpp=wctp/WctpControl.h"
  "tests/support/Gateway.h"
  "bench/bench.cpp=modWCTP/Documents.h,support/Gateway.h"
  "fuzz/Harness.h=control/Channel.cpp"
  "fuzz/fuzz_x.cpp=Harness.h,modWCTP/Documents.h"
  "fuzz/fuzz_y.cpp=Harness.h,Commands.h")
make_tree(clean ${clean})
make_tree(upward ${clean} "src/base/Late.cpp=control/Channel.cpp")
make_tree(sideways ${clean} "src/base/Late.cpp=../control/Channel.cpp")
make_tree(cli-internal ${clean} "cli/Settings.cpp=platform/Files.h")
make_tree(cli-escaping ${clean} "cli/Settings.cpp=../src/platform/Files.h")
make_tree(example-internal ${clean} "examples/other.cpp=wctp/WctpControl.h,modWCTP/Documents.h")
make_tree(bench-cli ${clean} "bench/more.cpp=../cli/Commands.h")
make_tree(bench-program ${clean} "bench/more.cpp=Commands.h")
make_tree(cycle ${clean} "src/base/Other.h=base/Steps.h" "src/base/Steps.cpp=base/Other.h")
file(CREATE_LINK "${SCRATCH}/cli-internal" "${SCRATCH}/linked" SYMBOLIC)

# Runs the check on the tree named so, its path given as form from directory; the verdict and
# what the check said.
function(check directory form verdict said)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${form} -P ${CHECK}
    WORKING_DIRECTORY "${directory}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${verdict} ${status} PARENT_SCOPE)
  set(${said} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
# Each tree with the piece of the message that names its fault ("" for a tree that passes).
set(trees
  "clean="
  "upward=base may not look into control"
  "sideways=base may not look into control"
  "cli-internal=cli/ uses only the public headers"
  "cli-escaping=cli/ uses only the public headers"
  "example-internal=examples/ uses only the public headers"
  "bench-cli=bench/ may not look there"
  "bench-program=bench/ may not look there"
  "cycle=part of an include cycle")
foreach(entry ${trees})
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} tree)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expected)
  set(forms
    "${SCRATCH}|${SCRATCH}/${tree}"
    "${SCRATCH}|${SCRATCH}/${tree}/"
    "${SCRATCH}|${tree}"
    "${SCRATCH}|./${tree}/"
    "${SCRATCH}/beside|../${tree}"
    "${SCRATCH}/${tree}/src|.."
    "${SCRATCH}/${tree}|.")
  foreach(pair ${forms})
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 directory)
    list(GET pair 1 form)
    check("${directory}" "${form}" status said)
    if(expected STREQUAL "" AND NOT status EQUAL 0)
      list(APPEND failures "${tree} given as '${form}' from ${directory} failed: ${said}")
    elseif(NOT expected STREQUAL "")
      string(FIND "${said}" "${expected}" found)
      if(status EQUAL 0 OR found EQUAL -1)
        list(APPEND failures
          "${tree} given as '${form}' from ${directory} did not fail with '${expected}': ${said}")
      endif()
    endif()
  endforeach()
endforeach()

# Through a symbolic link to a tree, the verdict is the tree's own.
check("${SCRATCH}" "linked" status said)
string(FIND "${said}" "cli/ uses only the public headers" found)
if(status EQUAL 0 OR found EQUAL -1)
  list(APPEND failures "the tree behind a symbolic link passed: ${said}")
endif()

if(failures)
  list(JOIN failures "\n  " message)
  message(FATAL_ERROR "The layer check gave the wrong verdict:\n  ${message}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
