#include "support/config_dir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "link/control_block.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "support/core_state.h"

void ConfigDirTest::SetUp()
{
    MachineTest::SetUp();
    reset_core_state();
    net_control_block.interrupt_number = 0;
    ASSERT_NE(getcwd(start_dir_, sizeof start_dir_), nullptr);
    snprintf(work_dir_, sizeof work_dir_, "%s", "/tmp/tarve-config-XXXXXX");
    ASSERT_NE(mkdtemp(work_dir_), nullptr);
    ASSERT_EQ(chdir(work_dir_), 0);
    host::capture_console(true);
}

void ConfigDirTest::TearDown()
{
    host::capture_console(false);
    unlink("modem.cfg");
    EXPECT_EQ(chdir(start_dir_), 0);
    rmdir(work_dir_);
    MachineTest::TearDown();
}

void ConfigDirTest::write_config(const std::string& bytes)
{
    FILE* file = fopen("modem.cfg", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

std::string ConfigDirTest::output()
{
    size_t length = 0;
    const char* text = host::captured_console(&length);
    std::string printed(text, length);
    host::capture_console(false);
    return printed;
}
