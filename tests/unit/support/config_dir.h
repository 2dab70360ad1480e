// A test that reads MODEM.CFG: the machine, the settings as at program start,
// a scratch directory of its own as the current directory, and the console
// captured.
#pragma once

#include <string>

#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

class ConfigDirTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // MODEM.CFG in the scratch directory, byte for byte.
    static void write_config(const std::string& bytes);
    // What was printed since SetUp. The capture ends here, so that the
    // test's own messages reach the screen again.
    static std::string output();

private:
    ScratchDir work_dir_;
};
