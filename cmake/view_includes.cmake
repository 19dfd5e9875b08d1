# Run as a script (cmake -DROOT=<source> -DSTAMP=<file> -P view_includes.cmake):
# fails when a view or a feature includes the workspace's own headers (only
# its api/ is the seam), the test kit's part for the workspace, or another
# view's or feature's headers, and when the model includes anything of the application
# above it or the shell anything of the workspace, so the rule is kept by the build, not by
# review. What the workspace may include of the views it hosts is workspace_includes.cmake's.
set(found "")
# A view, and a feature beside the views, sees its own folder and the api/.
foreach(parent views features)
  file(GLOB views LIST_DIRECTORIES true RELATIVE ${ROOT}/desktop/app/${parent} ${ROOT}/desktop/app/${parent}/*)
  foreach(view ${views})
    if(NOT IS_DIRECTORY ${ROOT}/desktop/app/${parent}/${view})
      continue()
    endif()
    file(GLOB_RECURSE sources ${ROOT}/desktop/app/${parent}/${view}/*.cpp ${ROOT}/desktop/app/${parent}/${view}/*.hpp)
    foreach(source ${sources})
      file(STRINGS ${source} includes
           REGEX "^[ \t]*#[ \t]*include[ \t]*\"desktop/app/(workspace/|views/|features/|testkit/workspace)")
      foreach(line ${includes})
        string(REGEX MATCH "\"desktop/app/[^\"]*\"" header "${line}")
        if(header MATCHES "^\"desktop/app/workspace/api/")
          continue()
        endif()
        if(header MATCHES "^\"desktop/app/${parent}/${view}/")
          continue()
        endif()
        file(RELATIVE_PATH rel ${ROOT} ${source})
        string(APPEND found "\n  ${rel} includes ${header}")
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "a view or a feature may include only its own headers and the workspace's api/:${found}")
endif()

# The model stands below the api/ and the shell and includes no other header
# of the application; the shell and the machine side include nothing of the
# workspace.
foreach(layer model shell machine)
  file(GLOB_RECURSE sources ${ROOT}/desktop/app/${layer}/*.cpp ${ROOT}/desktop/app/${layer}/*.hpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"desktop/app/")
    foreach(line ${includes})
      string(REGEX MATCH "\"desktop/app/[^\"]*\"" header "${line}")
      if(layer STREQUAL "model" AND header MATCHES "^\"desktop/app/model/")
        continue()
      endif()
      if((layer STREQUAL "shell" OR layer STREQUAL "machine") AND NOT header MATCHES "^\"desktop/app/workspace/")
        continue()
      endif()
      file(RELATIVE_PATH rel ${ROOT} ${source})
      string(APPEND found "\n  ${rel} includes ${header}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the model includes only its own headers, and the shell and the machine side none of the workspace's:${found}")
endif()
file(WRITE ${STAMP} "")
