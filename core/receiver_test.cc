// The receiver module end to end: real settings files, real log files and real UDP on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/taldrum_main.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::LogTexts;
using testing::PortHolder;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::SendDatagram;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

// Compared word for word with StartError and the error log. The receiver gives the same text for a
// port that is taken and for 65536, which is no port.
constexpr char kBindError[] = "Could not bind socket. Address and port are already in use.";

// Saturday, 14 December 2024, 09:05:07, with the days of the week counted from Sunday as 0. As the
// receiver's clock it fixes the names made from a pattern: yyyymmdd gives 20241214.
DateTime FixedMoment() {
  DateTime t;
  t.year = 2024;
  t.month = 12;
  t.day = 14;
  t.hour = 9;
  t.minute = 5;
  t.second = 7;
  t.day_of_week = 6;
  return t;
}

// A test writes its settings, calls Start, sends messages and then reads the files in dir_. What
// the listeners receive is stored when loop_ runs on the test's thread, or when the module is
// handed on or destroyed; a test that does neither finds no message file.
class ReceiverTest : public ::testing::Test {
 protected:
  // unhandled_ is declared after module_ and would be destroyed before it, yet the module's
  // destructor can still report a failure into it. The module therefore goes first, here.
  void TearDown() override { module_.reset(); }

  // The file is read by Start and looked at again by HandOnSockets, so it has to be written before
  // either call.
  void Settings(const std::string& text) { WriteFileBytes(dir_ / "taldrum.ini", text); }

  /// Starts the receiver in the test's folder; `kept`: sockets a module before it handed on.
  TDataModule_Main& Start(ListeningSockets kept = {}) {
    ReceiverEnvironment environment;
    environment.directory = dir_.path();
    // The listeners' hand-overs wait in this queue until the test runs it, which lets a test
    // decide when the main thread is busy.
    environment.main_thread = &loop_;
    environment.clock = FixedMoment;
    environment.locale = LocaleValues();
    // Takes the failures that could not be written to a log, for the test to look at.
    environment.handle_exception = [this](const std::string& message) {
      unhandled_.push_back(message);
    };
    // Taken over at the start, so a test sets its hook before it calls Start.
    environment.ShowFunction = ShowFunction;
    // The new module is complete before the assignment destroys the old one. A test that starts a
    // second module on the same ports or logs therefore resets module_ first.
    module_ = std::make_unique<TDataModule_Main>(std::move(environment), std::move(kept));
    return *module_;
  }

  /// A receiver of its own in `dir`, started with `settings`, for a table of start-ups.
  std::unique_ptr<TDataModule_Main> StartIn(const TempDir& dir, const std::string& settings) {
    // Sets no hook, locale or exception handler. The receiver works in `dir`, so the caller
    // declares the folder first and lets the receiver go before it.
    WriteFileBytes(dir / "taldrum.ini", settings);
    ReceiverEnvironment environment;
    environment.directory = dir.path();
    environment.main_thread = &loop_;
    environment.clock = FixedMoment;
    return std::make_unique<TDataModule_Main>(std::move(environment));
  }

  std::vector<std::string> Audit() const { return LogTexts(dir_ / "audit.log"); }
  std::vector<std::string> Errors() const { return LogTexts(dir_ / "error.log"); }
  std::string File(const std::string& name) const { return ReadFileBytes(dir_ / name); }
  // Compares the whole file, so a message too many, a missing one or a wrong order ends in false
  // when PumpUntil gives up, not in a partial match.
  bool WaitForFile(const std::string& name, const std::string& content) {
    return PumpUntil(loop_, [&] { return File(name) == content; });
  }

  /// The display hook the next Start gives the receiver.
  ShowFunctionType ShowFunction;
  TempDir dir_;
  EventLoop loop_;
  std::unique_ptr<TDataModule_Main> module_;
  std::vector<std::string> unhandled_;
};

TEST_F(ReceiverTest, WithoutSettingsFileItListensOn514AndWritesTheFourStartLines) {
  // The holder is a temporary: it takes the port to see whether it can be had and lets it go at
  // the end of the condition, before Start needs it.
  if (!PortHolder(514).holding()) GTEST_SKIP() << "UDP port 514 is taken or needs privileges";
  TDataModule_Main& receiver = Start();
  EXPECT_EQ(receiver.ReceiverStatus.ListenPort, 514);
  EXPECT_TRUE(receiver.ReceiverStatus.Started);
  EXPECT_EQ(receiver.ReceiverStatus.StartError, "");
  EXPECT_TRUE(receiver.IdUDPServer1().Active());
  // The buffer size that holds without a `buffer` key.
  EXPECT_EQ(receiver.IdUDPServer1().BufferSize, 8192);
  // The destructor writes "Exiting", so the module must be gone before the audit log is compared
  // with the full list.
  module_.reset();
  EXPECT_EQ(Audit(),
            (std::vector<std::string>{"Starting", "File format = ", "Syslog port = UDP 514, active",
                                      "File name change interval = 0 ms, inactive", "Exiting"}));
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, StartUpOutcomes) {
  const int taken = FreeUdpPort();
  // Holds the port until the end of the test, so the row that asks for it fails to bind.
  PortHolder holder(taken);
  ASSERT_TRUE(holder.holding());
  const std::string free_port = std::to_string(FreeUdpPort());
  struct Case {
    std::string settings;
    int32_t port;
    bool started;
    std::string start_error;
    std::vector<std::string> audit;
    std::vector<std::string> errors;
  };
  const std::string start = "Starting";
  const std::string no_format = "File format = ";
  const std::string no_timer = "File name change interval = 0 ms, inactive";
  // The start-up writes its lines in a fixed order: "Starting", the format, the port, the timer. A
  // listener that fails ends it after the second, with one line in the error log. A port of 0 or
  // -1 asks for no listener and counts as a good start. An interval of -1 is shown as an unsigned
  // 32-bit number, 2^32 - 1 = 4294967295, and is active.
  const Case cases[] = {
      {"[taldrum]\nport=0\n",
       0,
       true,
       "",
       {start, no_format, "Syslog port = UDP 0, inactive", no_timer},
       {}},
      {"[taldrum]\nport=-1\n",
       -1,
       true,
       "",
       {start, no_format, "Syslog port = UDP -1, inactive", no_timer},
       {}},
      {"[taldrum]\nport=" + std::to_string(taken) + "\n",
       taken,
       false,
       kBindError,
       {start, no_format},
       {std::string("Create: ") + kBindError}},
      {"[taldrum]\nport=65536\n",
       65536,
       false,
       kBindError,
       {start, no_format},
       {std::string("Create: ") + kBindError}},
      {"[taldrum]\nport=" + free_port + "\nbuffer=-1\n",
       std::stoi(free_port),
       false,
       "Range check error",
       {start, no_format},
       {"Create: Range check error"}},
      {"[taldrum]\nport=0\nchange_file_name=-1\nfile_name_format=%\\yyyy'.txt'\n",
       0,
       true,
       "",
       {start, "File format = %\\yyyy'.txt'", "Syslog port = UDP 0, inactive",
        "File name change interval = 4294967295 ms, active"},
       {}},
      {"[taldrum]\nport=0\nchange_file_name=60000\n",
       0,
       true,
       "",
       {start, no_format, "Syslog port = UDP 0, inactive",
        "File name change interval = 60000 ms, active"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    auto receiver = StartIn(dir, c.settings);
    EXPECT_EQ(receiver->ReceiverStatus.ListenPort, c.port);
    EXPECT_EQ(receiver->ReceiverStatus.Started, c.started);
    EXPECT_EQ(receiver->ReceiverStatus.StartError, c.start_error);
    // Holds for every row: each one either asks for no listener or cannot open it.
    EXPECT_FALSE(receiver->IdUDPServer1().Active());
    EXPECT_EQ(LogTexts(dir / "audit.log"), c.audit);
    EXPECT_EQ(LogTexts(dir / "error.log"), c.errors);
    // A start that failed still ends with "Exiting", written by the destructor.
    receiver.reset();
    EXPECT_EQ(LogTexts(dir / "audit.log").back(), "Exiting");
  }
}

TEST_F(ReceiverTest, AnUnreadableSettingsFileEndsTheStartUpBeforeTheListener) {
  testing::UnreadableFile unreadable(dir_ / "taldrum.ini");
  TDataModule_Main& receiver = Start();
  EXPECT_EQ(receiver.ReceiverStatus.ListenPort, 0);
  EXPECT_FALSE(receiver.ReceiverStatus.Started);
  // StartError belongs to the listener. The failure came before it, so it is empty although
  // Started is false, and the port was not read either.
  EXPECT_EQ(receiver.ReceiverStatus.StartError, "");
  EXPECT_EQ(Audit(), std::vector<std::string>{"Starting"});
  // The reason depends on the system, so its text comes from the helper that made the file
  // unreadable.
  EXPECT_EQ(Errors(),
            std::vector<std::string>{"Create: Cannot open file \"" + (dir_ / "taldrum.ini") +
                                     "\". " + unreadable.reason()});
}

TEST_F(ReceiverTest, AnUnwritableAuditLogEndsTheStartUpAtItsFirstStep) {
  // A folder of that name cannot be opened for appending, whatever rights the test runs with.
  std::filesystem::create_directory(dir_ / "audit.log");
  // The port is a usable one, so an inactive listener below shows that the start-up did not get
  // that far.
  Settings("[taldrum]\nport=" + std::to_string(FreeUdpPort()) + "\n");
  TDataModule_Main& receiver = Start();
  EXPECT_FALSE(receiver.ReceiverStatus.Started);
  EXPECT_FALSE(receiver.IdUDPServer1().Active());
  EXPECT_EQ(Errors(), std::vector<std::string>{"Create: File access denied"});
  // "Exiting" cannot be written either, which adds the second line, now with the prefix "Destroy".
  module_.reset();
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Create: File access denied",
                                                "Destroy: File access denied"}));
  // The error log could take both failures, so none was passed on to the platform.
  EXPECT_TRUE(unhandled_.empty());
}

