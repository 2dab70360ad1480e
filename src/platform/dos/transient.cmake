# Copies TARVE's objects for the link, with the sections named in
# transient.list renamed so that tarve.ld puts them in the start-up part of
# the image: ".text.x" becomes ".transient.text.x", ".bss.x" becomes
# ".transient_bss.bss.x". Sections an object does not have are left alone.
#   cmake -DLIST=transient.list -DOBJCOPY=objcopy -DOUTPUT_DIR=dir
#         -DOBJECTS=a.o|b.o -P transient.cmake
file(STRINGS ${LIST} lines)
set(renames)
foreach(line ${lines})
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  if(name MATCHES "^\\.bss\\.")
    list(APPEND renames --rename-section "${name}=.transient_bss${name}")
  else()
    list(APPEND renames --rename-section "${name}=.transient${name}")
  endif()
endforeach()
file(MAKE_DIRECTORY ${OUTPUT_DIR})
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object ${objects})
  get_filename_component(name ${object} NAME)
  execute_process(COMMAND ${OBJCOPY} ${renames} ${object} ${OUTPUT_DIR}/${name}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${object}")
  endif()
endforeach()
