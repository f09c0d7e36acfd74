// The diagnostics' module state, reset before and after every test of this folder.
#pragma once

#include <gtest/gtest.h>

#include "debug/bioscall_trace.h"
#include "debug/call_traces.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/exit_origin.h"
#include "debug/fn_trace.h"
#include "debug/frame_history.h"
#include "debug/parity_trace.h"
#include "debug/phase_sampler.h"
#include "debug/ram_read_watch.h"
#include "debug/unknown_dispatch.h"

namespace diag_test {

// The modules keep their records in globals, so without this the counts of one test would include
// those of the test before. The frame counter is set directly by tests and is therefore zeroed
// here too.
inline void reset_diagnostics()
{
    exit_origin_reset_for_test();
    debug_server_reset_for_test();
    unknown_dispatch_reset_for_test();
    bioscall_trace_reset_for_test();
    ram_read_watch_reset_for_test();
    frame_history_reset_for_test();
    thread_trace_clear();
    restore_trace_clear();
    fn_trace_reset_for_test();
    phase_sampler_reset_for_test();
    parity_trace_reset_for_test();
    device_trace_reset_for_test();
    s_frame_count = 0;
}

// SetUp guards against what tests outside this fixture left in the same process, and TearDown
// keeps this test's records from reaching them.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override { reset_diagnostics(); }
    void TearDown() override { reset_diagnostics(); }
};

}  // namespace diag_test
