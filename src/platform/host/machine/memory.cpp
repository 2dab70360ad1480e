// Real-mode memory: the vector table, a sliver of BIOS ROM, other resident
// programs' handlers and TARVE's own image at its load segment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "abi/control_block.h"
#include "hw/pc.h"
#include "hw/pic.h"
#include "platform/host/machine/machine_internal.h"

namespace host {

namespace {

int memory_descriptor = -1;
uint8_t* memory_base = nullptr;

// The child (the game) maps the same pages: it is given a copy of the
// descriptor by name (run_program), and no other program inherits it.
void create_memory()
{
    memory_descriptor = memfd_create("tarve-real-mode", MFD_CLOEXEC);
    if (memory_descriptor < 0 || ftruncate(memory_descriptor, MEMORY_SIZE) != 0) {
        perror("tarve: real-mode memory");
        abort();
    }
    void* p = mmap(nullptr, MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memory_descriptor, 0);
    if (p == MAP_FAILED) {
        perror("tarve: real-mode memory");
        abort();
    }
    memory_base = static_cast<uint8_t*>(p);
}

void put_word(uint32_t address, uint16_t value)
{
    linear(address)[0] = uint8_t(value);
    linear(address)[1] = uint8_t(value >> 8);
}

uint16_t get_word(uint32_t address) { return uint16_t(linear(address)[0] | linear(address)[1] << 8); }

void put_bytes(FarPtr at, const uint8_t* bytes, size_t n) { memcpy(linear(linear_of(at)), bytes, n); }

void write_ivt(uint8_t number, FarPtr p)
{
    put_word(4u * number, p.offset);
    put_word(4u * number + 2, p.segment);
}

constexpr FarPtr bios_irq_default{BIOS_IRQ_DEFAULT, BIOS_SEGMENT};
constexpr FarPtr bios_iret{BIOS_IRET, BIOS_SEGMENT};

// push ax / mov al,20h / out 20h,al / pop ax / iret: a non-specific EOI
constexpr uint8_t IRQ_DEFAULT_CODE[] = {0x50, 0xB0, PIC_EOI, 0xE6, uint8_t(PIC_CMD), 0x58, IRET_OPCODE};
constexpr uint8_t IRET_CODE[] = {IRET_OPCODE};
// sti / jmp far (somewhere): the start of a resident program's handler
constexpr uint8_t BUSY_CODE[] = {0xFB, 0xEA, 0x00, 0x00, 0x00, 0x00};
// pushad: TARVE's entry stubs save all registers in full width first
constexpr uint8_t ENTRY_CODE[] = {0x66, 0x60, 0x1E, 0x06, IRET_OPCODE};
constexpr uint8_t FEATURE_ISA = 0x70;  // second 8259, real-time clock, INT 15h/4Fh hook

enum class Bus { isa, mca, none };
Bus bus = Bus::isa;

Bus bus_from_environment()
{
    const char* value = getenv("TARVE_BUS");
    if (!value || !*value || !strcasecmp(value, "isa")) return Bus::isa;
    if (!strcasecmp(value, "mca")) return Bus::mca;
    if (!strcasecmp(value, "none")) return Bus::none;
    fprintf(stderr, "tarve: TARVE_BUS=%s is not isa, mca or none; using isa\n", value);
    return Bus::isa;
}

void write_config_table()
{
    // Length word 8, model FC (AT), submodel, BIOS revision, feature bytes 1..5.
    uint8_t table[10] = {8, 0, 0xFC, 0x01, 0x00, FEATURE_ISA, 0, 0, 0, 0};
    if (bus == Bus::mca) {
        table[2] = 0xF8;  // PS/2 model 80
        table[BIOS_CONFIG_FEATURE_1] = FEATURE_ISA | BIOS_FEATURE_MICRO_CHANNEL;
    }
    put_bytes(FarPtr{BIOS_CONFIG_TABLE, BIOS_SEGMENT}, table, sizeof table);
}

// TARVE_IVT=60:busy,61:iret,62:null: vectors other programs hold.
void apply_ivt_setting(const char* value)
{
    char copy[512];
    snprintf(copy, sizeof copy, "%s", value);
    uint16_t busy_offset = 0;
    for (char* save = nullptr, *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        unsigned number;
        char kind[16];
        if (sscanf(item, "%x:%15s", &number, kind) != 2 || number > 0xFF) {
            fprintf(stderr, "tarve: TARVE_IVT entry \"%s\" is not VECTOR:busy|iret|null\n", item);
            continue;
        }
        if (!strcasecmp(kind, "null")) {
            write_ivt(uint8_t(number), FarPtr{0, 0});
        } else if (!strcasecmp(kind, "iret")) {
            write_ivt(uint8_t(number), bios_iret);
        } else if (!strcasecmp(kind, "busy")) {
            FarPtr handler{busy_offset, RESIDENT_SEGMENT};
            put_bytes(handler, BUSY_CODE, sizeof BUSY_CODE);
            write_ivt(uint8_t(number), handler);
            busy_offset = uint16_t(busy_offset + 0x10);
        } else {
            fprintf(stderr, "tarve: TARVE_IVT entry \"%s\" is not VECTOR:busy|iret|null\n", item);
        }
    }
}

FarPtr entry_stub(Handler which)
{
    return FarPtr{uint16_t(ENTRY_STUB_OFFSET + ENTRY_STUB_SIZE * uint16_t(which)), load_segment()};
}

// The segment must leave the vector table and BIOS data area alone and keep
// TARVE's image below the 640 KiB line.
constexpr uint32_t LOWEST_LOAD_SEGMENT = 0x0060;
constexpr uint32_t TOP_OF_CONVENTIONAL = 0xA0000;

uint16_t read_load_segment()
{
    const char* value = getenv("TARVE_LOAD_SEGMENT");
    if (!value || !*value) return DEFAULT_LOAD_SEGMENT;
    char* end = nullptr;
    unsigned long segment = strtoul(value, &end, 16);
    bool fits = segment >= LOWEST_LOAD_SEGMENT &&
                segment * 16 + CONTROL_BLOCK_OFFSET + sizeof(NetControlBlock) <= TOP_OF_CONVENTIONAL;
    if (*end || !fits) {
        fprintf(stderr, "tarve: TARVE_LOAD_SEGMENT=%s is not a hex segment from 0060 to 9FD0; using %04X\n",
                value, DEFAULT_LOAD_SEGMENT);
        return DEFAULT_LOAD_SEGMENT;
    }
    return uint16_t(segment);
}

}  // namespace

uint8_t* memory()
{
    if (!memory_base) create_memory();
    return memory_base;
}

int memory_fd()
{
    memory();
    return memory_descriptor;
}

uint16_t load_segment()
{
    static const uint16_t segment = read_load_segment();
    return segment;
}

void memory_reset()
{
    // Keep TARVE's control block: the core may have filled it before the
    // machine came up.
    uint32_t block = uint32_t(load_segment()) * 16 + CONTROL_BLOCK_OFFSET;
    memset(memory(), 0, block);
    memset(memory() + block + sizeof(NetControlBlock), 0, MEMORY_SIZE - block - sizeof(NetControlBlock));

    put_bytes(bios_irq_default, IRQ_DEFAULT_CODE, sizeof IRQ_DEFAULT_CODE);
    put_bytes(bios_iret, IRET_CODE, sizeof IRET_CODE);
    for (int number = 0; number < 0x60; number++) write_ivt(uint8_t(number), bios_iret);
    for (int irq = 0; irq < PIC_IRQ_LINES; irq++) write_ivt(uint8_t(PIC_IRQ_BASE_VECTOR + irq), bios_irq_default);
    for (int irq = 0; irq < PIC_IRQ_LINES; irq++) write_ivt(uint8_t(PIC2_IRQ_BASE_VECTOR + irq), bios_irq_default);

    bus = bus_from_environment();
    write_config_table();
    for (int which = 0; which < 3; which++)
        put_bytes(entry_stub(Handler(which)), ENTRY_CODE, sizeof ENTRY_CODE);
    if (const char* ivt = getenv("TARVE_IVT")) apply_ivt_setting(ivt);
}

bool bus_is_mca() { return bus == Bus::mca; }

bool is_bios_irq_default(FarPtr p) { return linear_of(p) == linear_of(bios_irq_default); }

}  // namespace host