TEST_F(ReceiverTest, WhenNeitherLogCanBeWrittenTheFailureGoesToThePlatform) {
  std::filesystem::create_directory(dir_ / "audit.log");
  std::filesystem::create_directory(dir_ / "error.log");
  Start();
  module_.reset();
  // One failure from the start and one from the end. They arrive as the bare text, without the
  // "Create: " and "Destroy: " of the error log.
  EXPECT_EQ(unhandled_, (std::vector<std::string>{"File access denied", "File access denied"}));
}

// keep_days: the service removes old message files at its start; the window never does, and
// without the key nothing goes and nothing is said.
TEST_F(ReceiverTest, RetentionRunsOnlyForAHostThatAsksAndOnlyWithKeepDays) {
  const std::string old_file = dir_ / "1.2.3.4/20241101.log";
  // Run for every row, because a row may have removed the file. "old\r\n" has the five bytes that
  // the retention line reports.
  const auto make_old = [&] {
    WriteFileBytes(old_file, "old\r\n");
    // Thirty days back by the real clock and not by FixedMoment, well past the seven days of
    // keep_days.
    std::filesystem::last_write_time(
        old_file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  };
  const std::string format = "[taldrum]\nport=0\nfile_name_format=%\\yyyymmdd'.log'\n";
  const std::string lines_before_retention[] = {"Starting", "File format = %\\yyyymmdd'.log'",
                                                "Syslog port = UDP 0, inactive",
                                                "File name change interval = 0 ms, inactive"};
  const struct {
    const char* name;
    std::string settings;
    bool host_removes;
    bool removed;
    std::vector<std::string> retention_lines;
  } cases[] = {
      {"service without the key", format, true, false, {}},
      {"service with keep_days=0", format + "keep_days=0\n", true, false, {}},
      {"window with keep_days", format + "keep_days=7\n", false, false, {}},
      {"service with keep_days", format + "keep_days=7\n", true, true,
       {"Retention: 1 file removed (5 bytes), older than "}},
      {"service, a pattern without a date",
       "[taldrum]\nport=0\nkeep_days=7\nfile_name_format=%\\'20241101.log'\n", true, false,
       {kRetentionInactive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below count lines from the start of the log, so each row needs a fresh one.
    std::filesystem::remove(dir_ / "audit.log");
    make_old();
    Settings(c.settings);
    ReceiverEnvironment environment;
    environment.directory = dir_.path();
    environment.main_thread = &loop_;
    environment.clock = FixedMoment;
    // This is what tells the service from the window: with false, keep_days in the settings has no
    // effect.
    environment.retention = c.host_removes;
    auto module = std::make_unique<TDataModule_Main>(std::move(environment));
    if (c.removed) {
      // Waits without running loop_, so the removal has to get by without the main thread. The
      // five lines are the four of the start and the retention line.
      EXPECT_TRUE(testing::WaitUntil([&] { return Audit().size() == 5; }));
      EXPECT_FALSE(testing::FileExists(old_file));
      // The sender's folder held nothing else and goes with its last file.
      EXPECT_FALSE(std::filesystem::exists(dir_ / "1.2.3.4"));
    }
    module.reset();
    EXPECT_EQ(c.removed, !testing::FileExists(old_file));
    std::vector<std::string> audit = Audit();
    // Four start lines and "Exiting" are the least there can be; with fewer the iterators below
    // would leave the vector.
    ASSERT_GE(audit.size(), 5u);
    EXPECT_EQ("Exiting", audit.back());
    // What stands between the four start lines and "Exiting" is what the retention said; for the
    // first three rows that is nothing.
    std::vector<std::string> retention(audit.begin() + 4, audit.end() - 1);
    // The cut-off's date is today's less seven days: only its form is fixed here.
    for (std::string& line : retention) {
      // Cuts the ten characters of the date, which leaves "older than " at the end as the table
      // has it.
      if (line.size() > 10 && line.rfind("Retention: 1 file", 0) == 0) line.resize(line.size() - 10);
    }
    EXPECT_EQ(c.retention_lines, retention);
    // The last row has another pattern and so another "File format" line. The name is compared as
    // a std::string, by its characters and not by its address.
    if (c.name != std::string("service, a pattern without a date")) {
      EXPECT_EQ(std::vector<std::string>(std::begin(lines_before_retention),
                                         std::end(lines_before_retention)),
                std::vector<std::string>(audit.begin(), audit.begin() + 4));
    }
  }
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, FilterKeepsOrDropsByTheSubstringLists) {
  struct Case {
    std::string lists;
    std::string message;
    bool kept;
  };
  // A list of only_substrings keeps a message that contains one of them and then decides alone:
  // "disk error" stays although "disk" is ignored. Without that list a message goes when it
  // contains an ignored text. Letter case counts, and an empty entry matches nothing, so as the
  // sole entry of only_substrings it drops "anything" and as an ignored text it drops nothing.
  const Case cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"[only_substrings]\n0=error\n", "disk error", true},
      {"[only_substrings]\n0=error\n", "disk ERROR", false},
      {"[only_substrings]\n0=error\n", "", false},
      {"[only_substrings]\n0=a\n1=b\n", "xbx", true},
      {"[only_substrings]\n0=\n", "anything", false},
      {"[only_substrings]\n0=error\n[ignore_substrings]\n0=disk\n", "disk error", true},
      {"[ignore_substrings]\n0=debug\n", "a debug line", false},
      {"[ignore_substrings]\n0=debug\n", "a DEBUG line", true},
      {"[ignore_substrings]\n0=debug\n", "", true},
      {"[ignore_substrings]\n0=\n", "anything", true},
      {"[ignore_substrings]\n0=longer than the text\n", "text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists + " / " + c.message);
    TempDir dir;
    // With port=0 there is no socket; the message is given to ProcessMessage directly and is in
    // its file when the call returns.
    auto receiver = StartIn(dir, "[taldrum]\nport=0\nfile_name_format='m.txt'\n" + c.lists);
    receiver->ProcessMessage("10.0.0.5", c.message);
    // A stored message gets a line break, so an empty one that was kept reads "\r\n" and differs
    // from one that was dropped.
    EXPECT_EQ(ReadFileBytes(dir / "m.txt"), c.kept ? c.message + "\r\n" : "");
  }
}

TEST_F(ReceiverTest, SeveralSendersLandInTheirOwnFoldersByteForByte) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) +
           "\nbuffer=32\nfile_name_format=%\\yyyymmdd'.log'\n");
  ASSERT_TRUE(Start().IdUDPServer1().Active());
  // Ten bytes: the nine written out and the NUL that closes the literal. The message thus has a
  // NUL and a line break inside and a NUL at its end, and all of them must reach the file.
  const std::string binary("a\0b\xff\xfe\x80\r\nc", 10);
  const std::string exact(32, 'x');
  SendDatagram("127.0.0.2", port, "first from two");
  SendDatagram("127.0.0.3", port, binary);
  SendDatagram("127.0.0.2", port, exact + "!");  // one byte over the buffer: no trace
  SendDatagram("127.0.0.2", port, exact);
  // An empty datagram is a message too and leaves an empty line.
  SendDatagram("127.0.0.4", port, "");
  const std::string two = "first from two\r\n" + exact + "\r\n";
  ASSERT_TRUE(WaitForFile("127.0.0.2/20241214.log", two) &&
              WaitForFile("127.0.0.4/20241214.log", "\r\n"));
  // Needs no wait of its own: this datagram was sent before the last ones of the two files waited
  // for above.
  EXPECT_EQ(File("127.0.0.3/20241214.log"), binary + "\r\n");
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, AFailingHookCostsOneErrorLineAndTheMessageStaysStored) {
  std::vector<std::string> shown;
  ShowFunction = [&](std::string_view host, std::string_view text) {
    // The message is in its file by the time the hook is called, so throwing here does not undo
    // it.
    if (text == "bad") throw Error("hook failed");
    shown.push_back(std::string(host) + " " + std::string(text));
  };
  Settings("[taldrum]\nport=0\nfile_name_format='m.txt'\n[ignore_substrings]\n0=skip\n");
  TDataModule_Main& receiver = Start();
  // "skip me" is dropped before the file and the hook, "bad" is stored but not shown, and "two"
  // shows that the receiver goes on after the failure.
  for (const char* text : {"one", "skip me", "bad", "two"})
    receiver.ProcessMessage("10.0.0.5", text);
  EXPECT_EQ(File("m.txt"), "one\r\nbad\r\ntwo\r\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"10.0.0.5 one", "10.0.0.5 two"}));
  EXPECT_EQ(Errors(), std::vector<std::string>{"ProcessMessage: call ShowFunction: hook failed"});
}

TEST_F(ReceiverTest, TheHookSeesEachMessageOnceAndOnlyOnceItIsInItsFile) {
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) + "\nfile_name_format='m.txt'\n");
  std::vector<std::string> shown;
  ShowFunction = [&](std::string_view, std::string_view text) {
    // Looks at the file from inside the hook, which is the moment the rule is about; a check after
    // the loop could not tell the order.
    const bool stored = File("m.txt").find(std::string(text) + "\r\n") != std::string::npos;
    shown.push_back(std::string(text) + (stored ? " stored" : " not yet stored"));
  };
  Start();
  std::vector<std::string> expected;
  for (const char* round : {"a", "b", "c"}) {
    // Sent before the loop runs, so the three of a round reach the main thread together, and
    // each round in a hand-over of its own.
    for (const char* text : {"one", "two", "three"}) {
      SendDatagram("127.0.0.2", port, std::string(round) + text);
      expected.push_back(std::string(round) + text + " stored");
    }
    // Waits for "at least", so a message shown twice ends the wait as well and is caught by the
    // comparison below.
    ASSERT_TRUE(PumpUntil(loop_, [&] { return shown.size() >= expected.size(); }));
  }
  // Stopping the module brings out whatever is still queued, so a late second showing would be in
  // the list.
  module_.reset();
  EXPECT_EQ(shown, expected);
}

