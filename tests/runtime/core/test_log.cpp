/*
 * Captures both output streams and compares the exact text the log helpers write: the stream, the
 * prefix, the closing newline and the cut of an overlong message.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/psx_log.h"

TEST(Log, PrefixesAndStreams)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    psx_log("hello %d", 1);
    // This message brings its own newline and the others do not; each must still end in exactly
    // one.
    psx_rt_log("tick\n");
    psx_log_err("bad %s", "thing");
    psx_rt_log_err("worse");
    psx_log_line(stderr, "savestate: ", "slot %d", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "kestravin: hello 1\nkestravin runtime: tick\n");
    EXPECT_EQ(err, "kestravin: bad thing\nkestravin runtime: worse\nsavestate: slot 3\n");
}

TEST(Log, OverlongLineIsCutButStillEndsWithNewline)
{
    testing::internal::CaptureStderr();
    const std::string big(5000, 'x');
    psx_log_err("%s", big.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.rfind("kestravin: xxx", 0), 0u);
    // The limit of 2048 bytes includes the prefix and the newline.
    EXPECT_LT(err.size(), 2049u);
}
