// What the Windows back end does differently from the POSIX one: sharing modes, the system's own
// error numbers and texts, and "\" paths in double-byte code pages.
#include "core/platform-win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "core/error.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;
using testing::ErrorOf;
using testing::TempDir;
using testing::WriteFileBytes;

// A handle another program holds, opened with the given access and sharing.
class OpenedElsewhere {
 public:
  // OPEN_ALWAYS creates a missing file as an empty one, so a test that needs former content writes
  // it first. A refused open leaves INVALID_HANDLE_VALUE, which ok() reports and the destructor
  // must not pass to CloseHandle.
  OpenedElsewhere(const std::string& path, DWORD access, DWORD share)
      : handle_(::CreateFileA(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenedElsewhere() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Runs `action` and joins the code and text of the FileError it throws, as in "5 File access
// denied". Any other kind of exception passes through and fails the calling test.
std::string FileErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileError& e) {
    return std::to_string(e.code()) + " " + e.what();
  }
  return "no error";
}

TEST(Win32AppendToFile, CreatesThenAppendsByteForByte) {
  TempDir dir;
  // The length is given because the bytes hold a NUL: five for "one\r\n", the NUL and 0xFF make
  // seven. A string built from the literal alone would stop before the NUL.
  AppendToFile(dir / "a.log", std::string("one\r\n\0\xFF", 7));
  AppendToFile(dir / "a.log", "two\r\n");
  EXPECT_EQ(ReadFileBytes(dir / "a.log"), std::string("one\r\n\0\xFFtwo\r\n", 12));
}

TEST(Win32AppendToFile, ReadersMayLookOnWhileItWrites) {
  TempDir dir;
  WriteFileBytes(dir / "a.log", "old\r\n");
  // Windows checks sharing in both directions. The reader has to share writing, or the append's
  // FILE_APPEND_DATA access would be refused with a sharing violation.
  OpenedElsewhere reader(dir / "a.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.ok());
  AppendToFile(dir / "a.log", "new\r\n");
  EXPECT_EQ(ReadFileBytes(dir / "a.log"), "old\r\nnew\r\n");
}

TEST(Win32AppendToFile, FailuresCarryTheSystemsNumbers) {
  TempDir dir;
  WriteFileBytes(dir / "held.log", "kept\r\n");
  // Sharing only reading makes the append fail at its open with error 32, while the file can still
  // be read for the last check.
  OpenedElsewhere writer(dir / "held.log", GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(CreateDir(dir / "folder"));
  WriteFileBytes(dir / "file", "x");

  struct Case {
    std::string path;
    std::string expected;
  };
  // These are the two halves FileErrorOf joins. The missing folder and the path through a regular
  // file both come back from the open as number 3, so they share one text.
  const Case cases[] = {
      {dir / "held.log", "32 I/O error 32"},           // another writer holds it open
      {dir / "missing\\a.log", "3 Invalid filename"},  // a folder that does not exist
      {dir / "folder", "5 File access denied"},        // a folder where the file should be
      {dir / "file\\a.log", "3 Invalid filename"},     // a path through a regular file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileErrorOf([&] { AppendToFile(c.path, "new\r\n"); }), c.expected) << c.path;
  }
  // The refusal comes from the open, before a byte is written, so the former content has to be
  // intact.
  EXPECT_EQ(ReadFileBytes(dir / "held.log"), "kept\r\n");
}

TEST(Win32Paths, ExecutableDirectoryIsTheModulesFolderWithItsBackslash) {
  char module[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, module, sizeof module);
  ASSERT_GT(n, 0u);
  const std::string path(module, n);
  const std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
  // The + 1 keeps the backslash: for "C:\\t\\x.exe" rfind gives 4 and the first five bytes are
  // "C:\\t\\".
  EXPECT_EQ(dir, path.substr(0, path.rfind('\\') + 1));
  EXPECT_TRUE(DirectoryExists(dir));
}

TEST(Win32Paths, DirectoryPartCutsAfterTheLastBackslashOrColon) {
  // Value-initialised, so no byte is a lead byte and each one stands for itself.
  LeadByteTable single_byte{};
  LeadByteTable shift_jis{};  // lead bytes 0x81-0x9F and 0xE0-0xFC
  for (int b = 0x81; b <= 0x9F; ++b) shift_jis[b] = true;
  for (int b = 0xE0; b <= 0xFC; ++b) shift_jis[b] = true;

  struct Case {
    std::string path;
    const LeadByteTable* lead_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Taldrum\\taldrum.exe", &single_byte, "C:\\Program Files\\Taldrum\\"},
      {"C:taldrum.exe", &single_byte, "C:"},
      {"taldrum.exe", &single_byte, ""},
      {"\\\\server\\share\\t.exe", &single_byte, "\\\\server\\share\\"},
      // "\x83\x5C" is one katakana letter whose trail byte is the code of "\".
      {"C:\\a\\\x83\x5C.exe", &shift_jis, "C:\\a\\"},
      {"C:\\a\\\x83\x5C\\t.exe", &shift_jis, "C:\\a\\\x83\x5C\\"},
      // In a single-byte code page the same bytes are two characters, the second a "\".
      {"C:\\a\\\x83\x5C.exe", &single_byte, "C:\\a\\\x83\x5C"},
      // A lead byte at the very end has no trail byte to hide.
      {"C:\\a\\\x83", &shift_jis, "C:\\a\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPart(c.path, *c.lead_bytes), c.expected) << c.path;
  }
}

TEST(Win32Paths, DelimitersAreBackslashAndColon) {
  EXPECT_EQ(kPathDelimiter, '\\');
  EXPECT_TRUE(IsPathDelimiter('\\'));
  EXPECT_TRUE(IsPathDelimiter(':'));
  // "/" does not end a folder part here, so DirectoryPart would give "" for "a/b.txt".
  EXPECT_FALSE(IsPathDelimiter('/'));
  EXPECT_EQ(NativeFileName("2024\\1214.txt"), "2024\\1214.txt");
}

TEST(Win32Folders, CreateDirNeedsItsParent) {
  TempDir dir;
  // CreateDirectoryA makes just the last folder of a path, so the order of these three calls is
  // the test: the same name fails before its parent exists and succeeds after.
  EXPECT_FALSE(CreateDir(dir / "a\\b"));
  EXPECT_TRUE(CreateDir(dir / "a"));
  EXPECT_TRUE(CreateDir(dir / "a\\b"));
  EXPECT_TRUE(DirectoryExists(dir / "a\\b"));
  // A folder that is already there is a failure too, so false does not mean that the folder is
  // missing.
  EXPECT_FALSE(CreateDir(dir / "a"));
  WriteFileBytes(dir / "file", "x");
  EXPECT_FALSE(DirectoryExists(dir / "file"));
  EXPECT_FALSE(DirectoryExists(dir / "none"));
}

TEST(Win32SystemErrorText, IsTheSystemsTextWithoutItsFullStopAndLineBreak) {
  // The texts come in the system's language, so their form is checked and not their words.
  for (int code : {2, 3, 5, 32, 112, 10048 /* WSAEADDRINUSE */}) {
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '.') << code;
    // The cast matters for a text ending in a byte from 0x80 up: as a signed char it would be
    // negative and compare below a space.
    EXPECT_GT(static_cast<unsigned char>(text.back()), ' ') << code;
  }
  // A number the system has no text for makes FormatMessageA return 0, which leads to the fallback
  // text with the number in decimal.
  EXPECT_EQ(SystemErrorText(0x2FFFFFFF), "Unknown error 805306367");
}

TEST(Win32ReadWholeFile, ReadsBytesAndTakesAFolderOrNothingForNoFile) {
  TempDir dir;
  WriteFileBytes(dir / "t.ini", std::string("[a]\r\n\0x\xFF", 8));
  ASSERT_TRUE(CreateDir(dir / "folder"));
  EXPECT_EQ(ReadWholeFile(dir / "t.ini"), std::string("[a]\r\n\0x\xFF", 8));
  EXPECT_EQ(ReadWholeFile(dir / "none.ini"), std::nullopt);
  // A missing folder gives another error number than a missing file; IsMissing() takes both for
  // "no file".
  EXPECT_EQ(ReadWholeFile(dir / "none\\t.ini"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(dir / "folder"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(""), std::nullopt);
}

TEST(Win32ReadWholeFile, OthersMayReadMeanwhileButNotWrite) {
  TempDir dir;
  const std::string path = dir / "t.ini";
  WriteFileBytes(path, "[a]\r\n");
  {
    // The inner scope closes this handle before the writer below opens: it does not share writing,
    // so the writer would be refused.
    OpenedElsewhere reader(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(ReadWholeFile(path), "[a]\r\n");
  }
  // This handle shares reading and writing, so the refusal comes from the other side:
  // ReadWholeFile opens with FILE_SHARE_READ, which does not put up with a writer.
  OpenedElsewhere writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(ErrorOf([&] { ReadWholeFile(path); }),
            "Cannot open file \"" + path + "\". " + SystemErrorText(ERROR_SHARING_VIOLATION));
}

TEST(Win32ReplaceFileContent, ReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "t.ini";
  // The first text is the longer one: a write over the old bytes without cutting the file would
  // leave its tail behind "second".
  ReplaceFileContent(path, "first, and longer\r\n");
  ReplaceFileContent(path, "second\r\n");
  EXPECT_EQ(ReadFileBytes(path), "second\r\n");
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((dir / "*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  int files = 0;
  do {
    // The pattern "*" also finds "." and "..", which are folders and not counted. A temporary file
    // left beside t.ini would make the count 2.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  EXPECT_EQ(files, 1);
}

TEST(Win32ReplaceFileContent, RefusalsKeepTheFormerFile) {
  TempDir dir;
  const std::string read_only = dir / "ro.ini";
  WriteFileBytes(read_only, "kept\r\n");
  ASSERT_TRUE(::SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  // The read-only attribute is checked before the temporary file is made, so this refusal writes
  // nothing.
  EXPECT_EQ(ErrorOf([&] { ReplaceFileContent(read_only, "new"); }),
            "Cannot create file \"" + read_only + "\". " + SystemErrorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadFileBytes(read_only), "kept\r\n");
  ::SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);

  const std::string held = dir / "held.ini";
  WriteFileBytes(held, "kept\r\n");
  {
    // With no sharing at all the rename cannot replace the file. The new content has been written
    // to the temporary file by then, which is deleted again.
    OpenedElsewhere writer(held, GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.ok());
    const std::string message = ErrorOf([&] { ReplaceFileContent(held, "new"); });
    EXPECT_EQ(message.rfind("Cannot create file \"" + held + "\". ", 0), 0u) << message;
  }
  EXPECT_EQ(ReadFileBytes(held), "kept\r\n");

  // The temporary file would lie in the same missing folder, so its creation fails first; the
  // message still names the file asked for.
  const std::string nowhere = dir / "none\\t.ini";
  EXPECT_EQ(ErrorOf([&] { ReplaceFileContent(nowhere, "new"); }),
            "Cannot create file \"" + nowhere + "\". " + SystemErrorText(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace taldrum