using namespace host;

NetControlBlock& net_control_block =
    *reinterpret_cast<NetControlBlock*>(linear(uint32_t(load_segment()) * 16 + CONTROL_BLOCK_OFFSET));

FarPtr read_ivt_entry(uint8_t number) { return FarPtr{get_word(4u * number), get_word(4u * number + 2)}; }

uint8_t read_far_byte(FarPtr address) { return *linear(linear_of(address) & (MEMORY_SIZE - 1)); }

FarPtr handler_address(Handler which) { return entry_stub(which); }

uint32_t linear_address(const void* record)
{
    const uint8_t* p = static_cast<const uint8_t*>(record);
    if (p >= memory() && p < memory() + MEMORY_SIZE) return uint32_t(p - memory());
    // Records outside real-mode memory have no real-mode address.
    return 0;
}

bool system_config(FarPtr* table)
{
    if (bus == Bus::none) return false;
    *table = FarPtr{BIOS_CONFIG_TABLE, BIOS_SEGMENT};
    return true;
}

// INT 21h AH=25h / 35h: the vector table itself is the truth.
FarPtr get_vector(uint8_t number) { return read_ivt_entry(number); }

void set_vector(uint8_t number, FarPtr handler)
{
    // DOS writes both words with interrupts off, so no interrupt sees half a vector.
    InterruptState state = save_and_disable_interrupts();
    write_ivt(number, handler);
    restore_interrupts(state);
}
