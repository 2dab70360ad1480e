// The automatic choices: the UART's address and IRQ from the port number,
// and a free software interrupt for the game.
#include <stdio.h>

#include "hw/com.h"
#include "hw/pc.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

constexpr int16_t FIRST_NET_VECTOR = 0x60;
constexpr int16_t LAST_NET_VECTOR = 0x66;

// Vectors a PC cannot do without: the processor's exceptions, the 8259s'
// hardware interrupts (the UART's own among them), the BIOS's services and
// tables, DOS's reserved range. Hooking one for the game would leave the PC
// without its handler while TARVE runs, and put the UART's vector and the
// game's over each other.
struct ReservedVectors {
    uint8_t first;
    uint8_t last;
    const char* owner;
};
const ReservedVectors reserved_vectors[] = {
    {0x00, 0x07, "the processor"},
    {0x08, 0x0F, "the first interrupt controller"},
    {0x10, 0x1F, "the BIOS"},
    {0x20, 0x3F, "DOS"},
    {0x40, 0x5F, "the BIOS"},
    {0x70, 0x77, "the second interrupt controller"},
};

void fill_from(const int16_t* port_table, const int16_t* irq_table)
{
    // com is 1 to 4 once the reader has run; anything else takes port 1's row
    // rather than reading past the tables.
    int row = settings.com >= 1 && settings.com <= COM_PORT_COUNT ? settings.com - 1 : 0;
    if (settings.irq == -1)
        settings.irq = irq_table[row];
    if (settings.port == AUTOMATIC_PORT)
        settings.port = (uint16_t)port_table[row];
}

// A vector nobody uses is null or points at a lone IRET.
bool vector_is_free(int16_t vector)
{
    FarPtr entry = read_ivt_entry((uint8_t)vector);
    return far_is_null(entry) || read_far_byte(entry) == IRET_OPCODE;
}

}  // namespace

void find_uart()
{
    FarPtr table;
    if (!system_config(&table)) {
        fill_from(isa_port_table, isa_irq_table);
        return;
    }
    FarPtr feature = {(uint16_t)(table.offset + BIOS_CONFIG_FEATURE_1), table.segment};
    if (read_far_byte(feature) & BIOS_FEATURE_MICRO_CHANNEL)
        fill_from(mca_port_table, mca_irq_table);
    else
        fill_from(isa_port_table, isa_irq_table);
    printf("Looking for UART at port 0x%x, irq %d...\n\n", (unsigned)settings.port, (int)settings.irq);
}

void find_net_vector()
{
    for (settings.vector = FIRST_NET_VECTOR; settings.vector <= LAST_NET_VECTOR; ++settings.vector) {
        if (vector_is_free(settings.vector))
            return;
    }
    printf("Warning: no NULL or iret interrupt vectors were found in the 0x60 to 0x66\n"
           "range.  You can specify a vector with the VECTOR=0x<num> line in modem.cfg.\n"
           "Press a key to continue...\n");
    wait_key();
    settings.vector = LAST_NET_VECTOR;
}

const char* reserved_vector_owner(int16_t vector)
{
    // The game's vector is hooked by its low byte, as INT takes it.
    uint8_t hooked = uint8_t(vector);
    for (const ReservedVectors& r : reserved_vectors) {
        if (hooked >= r.first && hooked <= r.last)
            return r.owner;
    }
    return nullptr;
}
