# Run as a script (cmake -DROOT=<source> -DSTAMP=<file> -P workspace_includes.cmake):
# fails when a source of the workspace's folder (its library, the view API,
# tests, benches, driver and seams) includes a header of any view package:
# the views register their kinds, panels and pieces from their own packages,
# so the workspace stays above none of them. What shows a real view in the
# window is tested beside the list that wires them (desktop/app/main).
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources ${ROOT}/desktop/app/workspace/*.cpp ${ROOT}/desktop/app/workspace/*.hpp)
set(found "")
foreach(source ${sources})
  file(RELATIVE_PATH rel ${ROOT} ${source})
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"desktop/app/views/")
  foreach(line ${includes})
    string(REGEX MATCH "\"desktop/app/views/[^\"]*\"" header "${line}")
    string(APPEND found "\n  ${rel} includes ${header}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the workspace hosts the views and includes none of them:${found}")
endif()
file(WRITE ${STAMP} "")