TEST_F(ReceiverTest, AnUnwritableMessageFileCostsOneErrorLinePerMessage) {
  std::filesystem::create_directory(dir_ / "2024");  // the pattern names a folder
  // For FixedMoment the pattern yyyy gives "2024", the name of the folder made above.
  Settings("[taldrum]\nport=0\nfile_name_format=yyyy\n");
  TDataModule_Main& receiver = Start();
  receiver.ProcessMessage("10.0.0.5", "one");
  receiver.ProcessMessage("10.0.0.5", "two");
  // The second message is tried and reported like the first: a failure is not remembered against
  // the file.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"LogMessage: File access denied",
                                                "LogMessage: File access denied"}));
}

TEST_F(ReceiverTest, ShutDownStoresWhatHadArrivedAndExitingStaysLast) {
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) +
           "\nfile_name_format='m.txt'\n[only_substrings]\n0=keep\n");
  Start();
  std::string expected;
  // Kept and dropped messages alternate, so the lists have to be applied to what the shut-down
  // stores as well.
  for (int i = 0; i < 5; ++i) {
    SendDatagram("127.0.0.2", port, "keep " + std::to_string(i));
    SendDatagram("127.0.0.2", port, "drop " + std::to_string(i));
    expected += "keep " + std::to_string(i) + "\r\n";
  }
  module_.reset();  // the main loop never ran
  // The whole burst was sent before the reset, so the messages waiting in the queue or the socket
  // are part of what the stop must store, in order.
  EXPECT_EQ(File("m.txt"), expected);
  EXPECT_EQ(Audit().back(), "Exiting");
}

TEST_F(ReceiverTest, HandOversStoreTheMessagesOfSeveralFilesInOrder) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) +
           "\nfile_name_format=%'.log'\n[ignore_substrings]\n0=skip\n");
  Start();
  std::vector<std::string> expected(3);
  for (int i = 0; i < 900; ++i) {
    const int sender = i % 3;
    const std::string text = (i % 7 == 0 ? "skip " : "message ") + std::to_string(i);
    SendDatagram("127.0.0." + std::to_string(2 + sender), port, text);
    if (i % 7 != 0) expected[sender] += text + "\r\n";
    if (i % 150 == 0) loop_.RunWaiting();  // some hand-overs while datagrams still arrive
  }
  for (int sender = 0; sender < 3; ++sender) {
    const std::string name = "127.0.0." + std::to_string(2 + sender) + ".log";
    // On a failure the size is printed and not the content, which would be hundreds of lines.
    ASSERT_TRUE(WaitForFile(name, expected[sender])) << name << ": " << File(name).size();
  }
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, ShutDownStoresAFullQueueBeforeExiting) {
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) + "\nfile_name_format='m.txt'\n");
  Start();
  std::string expected;
  // All of these wait for the main thread together, so the stop has to empty a long queue and not
  // just a last message.
  for (int i = 0; i < 2000; ++i) {
    const std::string text = "message " + std::to_string(i);
    SendDatagram("127.0.0.1", port, text);
    expected += text + "\r\n";
  }
  // Let the listener take them all from the socket into its queue; the main thread takes none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Nothing has run loop_ so far. A file here would mean that the listener's thread stores
  // messages itself.
  EXPECT_FALSE(testing::FileExists(dir_ / "m.txt"));
  module_.reset();
  EXPECT_EQ(File("m.txt"), expected);
  EXPECT_EQ(Audit().back(), "Exiting");
}

