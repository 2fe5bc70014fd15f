# Joins object files into one and makes every function it defines local to it, except the ones named in
# KEEP (their mangled names, separated by ";"): the linker then resolves the object's calls to inline
# functions and template instances (its own and the standard library's) to its own copies, however it
# merges the program's copies of the same name. That is what a copy of code built for a newer processor
# needs: a shared copy could give the code for every processor the newer instructions. Data keeps its
# binding (or, for unique objects, becomes weak), so a variable stays one variable; a second strong
# definition is an error at link time.
#
# cmake -DLINKER=ld -DNM=nm -DOBJCOPY=objcopy -DOUTPUT=out.o -DKEEP=sym -DOBJECTS=a.o,b.o -P PrivateObject.cmake
cmake_policy(VERSION 3.25)
foreach(tool LINKER NM OBJCOPY OUTPUT KEEP OBJECTS)
  if(NOT DEFINED ${tool})
    message(FATAL_ERROR "PrivateObject.cmake: ${tool} is not set")
  endif()
endforeach()

string(REPLACE "," ";" OBJECTS "${OBJECTS}")

# One relocatable object; its section groups are dissolved, so no group of it can be dropped for a
# group of the same name elsewhere in the program.
set(joined ${OUTPUT}.joined.o)
execute_process(COMMAND ${LINKER} -r --force-group-allocation -o ${joined} ${OBJECTS} COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${NM} --defined-only --format=posix ${joined} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" symbols "${symbols}")
set(local)
set(weak)
foreach(line IN LISTS symbols)
  # "name type value size": global (T) and weak (W) functions; unique objects (u: inline variables and
  # the static variables of inline functions), which lose the group that let the linker keep one copy,
  # become weak instead, so that the program's other copy (or, without one, this one) is the one variable.
  if(line MATCHES "^([^ ]+) [TW] ")
    set(name ${CMAKE_MATCH_1})
    if(NOT name IN_LIST KEEP)
      string(APPEND local "${name}\n")
    endif()
  elseif(line MATCHES "^([^ ]+) u ")
    string(APPEND weak "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.local "${local}")
file(WRITE ${OUTPUT}.weak "${weak}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUTPUT}.local --weaken-symbols=${OUTPUT}.weak ${joined} ${OUTPUT}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${joined})
