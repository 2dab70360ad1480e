/*
 * Gives each test a scratch directory as its working directory, where it writes modem.cfg, and
 * captures console output for it to check.
 */
#include "support/config_dir.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "abi/control_block.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "support/core_state.h"

void ConfigDirTest::SetUp()
{
    MachineTest::SetUp();
    net_control_block.interrupt_number = 0;
    ASSERT_TRUE(work_dir_.make("config"));
    ASSERT_TRUE(work_dir_.enter());
    host::capture_console(true);
}

void ConfigDirTest::TearDown()
{
    host::capture_console(false);
    work_dir_.remove();
    MachineTest::TearDown();
}

// Replaces any earlier file; empty bytes leave an empty one, since fwrite's 0 equals the size.
void ConfigDirTest::write_config(const std::string& bytes)
{
    FILE* file = fopen("modem.cfg", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

// Copies by length, so zero bytes survive, then ends the capture: call it once, after the last
// printing.
std::string ConfigDirTest::output()
{
    size_t length = 0;
    const char* text = host::captured_console(&length);
    std::string printed(text, length);
    host::capture_console(false);
    return printed;
}