// The sum of the counts of the error log's "UDPRead: <n> datagrams lost: receive buffer full".
uint64_t ReportedLosses(const std::vector<std::string>& errors) {
  const std::string prefix = "UDPRead: ";
  const std::string suffix = " datagrams lost: receive buffer full";
  uint64_t lost = 0;
  for (const std::string& line : errors) {
    if (line.starts_with(prefix) && line.ends_with(suffix)) {
      // The count is what lies between prefix and suffix: "UDPRead: 12 datagrams lost: receive
      // buffer full" adds 12. Lines about other things do not count.
      lost += std::stoull(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
    }
  }
  return lost;
}

TEST_F(ReceiverTest, AMainThreadThatStallsLosesNoDatagramSilently) {
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) + "\nfile_name_format='m.txt'\n");
  // The hook of the first message holds the main thread until a burst has been sent, and a little
  // longer: a slow disk, a display that does not keep up.
  testing::Watched<bool> stalled(false);
  // The two flags tie the threads together: the hook sets `stalled` and waits for `sent`, the
  // sender waits for `stalled` and sets `sent`. The burst thus falls entirely into the time when
  // the main thread takes nothing.
  testing::Watched<bool> sent(false);
  const auto set = [](bool value) { return value; };
  ShowFunction = [&](std::string_view, std::string_view text) {
    // The messages of the burst pass through the same hook and must not stall it again.
    if (text != "stall") return;
    stalled.Set(true);
    sent.WaitUntil(set);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  Start();
  SendDatagram("127.0.0.2", port, "stall");
  constexpr int kBurst = 3000;
  // A thread of its own, because the test's thread runs loop_ and is the one held in the hook.
  std::thread sender([&] {
    stalled.WaitUntil(set);
    for (int i = 0; i < kBurst; ++i) {
      std::string text = "burst " + std::to_string(i) + " ";
      // Pads each datagram to 500 bytes, so the burst comes to 1.5 million bytes. The filler is
      // "x", so "burst " occurs once in each message.
      text.resize(500, 'x');
      SendDatagram("127.0.0.3", port, text);
    }
    sent.Set(true);
  });
  // Counts messages by the word they begin with. "stall" has no such word and is left out.
  const auto stored = [&] {
    const std::string content = File("m.txt");
    uint64_t count = 0;
    for (size_t at = content.find("burst "); at != std::string::npos;
         at = content.find("burst ", at + 1)) {
      ++count;
    }
    return count;
  };
  // The files are read only after the sender has finished. The result is not asserted here,
  // because the thread must be joined before the test can end.
  PumpUntil(loop_, [&] { return sent.Get() && stored() + ReportedLosses(Errors()) >= kBurst; });
  sender.join();
  // An exact sum: a datagram that vanished makes it too small, one that was stored and also
  // reported lost makes it too large.
  EXPECT_EQ(stored() + ReportedLosses(Errors()), static_cast<uint64_t>(kBurst))
      << "stored " << stored() << ", reported lost " << ReportedLosses(Errors());
}

TEST_F(ReceiverTest, LoggerAsAClientLandsInTheExpectedFile) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logger";
  const int port = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(port) + "\nfile_name_format=%'.log'\n");
  Start();
  const std::string command = "logger --udp --server 127.0.0.1 --port " + std::to_string(port) +
                              " -t taldrum-test 'hello from logger'";
  // Can run on the test's thread: a sender of datagrams does not wait for the receiver, so loop_
  // may stand still meanwhile.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    // logger puts a header of its own before the text, so the end of the line is looked for and
    // not the whole file.
    return File("127.0.0.1.log").find("hello from logger\r\n") != std::string::npos;
  }));
  EXPECT_NE(File("127.0.0.1.log").find("taldrum-test"), std::string::npos);
}

// --- TCP ---

// Runs `command` through the shell on a thread of its own while the main thread carries out
// hand-overs, as it would in a running receiver; returns the command's exit status.
int RunWhilePumping(MainThreadQueue& loop, const std::string& command) {
  // Set after `status`, and atomic because the main thread polls it while the command runs.
  std::atomic<bool> done{false};
  int status = -1;
  std::thread runner([&] {
    status = std::system(command.c_str());
    done = true;
  });
  PumpUntil(
      loop, [&] { return done.load(); }, std::chrono::seconds(60));
  // Waits for the command even when the 60 seconds have run out. It also makes the runner's write
  // to `status` visible here.
  runner.join();
  return status;
}

