/*
 * Checks that a Result carries either a value or an IoError, and that errno values map to error
 * kinds.
 */
#include "qentutil/src/io.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

using namespace qentutil::io;

TEST(IoResult, ValueAndErrorPaths) {
    Result<int> r = 7;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
    Result<int> e = IoError{ErrorKind::TimedOut, "ctx timeout"};
    // This goes through the conversion to bool, where the check above used ok().
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(e.error().debug_string(), "Custom { kind: TimedOut, error: \"ctx timeout\" }");
    EXPECT_EQ(e.value_or(3), 3);

    Result<std::string> s = "abc";  // converting construction
    EXPECT_EQ(s.value(), "abc");

    Result<void> v;
    EXPECT_TRUE(v.ok());
    Result<void> ve = IoError::other("x");
    EXPECT_EQ(ve.error().msg, "x");
}

TEST(IoResult, ErrnoKinds) {
    EXPECT_EQ(from_errno(ENOENT).kind, ErrorKind::NotFound);
    EXPECT_EQ(from_errno(EACCES, "open").kind, ErrorKind::PermissionDenied);
    // rfind from position 0 can match only at the start, so the prefix is pinned while the
    // system's own message text stays free to vary.
    EXPECT_EQ(from_errno(EACCES, "open").msg.rfind("open: ", 0), 0u);
    EXPECT_EQ(kind_name(ErrorKind::UnexpectedEof), "UnexpectedEof");
}
