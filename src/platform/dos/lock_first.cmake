# Moves the LOCK prefix in front of the size prefixes that 16-bit code puts
# on 32-bit and 32-bit-addressed instructions. The assembler writes
# "lock incl (%eax)" as 67 66 F0 FF 00; DOSBox's CPU takes an F0 that
# follows other prefixes as an instruction of its own and then runs FF 00
# without them, as "inc word [bx+si]". F0 67 66 FF 00 means the same to
# every x86 and runs right in DOSBox.
#   cmake -DINPUT=x.s -DOUTPUT=y.s -P lock_first.cmake
file(READ ${INPUT} text)
string(REPLACE "\tlock " "\t.byte 0xf0\n\t" text "${text}")
file(WRITE ${OUTPUT} "${text}")