TEST_F(ReceiverTest, TcpPortStartUpOutcomes) {
  const int held = testing::FreeTcpPort();
  // This port and the UDP one below are held for the whole test, for the rows whose listener must
  // fail.
  testing::TcpPortHolder holder(held);
  ASSERT_TRUE(holder.holding());
  const int held_udp = FreeUdpPort();
  PortHolder udp_holder(held_udp);
  ASSERT_TRUE(udp_holder.holding());
  const int free_tcp = testing::FreeTcpPort();
  const std::string tcp = std::to_string(free_tcp);
  char hex[16];
  // Settings may give a number in hexadecimal after a "$": port 40000 is written as "$9C40". The
  // row that uses it expects the decimal number in the audit log.
  std::snprintf(hex, sizeof hex, "$%X", free_tcp);
  const std::string start = "Starting";
  const std::string no_format = "File format = ";
  const std::string udp_off = "Syslog port = UDP 0, inactive";
  const std::string no_timer = "File name change interval = 0 ms, inactive";
  const std::string tcp_failed = std::string("Create: TCP: ") + kBindError;
  struct Case {
    std::string settings;
    bool tcp_active;
    std::vector<std::string> audit;
    std::vector<std::string> errors;
    std::string failure;  // StartFailure(): what the service host reports to its supervisor
  };
  // The four lines of a start that has nothing to say about TCP.
  const std::vector<std::string> as_today = {start, no_format, udp_off, no_timer};
  const std::string udp_failed = std::string("Create: ") + kBindError;
  // Two rules run through the rows. A TCP listener that fails is told as "inactive" and the
  // start-up goes on to its last line, whereas a failed UDP listener leaves out its own line and
  // the timer's. When both fail, StartFailure() names the UDP failure, without a prefix; a TCP
  // failure alone begins with "TCP: ".
  const Case cases[] = {
      // Without a positive tcp_port everything is as it was: no line, no listener.
      {"[taldrum]\nport=0\n", false, as_today, {}, ""},
      {"[taldrum]\nport=0\ntcp_port=0\n", false, as_today, {}, ""},
      {"[taldrum]\nport=0\ntcp_port=-5\n", false, as_today, {}, ""},
      {"[taldrum]\nport=0\ntcp_port=601 ; syslog\n", false, as_today, {}, ""},
      {"[taldrum]\nport=0\ntcp_port=" + tcp + "\n",
       true,
       {start, no_format, udp_off, "Syslog port = TCP " + tcp + ", active", no_timer},
       {},
       ""},
      {"[taldrum]\nport=0\nTCP_PORT=" + std::string(hex) + "\n",
       true,
       {start, no_format, udp_off, "Syslog port = TCP " + tcp + ", active", no_timer},
       {},
       ""},
      {"[taldrum]\nport=0\ntcp_port=" + std::to_string(held) + "\n",
       false,
       {start, no_format, udp_off, "Syslog port = TCP " + std::to_string(held) + ", inactive",
        no_timer},
       {tcp_failed},
       std::string("TCP: ") + kBindError},
      {"[taldrum]\nport=0\ntcp_port=65536\n",
       false,
       {start, no_format, udp_off, "Syslog port = TCP 65536, inactive", no_timer},
       {tcp_failed},
       std::string("TCP: ") + kBindError},
      {"[taldrum]\nport=0\nbuffer=-1\ntcp_port=" + tcp + "\n",
       false,
       {start, no_format, udp_off, "Syslog port = TCP " + tcp + ", inactive", no_timer},
       {"Create: TCP: Range check error"},
       "TCP: Range check error"},
      // A failed UDP activation still ends the rest of the start-up, but TCP is tried and told.
      {"[taldrum]\nport=" + std::to_string(held_udp) + "\ntcp_port=" + tcp + "\n",
       true,
       {start, no_format, "Syslog port = TCP " + tcp + ", active"},
       {udp_failed},
       kBindError},
      {"[taldrum]\nport=" + std::to_string(held_udp) + "\ntcp_port=" + std::to_string(held) +
           "\n",
       false,
       {start, no_format, "Syslog port = TCP " + std::to_string(held) + ", inactive"},
       {udp_failed, tcp_failed},
       kBindError},
      // Without tcp_port a failed UDP activation is as it always was.
      {"[taldrum]\nport=" + std::to_string(held_udp) + "\n",
       false,
       {start, no_format},
       {udp_failed},
       kBindError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    // Several rows use the same free TCP port. The receiver of one row is destroyed before the
    // next starts, which gives the port back.
    auto receiver = StartIn(dir, c.settings);
    EXPECT_EQ(receiver->IdTCPServer1().Active(), c.tcp_active);
    // The status the window shows is the UDP listener's, as before.
    EXPECT_EQ(receiver->ReceiverStatus.Started,
              std::find(c.errors.begin(), c.errors.end(), udp_failed) == c.errors.end());
    EXPECT_EQ(LogTexts(dir / "audit.log"), c.audit);
    EXPECT_EQ(LogTexts(dir / "error.log"), c.errors);
    EXPECT_EQ(receiver->StartFailure(), c.failure);
    receiver.reset();
    EXPECT_EQ(LogTexts(dir / "audit.log").back(), "Exiting");
  }
}

// A module stopped for another to start at once hands on the sockets whose ports the settings
// still name: what arrives in between, a datagram, a new connection's message, waits in them and
// is stored by the next module, under the next module's settings (a new buffer size included).
// A socket whose port changed is closed, after what it held was stored.
TEST_F(ReceiverTest, SocketsHandedOnKeepWhatArrivesBetweenTwoModules) {
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  const std::string ports = "[taldrum]\nport=" + std::to_string(udp) +
                            "\ntcp_port=" + std::to_string(tcp) + "\nfile_name_format=%'.log'\n";
  Settings(ports);
  Start();
  TcpClient before("127.0.0.2", tcp);
  ASSERT_TRUE(before.Send("before the reload\n"));
  // Makes sure the bytes have reached the receiver's side before anything else happens.
  ASSERT_TRUE(before.WaitDelivered());
  SendDatagram("127.0.0.1", udp, "datagram before");
  // A datagram that the thread has not taken when the hand-on begins waits in the socket for the
  // next module, so this one is waited for: the test is about what each module stores.
  ASSERT_TRUE(WaitForFile("127.0.0.1.log", "datagram before\r\n"));
  // Likewise a connection still waiting to be accepted waits for the next module.
  ASSERT_TRUE(WaitForFile("127.0.0.2.log", "before the reload\r\n"));
  // Written before the hand-on, which compares the running ports with the ones the file names now.
  // Only the buffer size changes, so both sockets stay in use.
  Settings(ports + "buffer=16\n");
  ListeningSockets sockets = module_->HandOnSockets();
  // Connections are read to their end and closed, as at a stop.
  EXPECT_EQ(File("127.0.0.2.log"), "before the reload\r\n");
  // An accepted connection does not move to the next module; a client has to connect again.
  EXPECT_TRUE(before.WaitClosedByPeer());
  ASSERT_TRUE(sockets.udp && sockets.tcp);
  EXPECT_EQ(sockets.udp_port, udp);
  EXPECT_EQ(sockets.tcp_port, tcp);
  // The listening sockets now belong to `sockets` and outlive the module.
  module_.reset();
  EXPECT_EQ(Audit().back(), "Exiting");

  // Between the two modules: the ports still take what is sent.
  SendDatagram("127.0.0.1", udp, "datagram between");
  // 25 bytes, too long for the next module's buffer of 16, so it must leave no trace. "datagram
  // between" has exactly 16 and fits, which shows that the new size already counts for what
  // waited.
  SendDatagram("127.0.0.1", udp, "longer than sixteen bytes");
  TcpClient between("127.0.0.3", tcp);
  // There is no module to accept this connection yet. It is completed by the system and waits in
  // the listening socket together with its text.
  ASSERT_TRUE(between.Send("tcp between\n"));

  // Moves the sockets in. They are already bound, so the start must not try to bind the same ports
  // again.
  EXPECT_EQ(Start(std::move(sockets)).StartFailure(), "");
  EXPECT_TRUE(WaitForFile("127.0.0.1.log", "datagram before\r\ndatagram between\r\n"));
  EXPECT_TRUE(WaitForFile("127.0.0.3.log", "tcp between\r\n"));
  SendDatagram("127.0.0.1", udp, "datagram after");
  EXPECT_TRUE(
      WaitForFile("127.0.0.1.log", "datagram before\r\ndatagram between\r\ndatagram after\r\n"));
  // The datagram that was too long is not counted as a loss, and it leaves no line in the error
  // log either.
  EXPECT_EQ(module_->IdUDPServer1().Dropped(), 0u);
  EXPECT_EQ(Errors(), std::vector<std::string>{});

  // Settings that fail before the listeners bind: what waited in the sockets is still stored.
  Settings(ports + "buffer=-1\n");
  // The ports are unchanged, so the sockets are handed on although the new buffer size will make
  // the start fail.
  sockets = module_->HandOnSockets();
  ASSERT_TRUE(sockets.udp && sockets.tcp);
  module_.reset();
  SendDatagram("127.0.0.1", udp, "into a failed start");
  TcpClient late("127.0.0.4", tcp);
  ASSERT_TRUE(late.Send("tcp into a failed start\n"));
  ASSERT_TRUE(late.WaitDelivered());
  EXPECT_EQ(Start(std::move(sockets)).StartFailure(), "Range check error");
  EXPECT_NE(File("127.0.0.1.log").find("into a failed start\r\n"), std::string::npos);
  EXPECT_EQ(File("127.0.0.4.log"), "tcp into a failed start\r\n");
  module_.reset();
  Settings(ports);
  // Started without sockets, so this module binds both ports itself. That works only if the failed
  // one has let go of them.
  Start();

  // New ports: nothing is handed on, the old ports are free again once the module is gone.
  const int other_udp = FreeUdpPort();
  Settings("[taldrum]\nport=" + std::to_string(other_udp) + "\nfile_name_format=%'.log'\n");
  // Sent just before its port is given up: the module must still store it, since no other will
  // read that socket.
  SendDatagram("127.0.0.1", udp, "old port");
  sockets = module_->HandOnSockets();
  // The UDP port is another one and the new settings have no tcp_port, so neither socket has a use
  // any more.
  EXPECT_FALSE(sockets.udp);
  EXPECT_FALSE(sockets.tcp);
  EXPECT_NE(File("127.0.0.1.log").find("old port\r\n"), std::string::npos);
  module_.reset();
  // Binding the old port is the proof that it was released.
  EXPECT_TRUE(PortHolder(udp).holding());
  // The connections this side closed wait out TIME_WAIT on the port.
  EXPECT_TRUE(testing::TcpPortHolder(tcp, /*reuse=*/true).holding());
}

// The sum of the counts of lines "<prefix><n> <unit> refused: sender not allowed (last <last>)".
uint64_t RefusedIn(const std::vector<std::string>& lines, const std::string& prefix,
                   const std::string& unit, const std::string& last) {
  uint64_t refused = 0;
  const std::string tail = " " + unit + " refused: sender not allowed (last " + last + ")";
  for (const std::string& line : lines) {
    // A report that names another last sender does not count, so a caller unsure of the last one
    // adds the sums for each.
    if (line.rfind(prefix, 0) != 0 || !line.ends_with(tail)) continue;
    refused += std::stoull(line.substr(prefix.size(), line.size() - tail.size() - prefix.size()));
  }
  return refused;
}

TEST_F(ReceiverTest, OnlyAllowedSendersAreStoredShownOrEvenConnected) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.3 arrive here from 127.0.0.1 (Wine)";
  }
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  // The second entry is no address, because 300 does not fit into a byte. It costs an error line
  // at the start and the entries around it still apply.
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\ntcp_per_sender=1\nfile_name_format=%'.log'\n[allowed_senders]\n0=127.0.0.2\n"
           "1=127.0.0.300\n2=10.0.0.0/8\n");
  std::vector<std::string> shown;
  ShowFunction = [&](std::string_view host, std::string_view) { shown.emplace_back(host); };
  Start();
  EXPECT_EQ(Errors(), std::vector<std::string>{"Create: allowed_senders: \"127.0.0.300\" is no "
                                               "address or CIDR block; skipped"});
  SendDatagram("127.0.0.3", udp, "refused");
  SendDatagram("127.0.0.3", udp, "refused too");
  TcpClient refused("127.0.0.4", tcp);
  // The refusal happens at the connection itself: the client is cut off without having sent
  // anything.
  EXPECT_TRUE(refused.WaitClosedByPeer());
  SendDatagram("127.0.0.2", udp, "by datagram");
  TcpClient kept("127.0.0.2", tcp);
  ASSERT_TRUE(kept.Send("by tcp\n"));
  // "by datagram\r\n" has 13 bytes and "by tcp\r\n" 8, together 21. The size is compared because
  // the two listeners may hand over in either order.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return File("127.0.0.2.log").size() == 21; }));
  // One connection per sender here: the second from the same address is refused.
  TcpClient second("127.0.0.2", tcp);
  // `kept` is still open, so its sender is at the limit of tcp_per_sender=1.
  EXPECT_TRUE(second.WaitClosedByPeer());
  EXPECT_EQ(module_->IdUDPServer1().Refused(), 2u);
  // Counts the sender that was not allowed. The connection over the limit is reported but not
  // counted here.
  EXPECT_EQ(module_->IdTCPServer1().Refused(), 1u);
  module_.reset();
  EXPECT_FALSE(testing::FileExists(dir_ / "127.0.0.3.log"));
  EXPECT_FALSE(testing::FileExists(dir_ / "127.0.0.4.log"));
  // The hook saw the two stored messages, both from the allowed sender, and none of the refused
  // ones.
  EXPECT_EQ(shown, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
  const std::vector<std::string> errors = Errors();
  // The first refusal is reported at once, those within the next second by the stop at last.
  EXPECT_EQ(RefusedIn(errors, "UDPRead: ", "datagrams", "127.0.0.3"), 2u);
  EXPECT_EQ(RefusedIn(errors, "TCPRead: ", "connections", "127.0.0.4"), 1u);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "TCPRead: connection from 127.0.0.2 refused: 1 connections from this sender "
                      "are open"),
            errors.end());
  // One line for the bad entry, two for the refused datagrams, one for the refused connection and
  // one for the connection over the limit.
  EXPECT_EQ(errors.size(), 5u) << ::testing::PrintToString(errors);
}

