# TARVE.EXE and the DOS stand-in game VELT.EXE, built with the host's g++ in
# 16-bit freestanding mode and linked into MZ executables by ld and objcopy.
# These are custom commands: the host targets and their flags stay as they are.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(STATUS "DOS build skipped: it needs g++ (found ${CMAKE_CXX_COMPILER_ID})")
  return()
endif()
find_program(DOS_LD NAMES ld ld.bfd)
find_program(DOS_OBJCOPY NAMES objcopy)
find_program(DOS_OBJDUMP NAMES objdump)
if(NOT DOS_LD OR NOT DOS_OBJCOPY OR NOT DOS_OBJDUMP)
  message(STATUS "DOS build skipped: ld, objcopy or objdump missing")
  return()
endif()

set(DOS_DIR ${CMAKE_SOURCE_DIR}/src/platform/dos)
set(DOS_OUT ${CMAKE_BINARY_DIR}/dos)
file(MAKE_DIRECTORY ${DOS_OUT})

# The runtime's own headers come first, so that <cstdio> and friends are
# TARVE's; libstdc++ and the compiler's freestanding headers follow for
# <cstdint>, <atomic> and the rest. glibc's headers are never seen.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE DOS_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(DOS_SYSTEM_INCLUDES -isystem ${DOS_DIR}/libc/include)
foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  if(dir MATCHES "/c\\+\\+/[0-9]+$" OR dir MATCHES "/c\\+\\+/[0-9]+/backward$")
    list(APPEND DOS_SYSTEM_INCLUDES -isystem ${dir})
  endif()
endforeach()
list(APPEND DOS_SYSTEM_INCLUDES -isystem ${DOS_GCC_INCLUDE})

set(DOS_CXX_FLAGS
  -std=c++20 -m16 -march=i386 -mno-80387 -ffreestanding -fno-exceptions -fno-rtti -fno-pic
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
  -fno-stack-protector -fno-tree-loop-distribute-patterns -fno-use-cxa-atexit
  -mregparm=3 -mpreferred-stack-boundary=2 -fomit-frame-pointer
  -ffunction-sections -fdata-sections -Oz -Wall -Wextra -Werror
  -nostdinc ${DOS_SYSTEM_INCLUDES}
  -I${CMAKE_SOURCE_DIR}/src -I${DOS_DIR} -I${CMAKE_SOURCE_DIR}/game)

