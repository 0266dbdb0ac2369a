# Fails unless the dynamic symbol table defines exactly the seven exports and the extra blockwire_* ones
# (besides the linker's own version node).
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(l IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" n "${l}")
  string(REGEX REPLACE "@.*" "" n "${n}")
  list(APPEND names ${n})
endforeach()
list(SORT names)
set(want CloseNetServerM FreeMem_DK InitNetServerM SendFromServer WaitCloseNetClient
         WaitInitNetClient WaitSendToServer blockwire_server_start blockwire_server_take
         blockwire_stats blockwire_version)
list(SORT want)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted:   ${want}")
endif()
message(STATUS "exports: ${names}")
