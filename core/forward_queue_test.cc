// The forwarding's disk queue: its record format, and a queue folder written, read, cut and
// reopened as a stop or a crash leaves it.
#include "core/forward_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

std::string Record(std::string_view payload) {
  std::string out;
  AppendRecord(payload, out);
  return out;
}

TEST(ForwardRecordTest, ReadsBackEveryByte) {
  // The explicit length of 11 carries the string past its NUL; without it the payload would stop
  // after the "b". The "next" added below shows that the size covers the record alone, not what
  // follows.
  const std::string payload("<13>a\r\nb\0c\n", 11);
  const std::string record = Record(payload) + "next";
  std::string_view read;
  size_t size = 0;
  ASSERT_EQ(ParseRecord(record, read, size), RecordState::kComplete);
  EXPECT_EQ(read, payload);
  EXPECT_EQ(size, kRecordHeader + payload.size());
  // An empty payload still makes a whole record, of 8 header bytes.
  ASSERT_EQ(ParseRecord(Record(""), read, size), RecordState::kComplete);
  EXPECT_EQ(read, "");
}

TEST(ForwardRecordTest, FindsCutAndDamagedRecords) {
  const std::string good = Record("<13>hello");
  // Flips the lowest bit of one byte. At index 0 the length goes from 9 to 8, so all the bytes
  // asked for are there and only the check can tell.
  const auto flipped = [&](size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    return bad;
  };
  struct Case {
    const char* name;
    std::string bytes;
    RecordState state;
  };
  // Bytes that merely stop early are cut; bytes that contradict themselves are damaged. The zeros
  // read as length 0 with check 0, but the CRC-32 of four zero bytes is not 0, so a zeroed stretch
  // does not pass for empty records.
  const std::vector<Case> cases = {
      {"nothing", "", RecordState::kCut},
      {"part of the length", good.substr(0, 3), RecordState::kCut},
      {"length without check", good.substr(0, 4), RecordState::kCut},
      {"header only", good.substr(0, kRecordHeader), RecordState::kCut},
      {"payload cut by one byte", good.substr(0, good.size() - 1), RecordState::kCut},
      {"a payload byte changed", flipped(kRecordHeader + 2), RecordState::kDamaged},
      {"the check changed", flipped(5), RecordState::kDamaged},
      {"the length one shorter", flipped(0), RecordState::kDamaged},
      {"a length beyond any message", std::string("\xff\xff\xff\x7f", 4) + "xxxx",
       RecordState::kDamaged},
      {"zeros where a record was", std::string(16, '\0'), RecordState::kDamaged},
  };
  for (const Case& c : cases) {
    std::string_view payload;
    size_t size = 0;
    EXPECT_EQ(ParseRecord(c.bytes, payload, size), c.state) << c.name;
  }
}

class ForwardQueueTest : public ::testing::Test {
 protected:
  // Ends with the separator, because the queue puts file names directly behind it.
  std::string Folder() const { return dir_ / "forward-queue/"; }

  /// Reads every record the queue has now, acknowledging none.
  std::vector<std::string> ReadAll(ForwardQueue& queue, QueuePosition* end = nullptr) {
    std::vector<std::string> texts;
    ForwardQueue::Record record;
    while (queue.Next(record, [&](const std::string& line) { errors_.push_back(line); })) {
      // Copied, because the payload is a view into the queue's buffer that the next call may
      // overwrite.
      texts.emplace_back(record.payload);
      if (end != nullptr) *end = record.end;
    }
    return texts;
  }

  static void Add(ForwardQueue& queue, const std::vector<std::string>& texts,
                  size_t expect_left_out = 0) {
    std::vector<Message> messages;
    for (const std::string& text : texts) messages.push_back({"127.0.0.1", text});
    EXPECT_EQ(queue.Append(messages), expect_left_out);
  }

