// TARVE.EXE's entry from the runtime.
#include "platform/core_entry.h"
#include "platform/dos/dos_platform.h"

int main(int argc, char** argv)
{
    dos_platform_start();
    tarve_main(argc, argv);
}