# dos_compile(OBJECTS_VAR SUBDIR SOURCES...): one object per source, into
# ${DOS_OUT}/SUBDIR, with ${DOS_VARIANT_FLAGS} added to the flags.
function(dos_compile objects_var subdir)
  set(objects)
  set(DOS_CXX_FLAGS ${DOS_CXX_FLAGS} ${DOS_VARIANT_FLAGS})
  foreach(source ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" name ${rel})
    set(object ${DOS_OUT}/${subdir}/${name}.o)
    if(source MATCHES "\\.S$")
      add_custom_command(
        OUTPUT ${object}
        COMMAND ${CMAKE_CXX_COMPILER} ${DOS_CXX_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "DOS: assembling ${rel}"
        VERBATIM)
    else()
      # Compiled to assembly first, so that the LOCK prefixes can be put
      # where DOSBox understands them (lock_first.cmake says why).
      add_custom_command(
        OUTPUT ${object}
        COMMAND ${CMAKE_CXX_COMPILER} ${DOS_CXX_FLAGS} -MD -MF ${object}.d -MT ${object} -S ${source} -o ${object}.raw.s
        COMMAND ${CMAKE_COMMAND} -DINPUT=${object}.raw.s -DOUTPUT=${object}.s -P ${DOS_DIR}/lock_first.cmake
        COMMAND ${CMAKE_CXX_COMPILER} -m16 -c ${object}.s -o ${object}
        DEPENDS ${source} ${DOS_DIR}/lock_first.cmake
        DEPFILE ${object}.d
        COMMENT "DOS: compiling ${rel}"
        VERBATIM)
    endif()
    list(APPEND objects ${object})
  endforeach()
  set(${objects_var} ${objects} PARENT_SCOPE)
endfunction()

# dos_link(TARGET EXE_NAME OBJECTS...)
function(dos_link target exe_name)
  set(elf ${DOS_OUT}/${exe_name}.elf)
  set(exe ${DOS_OUT}/${exe_name})
  string(REPLACE ";" "|" objects "${ARGN}")
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${DOS_OBJDUMP} -DIMAGE=${exe_name} -DOBJECTS=${objects}
            -P ${DOS_DIR}/no_x87.cmake
    COMMAND ${DOS_LD} -m elf_i386 -T ${DOS_DIR}/tarve.ld --gc-sections --no-warn-rwx-segments
            -Map ${elf}.map -o ${elf} ${ARGN}
    COMMAND ${DOS_OBJCOPY} -O binary -j .header -j .startup -j .text -j .data -j .menu -j .transient ${elf} ${exe}
    DEPENDS ${ARGN} ${DOS_DIR}/tarve.ld ${DOS_DIR}/no_x87.cmake
    COMMENT "DOS: linking ${exe_name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${exe})
endfunction()

file(GLOB DOS_LIBC_SOURCES CONFIGURE_DEPENDS ${DOS_DIR}/libc/*.cpp)
file(GLOB DOS_PLATFORM_SOURCES CONFIGURE_DEPENDS ${DOS_DIR}/*.cpp)
file(GLOB DOS_GAME_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/game/dos/*.cpp ${CMAKE_SOURCE_DIR}/game/dos/*.S)

# dos_programs(SUFFIX FLAGS...): TARVE.EXE and VELT.EXE into ${DOS_OUT}, their
# targets named tarve_exe${SUFFIX} and velt_exe${SUFFIX}.
function(dos_programs suffix)
  set(DOS_VARIANT_FLAGS ${ARGN})
  file(MAKE_DIRECTORY ${DOS_OUT})
  dos_compile(DOS_RUNTIME_OBJECTS runtime ${DOS_LIBC_SOURCES} ${DOS_DIR}/crt0.S)
  dos_compile(DOS_TARVE_OBJECTS tarve ${CORE_SOURCES} ${DOS_PLATFORM_SOURCES} ${DOS_DIR}/isr_entry.S)
  # TARVE's link takes copies of the objects with its start-up sections renamed
  # (transient.cmake); VELT links the runtime as it is.
  set(DOS_TARVE_LINKED)
  string(REPLACE ";" "|" DOS_TARVE_INPUTS "${DOS_RUNTIME_OBJECTS};${DOS_TARVE_OBJECTS}")
  foreach(object ${DOS_RUNTIME_OBJECTS} ${DOS_TARVE_OBJECTS})
    get_filename_component(name ${object} NAME)
    list(APPEND DOS_TARVE_LINKED ${DOS_OUT}/linked/${name})
  endforeach()
  add_custom_command(
    OUTPUT ${DOS_TARVE_LINKED}
    COMMAND ${CMAKE_COMMAND} -DLIST=${DOS_DIR}/transient.list -DOBJCOPY=${DOS_OBJCOPY}
            -DOUTPUT_DIR=${DOS_OUT}/linked -DOBJECTS=${DOS_TARVE_INPUTS}
            -P ${DOS_DIR}/transient.cmake
    DEPENDS ${DOS_RUNTIME_OBJECTS} ${DOS_TARVE_OBJECTS} ${DOS_DIR}/transient.list ${DOS_DIR}/transient.cmake
    COMMENT "DOS: marking TARVE's start-up sections"
    VERBATIM)
  dos_link(tarve_exe${suffix} TARVE.EXE ${DOS_TARVE_LINKED})

  # Where TARVE.EXE's bytes go, by section and by object, from the linker's map.
  find_program(DOS_PYTHON NAMES python3)
  if(DOS_PYTHON)
    add_custom_command(
      OUTPUT ${DOS_OUT}/TARVE.EXE.map.txt
      COMMAND ${DOS_PYTHON} ${DOS_DIR}/resident_map.py ${DOS_OUT}/TARVE.EXE.elf.map ${DOS_RESIDENT_LIMIT}
              > ${DOS_OUT}/TARVE.EXE.map.txt
      DEPENDS ${DOS_OUT}/TARVE.EXE ${DOS_DIR}/resident_map.py
      COMMENT "DOS: TARVE.EXE's memory map"
      VERBATIM)
    add_custom_target(tarve_exe_map${suffix} ALL DEPENDS ${DOS_OUT}/TARVE.EXE.map.txt)
  endif()

  if(DOS_GAME_SOURCES)
    # The option table is the Linux game's too.
    dos_compile(DOS_GAME_OBJECTS game ${DOS_GAME_SOURCES} ${CMAKE_SOURCE_DIR}/game/options.cpp)
    dos_link(velt_exe${suffix} VELT.EXE ${DOS_RUNTIME_OBJECTS} ${DOS_GAME_OBJECTS})
  endif()
endfunction()

# What the normal TARVE.EXE may keep while the game runs: the build fails
# above it (resident_map.py).
set(DOS_RESIDENT_LIMIT --limit 17024)
dos_programs("")
set(DOS_RESIDENT_LIMIT)
# The measuring build (platform/probe.h): the same programs with the timing
# points compiled in, in dos/probe, so that the normal TARVE.EXE carries none.
set(DOS_NORMAL_OUT ${DOS_OUT})
set(DOS_OUT ${DOS_NORMAL_OUT}/probe)
dos_programs(_probe -DTARVE_PROBE=1)
set(DOS_OUT ${DOS_NORMAL_OUT})
set(DOS_PROBE_OUT ${DOS_NORMAL_OUT}/probe)

# LOCKSTEP.COM, the bare serial loop the DOS benchmark measures TARVE.EXE
# against (tests/dos/reference), when nasm is there.
find_program(DOS_NASM NAMES nasm)
if(DOS_NASM)
  set(DOS_REFERENCE ${CMAKE_SOURCE_DIR}/tests/dos/reference/lockstep.asm)
  add_custom_command(
    OUTPUT ${DOS_OUT}/LOCKSTEP.COM
    COMMAND ${DOS_NASM} -f bin -w+all -o ${DOS_OUT}/LOCKSTEP.COM ${DOS_REFERENCE}
    DEPENDS ${DOS_REFERENCE}
    COMMENT "DOS: assembling LOCKSTEP.COM"
    VERBATIM)
  add_custom_target(lockstep_com ALL DEPENDS ${DOS_OUT}/LOCKSTEP.COM)
else()
  message(STATUS "LOCKSTEP.COM skipped: it needs nasm")
endif()

# DOSBox tests: each a Python script that starts its own DOSBox instances.
file(GLOB DOS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/dos/test_*.py)
foreach(test_source ${DOS_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_test(NAME dos.${test_name}
           COMMAND python3 ${test_source}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/dos)
  # 77: DOSBox, Xvfb or xdotool (or the host side) is missing here.
  # One DOS pair at a time, and two processors for it: a DOSBox at
  # cycles=max keeps a core busy, and a pair is two.
  set_tests_properties(dos.${test_name} PROPERTIES
    LABELS dos
    RESOURCE_LOCK dosbox
    PROCESSORS 2
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TARVE_DOS_BUILD=${DOS_OUT};TARVE_DOS_PROBE_BUILD=${DOS_PROBE_OUT};TARVE_BUILD=${CMAKE_BINARY_DIR};TARVE_SOURCE=${CMAKE_SOURCE_DIR};TARVE_BIN=$<TARGET_FILE:tarve>")
endforeach()