  std::vector<std::string> SegmentFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".fwq")) names.push_back(name);
    }
    // Zero-padded names sort by number, so front() is the oldest segment.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::vector<std::string> errors_;
};

TEST_F(ForwardQueueTest, ReadsInOrderAndGoesBackForAResend) {
  ForwardQueue queue(Folder(), 1 << 20);
  const std::string nul("c\0d", 3);
  Add(queue, {"a\r\n", "b\n", nul});
  ForwardQueue::Record record;
  // An empty on_error throws if it is called, so an unexpected damage report would fail the test
  // here.
  ASSERT_TRUE(queue.Next(record, nullptr));
  const QueuePosition second = record.end;
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"b\n", nul}));
  EXPECT_TRUE(queue.AtEnd());
  queue.Rewind(second);
  EXPECT_FALSE(queue.AtEnd());
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"b\n", nul}));
  // The reader has already met the end once; a later append must still reach it.
  Add(queue, {"e"});
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ForwardQueueTest, ARestartResumesAtTheAcknowledgedPoint) {
  {
    ForwardQueue queue(Folder(), 1 << 20);
    Add(queue, {"one", "two", "three"});
    ForwardQueue::Record record;
    ASSERT_TRUE(queue.Next(record, nullptr));
    // "one" takes 8 + 3 bytes, so the point saved below is offset 11 of the first segment, where
    // "two" starts.
    queue.Acknowledge(record.end);
    ASSERT_TRUE(queue.Next(record, nullptr));  // read, never acknowledged: goes again
    queue.SavePosition();
  }
  // The first queue is gone by now, its files closed. This one writes "four" to a second segment,
  // so the read below also crosses from the old file to the new.
  ForwardQueue queue(Folder(), 1 << 20);
  Add(queue, {"four"});
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ForwardQueueTest, WithoutAPositionEverythingGoesAgain) {
  {
    ForwardQueue queue(Folder(), 1 << 20);
    Add(queue, {"one", "two"});
  }
  // No two numbers can be read from this, so the reader keeps its initial position and starts at
  // the oldest segment.
  WriteFileBytes(Folder() + "position", "garbage");
  ForwardQueue queue(Folder(), 1 << 20);
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ForwardQueueTest, ACutLastRecordIsSkippedWithALine) {
  {
    ForwardQueue queue(Folder(), 1 << 20);
    Add(queue, {"one", "two"});
  }
  // A crash in the middle of the last write.
  const std::string segment = Folder() + SegmentFiles().front();
  const std::string bytes = ReadFileBytes(segment);
  // Each record takes 11 bytes, so 20 of 22 remain: "one" is whole, and "two" starts at byte 11
  // with 9 bytes left.
  WriteFileBytes(segment, bytes.substr(0, bytes.size() - 2));
  ForwardQueue queue(Folder(), 1 << 20);
  // Goes to a new segment, which shows that the reader gets past the cut one. That one is now
  // older, so its short record is reported rather than waited for.
  Add(queue, {"three"});
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(
      errors_,
      (std::vector<std::string>{"Forward: queue file \"" + SegmentFiles().front() +
                                "\": record cut short at byte 11; the rest of the file (9 bytes) "
                                "skipped"}));
}

TEST_F(ForwardQueueTest, ADamagedRecordSkipsTheRestOfItsFile) {
  {
    ForwardQueue queue(Folder(), 1 << 20);
    Add(queue, {"one", "two", "three"});
  }
  const std::string segment = Folder() + SegmentFiles().front();
  std::string bytes = ReadFileBytes(segment);
  // Byte 19 is the "t" of "two", so the length stays right and the check fails. The file has 11 +
  // 11 + 13 = 35 bytes; the 24 from byte 11 on are skipped, and the intact "three" goes with them.
  bytes[11 + kRecordHeader] = 'T';
  WriteFileBytes(segment, bytes);
  ForwardQueue queue(Folder(), 1 << 20);
  Add(queue, {"four"});
  EXPECT_EQ(ReadAll(queue), (std::vector<std::string>{"one", "four"}));
  EXPECT_EQ(
      errors_,
      (std::vector<std::string>{"Forward: queue file \"" + SegmentFiles().front() +
                                "\": damaged record at byte 11; the rest of the file (24 bytes) "
                                "skipped"}));
}

