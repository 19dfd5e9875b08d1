# Run as a script (cmake -DROOT=<source> -DSTAMP=<file> -P workspace_includes.cmake):
# fails when a source of the workspace's library includes a header of any
# view package (the views register their kinds, panels and pieces from their
# own packages), so the workspace stays above none of them. Its tests,
# benches, driver and seams may still reach a view to check what it shows.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources ${ROOT}/desktop/app/workspace/*.cpp ${ROOT}/desktop/app/workspace/*.hpp)
set(found "")
foreach(source ${sources})
  file(RELATIVE_PATH rel ${ROOT} ${source})
  if(rel MATCHES "^desktop/app/workspace/(api|seams)/" OR rel MATCHES "(_test|_bench)\\.cpp$" OR rel MATCHES "/desk_[a-z_]*_main\\.cpp$")
    continue()
  endif()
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