TEST_F(ReceiverTest, TcpMessagesTakeTheRoadOfDatagrams) {
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\nbuffer=32\nfile_name_format=%'.log'\n[ignore_substrings]\n0=skip\n");
  std::vector<std::string> shown;
  ShowFunction = [&](std::string_view host, std::string_view text) {
    const bool stored =
        File(std::string(host) + ".log").find(std::string(text) + "\r\n") != std::string::npos;
    shown.push_back(std::string(host) + " " + std::string(text) + (stored ? "" : " not stored"));
  };
  ASSERT_TRUE(Start().IdTCPServer1().Active());
  // Six bytes with a NUL and a closing CR. A frame with a count takes them as they are, and the
  // line break in the file follows that CR.
  const std::string binary("a\0b\xff\x80\r", 6);
  const std::string exact(32, 'x');
  TcpClient first("127.0.0.2", tcp);
  TcpClient second("127.0.0.2", tcp);
  // Two frames with their length in front: "<13>one" has 7 bytes, and the binary text follows at
  // once behind its own count.
  ASSERT_TRUE(first.Send("7 <13>one" + std::to_string(binary.size()) + " " + binary));
  // Lines ended by LF: one that the list drops, one of 33 bytes that is too long for the buffer of
  // 32, and one that just fits.
  ASSERT_TRUE(second.Send("skip this\n" + exact + "!\n" + exact + "\n"));
  // The same connection goes over from counted frames to a line, so the framing is told apart
  // message by message.
  ASSERT_TRUE(first.Send("<13>two\n"));
  SendDatagram("127.0.0.1", udp, "by datagram");
  const std::string expected = "<13>one\r\n" + binary + "\r\n<13>two\r\n";
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    const std::string file = File("127.0.0.2.log");
    // Stored from TCP are the three messages of the first connection and the 32 bytes of the
    // second, with 2 for its line break.
    return file.size() == expected.size() + exact.size() + 2 &&
           File("127.0.0.1.log") == "by datagram\r\n";
  }));
  // Each connection's messages in their order; the connections' own order is the listener's.
  const std::string file = File("127.0.0.2.log");
  std::string without_exact = file;
  // Takes out the second connection's line wherever it fell, which leaves the first connection's
  // messages in an order that can be compared.
  without_exact.erase(without_exact.find(exact + "\r\n"), exact.size() + 2);
  EXPECT_EQ(without_exact, expected);
  // Three messages of the first connection, one of the second and the datagram.
  EXPECT_EQ(shown.size(), 5u);
  for (const std::string& line : shown)
    EXPECT_EQ(line.find("not stored"), std::string::npos) << line;
  // The line of 33 bytes. It is counted, but it does not end the connection or cost an error line.
  EXPECT_EQ(module_->IdTCPServer1().Skipped(), 1u);
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

// A main thread that lags finds tens of thousands of messages in one hand-over, from several
// senders at once: each is stored once, in its sender's file and order, the lists still apply,
// and the hook sees each stored one after it is in its file.
TEST_F(ReceiverTest, AHandOverOfTensOfThousandsKeepsEachSendersOrderAndTheLists) {
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp) +
           "\nfile_name_format=%'.log'\n[ignore_substrings]\n0=skip\n");
  size_t shown = 0;
  size_t shown_unstored = 0;
  ShowFunction = [&](std::string_view host, std::string_view text) {
    ++shown;
    // Only the last one of each sender is looked up: reading the file for each would be slow.
    if (text.ends_with(" 9999") &&
        File(std::string(host) + ".log").find(std::string(text) + "\r\n") == std::string::npos) {
      ++shown_unstored;
    }
  };
  Start();
  constexpr int kSenders = 3;
  constexpr int kMessages = 10000;  // per sender
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::vector<std::string> expected(kSenders);
  size_t stored = 0;
  for (int sender = 0; sender < kSenders; ++sender) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0." + std::to_string(2 + sender), tcp));
    std::string frames;
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = (i % 7 == 3 ? "skip " : "message ") + std::to_string(i);
      frames += text + "\n";
      // The rest of 3 picks 1429 of a sender's 10000 numbers, 3, 10, 17 and so on, so 8571 are
      // stored for each sender and 25713 for the three.
      if (i % 7 != 3) {
        expected[sender] += text + "\r\n";
        ++stored;
      }
    }
    ASSERT_TRUE(clients.back()->Send(frames));
  }
  // Every client's bytes must have arrived before the pause below, or the first hand-over would be
  // a small one.
  for (const auto& client : clients) ASSERT_TRUE(client->WaitDelivered());
  // The listener queues them meanwhile; the main thread takes none until it is pumped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int sender = 0; sender < kSenders; ++sender) {
    const std::string name = "127.0.0." + std::to_string(2 + sender) + ".log";
    ASSERT_TRUE(WaitForFile(name, expected[sender])) << name << ": " << File(name).size();
  }
  // Equal counts: the hook was called once for a stored message and not at all for a dropped one.
  EXPECT_EQ(shown, stored);
  EXPECT_EQ(shown_unstored, 0u);
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, ABadTcpFrameCostsItsConnectionAndOneErrorLine) {
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp) + "\nfile_name_format='m.txt'\n");
  Start();
  TcpClient client("127.0.0.2", tcp);
  // "4 kept" is a good frame. The 11 digits right behind it are read as the next count, which is
  // not accepted, so the connection ends there and " lost" does not become a message.
  ASSERT_TRUE(client.Send("4 kept12345678901 lost"));
  EXPECT_TRUE(client.WaitClosedByPeer());
  // Waits for both: the message before the bad frame is stored, and the error is reported.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !Errors().empty() && File("m.txt") == "kept\r\n"; }));
  ASSERT_EQ(Errors().size(), 1u);
  // Compares just the beginning, up to the colon after the client's address; what follows is not
  // fixed here.
  EXPECT_EQ(Errors()[0].rfind("TCPRead: 127.0.0.2:", 0), 0u) << Errors()[0];
}

