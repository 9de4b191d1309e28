/*
 * Checks that Error keeps its own copy of the message and becomes an IoError of the same kind and
 * text, by conversion or through to_io.
 */
#include "qentutil/src/errs.hpp"

#include <gtest/gtest.h>

using qentutil::errs::Error;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

TEST(ErrsError, ConvertsToIoErrorOfSameKind) {
    std::string msg = "x";
    Error e(msg, ErrorKind::NotFound);
    msg = "changed";  // the error owns its copy
    IoError io = e;
    EXPECT_EQ(io.kind, ErrorKind::NotFound);
    EXPECT_EQ(io.to_string(), "x");

    Result<void> r = Error("gone", ErrorKind::BrokenPipe).to_io();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (IoError{ErrorKind::BrokenPipe, "gone"}));
}
