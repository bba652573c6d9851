/*
 * Checks how system errors become kind names and readable texts, and that the file helpers report
 * their failures with those texts. The error codes come as plain errno values, Boost codes and
 * standard library codes, which must agree with one another. The expected numbers, such as 98 for
 * an address in use, are those of Linux.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>

#include "support/sandbox.h"

namespace {

namespace fs = hostdesk::platform::fs;
using hostdesk::test::Sandbox;

TEST(ErrorKind, ErrnoValuesMapToTheirKindNames) {
  // Several numbers may share one kind, as EACCES and EPERM do, and EDOM stands for the values
  // without a kind of their own.
  const struct {
    int err;
    std::string_view kind;
  } cases[] = {
      {EADDRINUSE, "AddrInUse"},           {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {EINVAL, "InvalidInput"},     {ENOENT, "NotFound"},
      {EEXIST, "AlreadyExists"},           {ENOSPC, "StorageFull"},      {EXDEV, "CrossesDevices"},
      {ENOTEMPTY, "DirectoryNotEmpty"},    {EAGAIN, "WouldBlock"},       {ETXTBSY, "ExecutableFileBusy"},
      {EMFILE, "TooManyOpenFiles"},        {EIO, "InputOutputError"},    {ENAMETOOLONG, "InvalidFilename"},
      {ECONNREFUSED, "ConnectionRefused"}, {EPIPE, "BrokenPipe"},        {EDOM, "Uncategorized"},
      {ENOSYS, "Unsupported"},             {EOPNOTSUPP, "Unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::kind_name(fs::kind_of_errno(c.err)), c.kind) << c.err;
  EXPECT_EQ(
      fs::kind_name(fs::kind_of(boost::system::error_code(EADDRINUSE, boost::system::system_category()))),
      "AddrInUse");
  // This code belongs to Asio's own category, where its number is 2. Read as an errno that would
  // be ENOENT, so the category has to be considered along with the value.
  EXPECT_EQ(fs::kind_of(boost::system::error_code(boost::asio::error::eof)), fs::ErrorKind::UnexpectedEof);
  EXPECT_EQ(fs::kind_of(std::make_error_code(std::errc::permission_denied)), fs::ErrorKind::PermissionDenied);
}

TEST(ErrorKind, TextsNameTheSystemTextAndNumber) {
  EXPECT_EQ(fs::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(fs::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(fs::error_text(boost::system::error_code(ENOENT, boost::system::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(fs::error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
}

TEST(Files, DisplayPathReplacesBytesThatAreNotUtf8) {
  // The lone byte 0xff becomes U+FFFD, which is the three bytes EF BF BD in UTF-8; the rest of the
  // path is kept.
  EXPECT_EQ(fs::display_path(std::filesystem::path("/tmp/\xff.mkv")), "/tmp/\xEF\xBF\xBD.mkv");
}

TEST(Files, ReadTextModesAndFreeSpace) {
  Sandbox box(false);
  const auto good = box.write("good.json", "{\"a\":\"\xc3\xa9\"}");
  const auto bad = box.write("bad.json", "\xff\xfe");
  EXPECT_EQ(fs::read_text_file(good).value(), "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(fs::read_text_file(bad).error(), "stream did not contain valid UTF-8");
  // The plain reader returns the same bytes that the text reader just refused, since it makes no
  // demand on the encoding.
  EXPECT_EQ(fs::read_file(bad).value(), "\xff\xfe");
  EXPECT_EQ(fs::read_text_file(box.path("missing")).error(), "No such file or directory (os error 2)");
  // Linux lets a directory be opened for reading and fails at the read itself, so a read error
  // must not pass for an empty file.
  EXPECT_EQ(fs::read_text_file(box.root()).error(), "Is a directory (os error 21)");

  ASSERT_TRUE(fs::set_file_mode(good, 0600));
  // The mode comes back as permission bits alone; the raw st_mode of a regular file would be
  // 0100600.
  EXPECT_EQ(fs::file_mode(good).value(), 0600u);
  EXPECT_EQ(fs::set_file_mode(box.path("missing"), 0600).error(), "No such file or directory (os error 2)");

  auto space = fs::free_space(box.root());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(fs::free_space(box.path("missing")));
}

}  // namespace
