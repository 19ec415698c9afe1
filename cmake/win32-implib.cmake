# cmake/win32-implib.cmake -- rewrites the import library of ZOVML.DLL with __stdcall names.
#
# ZOVML.DLL exports the undecorated names of zovml.def (ZovAttach), which is what
# GetProcAddress, Visual Basic, Delphi and C# look for. A C or C++ host that links against the
# import library instead calls the functions through the decorated __stdcall symbols
# (_ZovAttach@4), so the import library must map those to the undecorated exports. The sizes
# come from the compiled exports object itself, so they can never disagree with the code.
#
#   cmake -DNM=... -DDLLTOOL=... -DOBJECTS="a.obj;..." -DDEF=zovml.def -DDLL=ZOVML.DLL
#         -DIMPLIB=libZOVML.dll.a -DWORK=dir -P win32-implib.cmake
foreach(var NM DLLTOOL OBJECTS DEF DLL IMPLIB WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "win32-implib: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -g --defined-only ${OBJECTS}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "win32-implib: ${NM} failed")
endif()

# The names the DLL exports, in the order of zovml.def.
file(STRINGS ${DEF} def_lines)
set(names)
foreach(line ${def_lines})
  if(line MATCHES "^[ \t]+(Zov[A-Za-z0-9]+)[ \t]*$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()

set(out "LIBRARY ${DLL}\nEXPORTS\n")
foreach(name ${names})
  if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
    message(FATAL_ERROR "win32-implib: no __stdcall definition of ${name} in the exports object")
  endif()
  string(APPEND out "    ${name}@${CMAKE_MATCH_1}\n")
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "win32-implib: no export names in ${DEF}")
endif()

file(WRITE ${WORK}/zovml-stdcall.def "${out}")
# --kill-at: the decorated symbols of the import library bind to the undecorated exports.
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${WORK}/zovml-stdcall.def
                        --dllname ${DLL} --output-lib ${IMPLIB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "win32-implib: ${DLLTOOL} failed")
endif()
