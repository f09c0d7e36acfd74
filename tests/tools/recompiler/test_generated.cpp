#include <gtest/gtest.h>

#include "runtime/recompiled/psx_cps.h"
#include "tests/tools/recompiler/harness.h"

TEST(Generated, CpsModeIsSetWhenLinked) { EXPECT_EQ(g_psx_cps_mode, 1); }
