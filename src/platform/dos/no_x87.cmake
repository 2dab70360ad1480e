# Refuses a DOS image whose code holds an x87 instruction: many PCs that
# TARVE runs on (a 386SX or 486SX without a coprocessor) trap on the first.
# Disassembles every object that goes into the image, as 16-bit code, and
# fails naming each x87 instruction it finds (every x87 mnemonic starts with
# 'f'; a lone FS prefix is shown as "fs", and WAIT waits for a coprocessor).
#   cmake -DOBJDUMP=objdump -DIMAGE=TARVE.EXE -DOBJECTS=a.o|b.o -P no_x87.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(found "")
foreach(object ${objects})
  execute_process(COMMAND ${OBJDUMP} -d -m i8086 --no-show-raw-insn ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(function "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
      set(function "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ *[0-9a-f]+:\t([a-z0-9]+)")
      set(mnemonic "${CMAKE_MATCH_1}")
      if((mnemonic MATCHES "^f" AND NOT mnemonic STREQUAL "fs") OR mnemonic STREQUAL "wait")
        get_filename_component(name ${object} NAME)
        string(APPEND found "\n  ${name} ${function}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "${IMAGE} would hold x87 instructions, which trap on a PC without a math coprocessor:${found}")
endif()