TEST_F(ReceiverTest, ShutDownStoresWhatTcpConnectionsHadDeliveredBeforeExiting) {
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp) +
           "\nfile_name_format=%'.log'\n[only_substrings]\n0=keep\n");
  Start();
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::map<std::string, std::string> expected;
  for (int c = 0; c < 3; ++c) {
    const std::string peer = "127.0.0." + std::to_string(2 + c);
    clients.push_back(std::make_unique<TcpClient>(peer, tcp));
    std::string burst;
    for (int i = 0; i < 500; ++i) {
      burst += "keep " + std::to_string(i) + "\ndrop " + std::to_string(i) + "\n";
      expected[peer] += "keep " + std::to_string(i) + "\r\n";
    }
    // Has no LF. When the stop ends the connection, the text that is left over counts as a
    // complete message.
    burst += "keep the unterminated last";
    expected[peer] += "keep the unterminated last\r\n";
    ASSERT_TRUE(clients.back()->Send(burst));
    // A stop stores what had been delivered, so the test first makes sure that this is the whole
    // burst.
    ASSERT_TRUE(clients.back()->WaitDelivered());
  }
  module_.reset();  // the main loop never ran
  // Each sender has its own file, so the order is checked per connection; between connections none
  // is promised.
  for (const auto& [peer, content] : expected) EXPECT_EQ(File(peer + ".log"), content) << peer;
  EXPECT_EQ(Audit().back(), "Exiting");
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, LoggerOverTcpWithBothFramings) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logger";
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp) + "\nfile_name_format=%'.log'\n");
  Start();
  const std::string logger =
      "logger --tcp --server 127.0.0.1 --port " + std::to_string(tcp) + " -t taldrum-test ";
  // The loop is run while logger does its work, and the second command starts after the first has
  // ended, which fixes the order checked below.
  ASSERT_EQ(RunWhilePumping(loop_, logger + "--octet-count 'counted frame'"), 0);
  ASSERT_EQ(RunWhilePumping(loop_, logger + "'line frame'"), 0);
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    const std::string file = File("127.0.0.1.log");
    return file.find("counted frame\r\n") != std::string::npos &&
           file.find("line frame\r\n") != std::string::npos;
  })) << File("127.0.0.1.log");
  const std::string file = File("127.0.0.1.log");
  EXPECT_LT(file.find("counted frame"), file.find("line frame"));
  // Exactly two line breaks: neither framing may leave an empty message behind.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
}

// loggen's messages carry "seq: <10 digits>, thread: <4 digits>": every connection's numbers must
// come exactly once and in order.
TEST_F(ReceiverTest, LoggenOverTcpEveryMessageOnceAndInOrder) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // The tool's place in the user's cache folder: XDG_CACHE_HOME when set, else ".cache" in the
  // home folder. When nothing is found there, the test is skipped.
  const std::string loggen =
      (cache ? std::string(cache) : std::string(home ? home : "") + "/.cache") +
      "/taldrum-bench/syslog-ng/bin/loggen";
  if (!std::filesystem::exists(loggen)) {
    GTEST_SKIP() << "no " << loggen << " (scripts/fetch-syslog-ng.sh makes it)";
  }
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp) + "\nfile_name_format=%'.log'\n");
  Start();
  constexpr int kConnections = 4;
  constexpr int kMessages = 2000;  // per connection
  // -P: octet-counted frames (their message ends in the LF that loggen counts in); without it,
  // LF-framed lines.
  for (const std::string framing : {"-P", ""}) {
    SCOPED_TRACE(framing);
    // The receiver runs on through both rounds. Without the removal the second would count the
    // messages of the first, and the numbers would seem to start over.
    std::filesystem::remove(dir_ / "127.0.0.1.log");
    const std::string command = loggen + " -Q -i -S " + framing + " -r 1000000 -s 160 -n " +
                                std::to_string(kMessages) +
                                " --active-connections=" + std::to_string(kConnections) +
                                " 127.0.0.1 " + std::to_string(tcp) + " >/dev/null 2>&1";
    ASSERT_EQ(RunWhilePumping(loop_, command), 0);
    std::map<int, std::vector<long>> seqs;
    size_t lines = 0;
    ASSERT_TRUE(PumpUntil(loop_, [&] {
      const std::string file = File("127.0.0.1.log");
      // The condition is evaluated again and again, and each time it reads the file from the
      // start.
      seqs.clear();
      lines = 0;
      for (size_t at = file.find("seq: "); at != std::string::npos;
           at = file.find("seq: ", at + 1)) {
        ++lines;
        // Offsets from the "s" of "seq: ": the number starts after 5 characters and has 10 digits,
        // ", thread: " takes 10 more, so the thread's 4 digits begin at 25.
        seqs[std::stoi(file.substr(at + 25, 4))].push_back(std::stol(file.substr(at + 5, 10)));
      }
      return lines >= static_cast<size_t>(kConnections * kMessages);
    }));
    EXPECT_EQ(lines, static_cast<size_t>(kConnections * kMessages));
    size_t total = 0;
    // A connection's numbers must be 0, 1, 2 and so on at their own places, which rules out gaps,
    // repeats and changes of order in one comparison.
    for (const auto& [thread, numbers] : seqs) {
      for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], static_cast<long>(i)) << thread;
      total += numbers.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(kConnections * kMessages));
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kConnections));
  }
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

// --- IPv6 ---

constexpr char kNoIPv6[] = "no IPv6 loopback (::1) on this machine: nothing to send from";