TEST_F(ForwardQueueTest, AFullQueueLeavesOutWhatDoesNotFitAndAcknowledgingMakesRoom) {
  // 64 KiB segments; the queue holds 128 KiB.
  ForwardQueue queue(Folder(), 128 * 1024);
  // Makes each record exactly 1000 bytes, header included.
  const std::string text(1000 - kRecordHeader, 'x');
  std::vector<std::string> batch(100, text);
  // All 100000 bytes go to the first segment although it closes at 65536, since a batch is not
  // split; the next batch opens the second.
  Add(queue, batch);
  Add(queue, batch, 69);  // 131 records of 1000 bytes fit in 131072
  EXPECT_EQ(queue.Bytes(), 131000u);
  QueuePosition end;
  EXPECT_EQ(ReadAll(queue, &end).size(), 131u);
  EXPECT_EQ(SegmentFiles().size(), 2u);
  queue.Acknowledge(end);
  // The segment the writer still fills stays; the one before it goes.
  EXPECT_EQ(SegmentFiles().size(), 1u);
  // The first segment's 100000 bytes are gone from the count; the 31 records in the writer's
  // segment still count, though acknowledged.
  EXPECT_EQ(queue.Bytes(), 31000u);
  Add(queue, {text});
  EXPECT_EQ(ReadAll(queue).size(), 1u);
}

// The reader, part-way into the writer's segment, goes on to the end of what the writer put there
// before leaving it, then into the next.
TEST_F(ForwardQueueTest, ASegmentTheWriterLeftIsReadToItsEnd) {
  ForwardQueue queue(Folder(), 128 * 1024);  // 64 KiB segments
  const auto texts = [](int from, int to) {
    std::vector<std::string> batch;
    // A record comes to 999 bytes for a one-digit number and 1000 for two digits, so the first 40
    // take 39990 bytes.
    for (int i = from; i < to; ++i) batch.push_back(std::to_string(i) + std::string(990, 'x'));
    return batch;
  };
  Add(queue, texts(0, 40));
  ForwardQueue::Record record;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.Next(record, nullptr));
  // Brings the segment to 69990 bytes, above 65536, while the reader still stands at record 20.
  Add(queue, texts(40, 70));  // the first segment reaches 64 KiB
  Add(queue, texts(70, 80));  // and the writer leaves it
  EXPECT_EQ(SegmentFiles().size(), 2u);
  // Records 20 to 39 were there at the first read; 40 to 49 came later, so the reader has to fetch
  // them from a segment the writer has since left.
  for (int i = 20; i < 50; ++i) ASSERT_TRUE(queue.Next(record, nullptr));
  Add(queue, texts(80, 90));
  std::vector<std::string> expected = texts(50, 90);
  // Takes the last 20 records of the first segment and all 20 of the second, including the ten
  // added after the reader had begun on the older file's final size.
  EXPECT_EQ(ReadAll(queue), expected);
  EXPECT_TRUE(queue.AtEnd());
  EXPECT_TRUE(errors_.empty());
}

#ifndef _WIN32
TEST_F(ForwardQueueTest, OnlyTheOwnerMayReadTheQueue) {
  ForwardQueue queue(Folder(), 1 << 20);
  // The segment file is created by the first append, so there is nothing to test before it.
  Add(queue, {"secret"});
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir_ / "forward-queue").permissions(), fs::perms::owner_all);
  // The mask drops bits beyond the owner, group and other permissions.
  EXPECT_EQ(fs::status(Folder() + SegmentFiles().front()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

}  // namespace
}  // namespace taldrum