TEST_F(ReceiverTest, WithIPv6SendersOfBothFamiliesLandInTheirOwnFolders) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  // ipv6=1 opens the sockets for both families; the folder is named after the sender.
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\nipv6=1\nfile_name_format=%\\'m.log'\n");
  std::vector<std::string> shown;
  ShowFunction = [&](std::string_view host, std::string_view) { shown.emplace_back(host); };
  Start();
  SendDatagram("::1", udp, "datagram from six");
  // In a folder name and in the hook's host the colons of an address become dashes, so "::1" is
  // "--1".
  ASSERT_TRUE(WaitForFile("--1/m.log", "datagram from six\r\n"));
  TcpClient six("::1", tcp);
  ASSERT_TRUE(six.Send("line from six\n"));
  ASSERT_TRUE(WaitForFile("--1/m.log", "datagram from six\r\nline from six\r\n"));
  // An IPv4 sender on the dual-stack sockets keeps its dotted folder.
  SendDatagram("127.0.0.2", udp, "datagram from four");
  TcpClient four("127.0.0.2", tcp);
  ASSERT_TRUE(four.Send("line from four\n"));
  const std::string dotted = testing::SourceAddressesArrive() ? "127.0.0.2" : "127.0.0.1";
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    return File(dotted + "/m.log").find("datagram from four\r\n") != std::string::npos &&
           File("127.0.0.2/m.log").find("line from four\r\n") != std::string::npos;
  }));
  module_.reset();
  EXPECT_EQ(shown, (std::vector<std::string>{"--1", "--1", dotted, "127.0.0.2"}));
  // The IPv6 line stands between the port lines and the timer's, and is written once for both
  // listeners.
  EXPECT_EQ(Audit(), (std::vector<std::string>{
                         "Starting", "File format = %\\'m.log'",
                         "Syslog port = UDP " + std::to_string(udp) + ", active",
                         "Syslog port = TCP " + std::to_string(tcp) + ", active", "IPv6 = on",
                         "File name change interval = 0 ms, inactive", "Exiting"}));
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, IPv6StartUpOutcomes) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  const int held_tcp = testing::FreeTcpPort();
  testing::TcpPortHolder tcp_holder(held_tcp);
  const int held_udp = FreeUdpPort();
  PortHolder udp_holder(held_udp);
  ASSERT_TRUE(tcp_holder.holding() && udp_holder.holding());
  const std::string udp = std::to_string(FreeUdpPort());
  const std::string tcp = std::to_string(testing::FreeTcpPort());
  const std::string start = "Starting";
  const std::string no_format = "File format = ";
  const std::string no_timer = "File name change interval = 0 ms, inactive";
  // With ipv6=1 the rules for failures stay: a failed TCP port is told as inactive and the
  // start-up goes on; a failed UDP port drops its own line and the timer's, but the TCP and IPv6
  // lines are still written.
  struct Case {
    std::string settings;
    std::vector<std::string> audit;
    std::vector<std::string> errors;
  };
  // A port held by an IPv4 socket is taken for a dual-stack one too, with the same texts.
  const Case cases[] = {
      {"port=" + udp + "\nipv6=1\n",
       {start, no_format, "Syslog port = UDP " + udp + ", active", "IPv6 = on", no_timer},
       {}},
      {"port=0\ntcp_port=" + tcp + "\nipv6=1\n",
       {start, no_format, "Syslog port = UDP 0, inactive", "Syslog port = TCP " + tcp + ", active",
        "IPv6 = on", no_timer},
       {}},
      {"port=0\ntcp_port=" + std::to_string(held_tcp) + "\nipv6=1\n",
       {start, no_format, "Syslog port = UDP 0, inactive",
        "Syslog port = TCP " + std::to_string(held_tcp) + ", inactive", "IPv6 = on", no_timer},
       {std::string("Create: TCP: ") + kBindError}},
      {"port=" + std::to_string(held_udp) + "\ntcp_port=" + tcp + "\nipv6=1\n",
       {start, no_format, "Syslog port = TCP " + tcp + ", active", "IPv6 = on"},
       {std::string("Create: ") + kBindError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const TempDir dir;
    // Started and stopped in one statement; the logs that are compared are those of a finished
    // run.
    StartIn(dir, "[taldrum]\n" + c.settings).reset();
    const std::vector<std::string> audit = LogTexts(dir / "audit.log");
    // Leaves out the last line, "Exiting", which is checked on its own.
    EXPECT_EQ(std::vector<std::string>(audit.begin(), audit.end() - 1), c.audit);
    EXPECT_EQ(audit.back(), "Exiting");
    // A clean start makes no error log, and that counts as a log without lines.
    EXPECT_EQ(testing::FileExists(dir / "error.log") ? LogTexts(dir / "error.log")
                                                     : std::vector<std::string>{},
              c.errors);
  }
}

TEST_F(ReceiverTest, WithoutIPv6NothingListensOnTheIPv6Loopback) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  // ipv6=0 is what no key means; anything that is not a number too.
  for (const std::string key : {"", "ipv6=0\n", "ipv6=yes\n"}) {
    SCOPED_TRACE(key);
    Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) + "\n" +
             key + "file_name_format='m.log'\n");
    Start();
    // The constructor connects, so it throws when nothing listens on that address.
    EXPECT_THROW(TcpClient("::1", tcp), std::runtime_error);
    // Sent before the datagram that is waited for. Had it been received, it would stand in front
    // of "taken".
    SendDatagram("::1", udp, "not taken");
    SendDatagram("127.0.0.1", udp, "taken");
    EXPECT_TRUE(WaitForFile("m.log", "taken\r\n"));
    module_.reset();
    // Read again after the stop, which stores what was still waiting, so a late message would
    // show.
    EXPECT_EQ(File("m.log"), "taken\r\n");
    const std::vector<std::string> audit = Audit();
    EXPECT_EQ(std::count(audit.begin(), audit.end(), "IPv6 = on"), 0);
    // Both files are checked from their beginning, so the next key needs them gone.
    std::filesystem::remove(dir_ / "m.log");
    std::filesystem::remove(dir_ / "audit.log");
  }
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(ReceiverTest, AllowedSendersOfBothFamiliesOnDualStackSockets) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.3 arrive here from 127.0.0.1 (Wine)";
  }
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  // A block of 128 bits is the single address ::1, so every IPv4 sender is refused although the
  // sockets take both families.
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\nipv6=1\nfile_name_format=%'.log'\n[allowed_senders]\n0=::1/128\n");
  Start();
  SendDatagram("127.0.0.2", udp, "refused");
  SendDatagram("127.0.0.3", udp, "refused too");
  TcpClient refused("127.0.0.2", tcp);
  EXPECT_TRUE(refused.WaitClosedByPeer());
  SendDatagram("::1", udp, "by datagram");
  // The datagram is waited for before the TCP line is sent, so the order of the two in the file is
  // known.
  ASSERT_TRUE(WaitForFile("--1.log", "by datagram\r\n"));
  TcpClient kept("::1", tcp);
  ASSERT_TRUE(kept.Send("by tcp\n"));
  ASSERT_TRUE(WaitForFile("--1.log", "by datagram\r\nby tcp\r\n"));
  EXPECT_EQ(module_->IdUDPServer1().Refused(), 2u);
  EXPECT_EQ(module_->IdTCPServer1().Refused(), 1u);
  module_.reset();
  EXPECT_FALSE(testing::FileExists(dir_ / "127.0.0.2.log"));
  EXPECT_FALSE(testing::FileExists(dir_ / "127.0.0.3.log"));
  const std::vector<std::string> errors = Errors();
  EXPECT_EQ(RefusedIn(errors, "UDPRead: ", "datagrams", "127.0.0.2") +
                RefusedIn(errors, "UDPRead: ", "datagrams", "127.0.0.3"),
            2u)
      << ::testing::PrintToString(errors);
  EXPECT_EQ(RefusedIn(errors, "TCPRead: ", "connections", "127.0.0.2"), 1u);

  // And the other way round: an IPv4 block refuses the IPv6 sender.
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\nipv6=1\nfile_name_format=%'.log'\n[allowed_senders]\n0=127.0.0.2\n");
  // The counts at the end are to come from the second receiver alone.
  std::filesystem::remove(dir_ / "error.log");
  Start();
  SendDatagram("::1", udp, "refused six");
  TcpClient refused_six("::1", tcp);
  EXPECT_TRUE(refused_six.WaitClosedByPeer());
  SendDatagram("127.0.0.2", udp, "kept four");
  ASSERT_TRUE(WaitForFile("127.0.0.2.log", "kept four\r\n"));
  module_.reset();
  // The same content as after the first part: the refused sender has added nothing.
  EXPECT_EQ(File("--1.log"), "by datagram\r\nby tcp\r\n");
  // The reports write the address as the file names do, with dashes.
  EXPECT_EQ(RefusedIn(Errors(), "UDPRead: ", "datagrams", "--1"), 1u);
  EXPECT_EQ(RefusedIn(Errors(), "TCPRead: ", "connections", "--1"), 1u);
}

TEST_F(ReceiverTest, LoggerOverIPv6BothTransports) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logger";
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  Settings("[taldrum]\nport=" + std::to_string(udp) + "\ntcp_port=" + std::to_string(tcp) +
           "\nipv6=1\nfile_name_format=%'.log'\n");
  Start();
  // The loop runs meanwhile, and this command has ended before the TCP one starts.
  ASSERT_EQ(RunWhilePumping(loop_, "logger -n ::1 --udp -P " + std::to_string(udp) +
                                       " -t taldrum-test 'over udp six'"),
            0);
  ASSERT_EQ(RunWhilePumping(loop_, "logger -n ::1 --tcp -P " + std::to_string(tcp) +
                                       " -t taldrum-test 'over tcp six'"),
            0);
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    const std::string file = File("--1.log");
    return file.find("over udp six\r\n") != std::string::npos &&
           file.find("over tcp six\r\n") != std::string::npos;
  })) << File("--1.log");
  const std::string file = File("--1.log");
  // One line per message: neither transport may add an empty one.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
}

TEST_F(ReceiverTest, AReloadThatChangesIPv6BindsNewSockets) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << kNoIPv6;
  const int udp = FreeUdpPort();
  const int tcp = testing::FreeTcpPort();
  const std::string ports = "[taldrum]\nport=" + std::to_string(udp) +
                            "\ntcp_port=" + std::to_string(tcp) + "\nfile_name_format=%'.log'\n";
  Settings(ports);
  Start();
  // Once from off to on and once back, because the sockets have to be replaced in both directions.
  for (const bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6);
    Settings(ports + (ipv6 ? "ipv6=1\n" : "ipv6=0\n"));
    // The ports are the same, but a socket opened for one setting of ipv6 does not serve the
    // other, so nothing is handed on.
    ListeningSockets sockets = module_->HandOnSockets();
    EXPECT_FALSE(sockets.udp);
    EXPECT_FALSE(sockets.tcp);
    module_.reset();
    // `sockets` is empty here. The start binds the same two ports anew, which succeeds because the
    // old sockets were closed.
    EXPECT_EQ(Start(std::move(sockets)).StartFailure(), "");
    if (ipv6) {
      TcpClient six("::1", tcp);
      ASSERT_TRUE(six.Send("six after the reload\n"));
      SendDatagram("::1", udp, "datagram six");
      // "six after the reload" makes 22 bytes with its line break and "datagram six" 14, together
      // 36. The size is compared because the order of the two listeners is open.
      EXPECT_TRUE(PumpUntil(loop_, [&] { return File("--1.log").size() == 36; }))
          << File("--1.log");
    } else {
      // Back at ipv6=0 the IPv6 loopback must refuse connections again.
      EXPECT_THROW(TcpClient("::1", tcp), std::runtime_error);
    }
  }
  // The same ipv6 again: the sockets are handed on.
  ListeningSockets sockets = module_->HandOnSockets();
  // The file has not changed since the last start, so ports and family agree and both sockets are
  // handed on. Their `ipv6` tells the next module which family they were opened for.
  EXPECT_TRUE(sockets.udp && sockets.tcp);
  EXPECT_FALSE(sockets.ipv6);
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace taldrum
