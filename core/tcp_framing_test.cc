/*
 * Checks the frame reader against in-memory streams, with a collecting sink that can refuse
 * messages on a fixed rhythm. Feed plays the connection: it passes the pieces in, offers again
 * what was not consumed, ends the stream and returns an Outcome. The table test runs each stream
 * whole, cut in two at every position and byte by byte, and expects the same messages each time.
 * The remaining tests look at the returned positions and at the memory held over long streams.
 */
#include "core/tcp_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taldrum {
namespace {

// Collects messages; with `refuse_every` > 0 it refuses every n-th offer, as a full queue would.
class Collector : public FrameSink {
 public:
  explicit Collector(int refuse_every = 0) : refuse_every_(refuse_every) {}
  bool Take(std::string_view head, std::string_view tail) override {
    // An offer made again counts as a new one, so with 2 or more the retry right after a refusal
    // succeeds; with 1 no offer ever does.
    if (refuse_every_ > 0 && ++offers_ % refuse_every_ == 0) return false;
    messages.push_back(std::string(head) + std::string(tail));
    return true;
  }
  std::vector<std::string> messages;

 private:
  int refuse_every_;
  int offers_ = 0;
};

struct Outcome {
  std::vector<std::string> messages;
  uint64_t skipped = 0;
  bool bad_length = false;
  size_t max_held = 0;  // the largest capacity held for a message not yet complete
  // Compares max_held too, which depends on how the stream was cut; the tests check it against the
  // limit and set it to 0 before comparing.
  bool operator==(const Outcome&) const = default;
};

// Lets GoogleTest print a readable Outcome when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "{";
  for (const std::string& m : o.messages) out << '"' << m << "\" ";
  return out << "skipped=" << o.skipped << " bad=" << o.bad_length << " held=" << o.max_held << "}";
}

// Feeds `pieces` in order, giving back what the sink refused, then ends the stream.
Outcome Feed(const std::vector<std::string_view>& pieces, size_t max_length, int refuse_every) {
  FrameReader reader(max_length);
  Collector sink(refuse_every);
  Outcome outcome;
  for (std::string_view piece : pieces) {
    // Repeats the same piece after kFull, less its consumed bytes. This ends only if the sink
    // accepts at some point, so refuse_every must not be 1 here.
    for (;;) {
      const FrameReader::Result result = reader.Read(piece, sink);
      // What the reader has set aside, not only what it uses: a connection's memory is bounded
      // by its capacity.
      outcome.max_held = std::max(outcome.max_held, reader.held_capacity());
      piece.remove_prefix(result.consumed);
      // The stream is unusable from here, so the later pieces are not fed and Finish is not
      // called: a message begun but not completed is not expected.
      if (result.status == FrameReader::Status::kBadLength) {
        outcome.bad_length = true;
        outcome.messages = sink.messages;
        outcome.skipped = reader.skipped();
        return outcome;
      }
      if (result.status == FrameReader::Status::kDone) break;
    }
  }
  // A refused Finish keeps its bytes, so calling it again offers the same message.
  while (!reader.Finish(sink)) {
  }
  outcome.messages = sink.messages;
  outcome.skipped = reader.skipped();
  return outcome;
}

struct Case {
  const char* name;
  std::string stream;
  size_t max_length;
  std::vector<std::string> messages;
  uint64_t skipped = 0;
  bool bad_length = false;
};

// The explicit size of 6 keeps the bytes after the NUL, where a plain C string would end. Must
// stand before kCases, which copies it during initialization.
const std::string kBinary("a\0b\xff\x80\r", 6);

// Each row gives name, stream, longest message and expected messages; skipped and bad_length
// default to 0 and false. In "mixed per frame" the counted frame "2 ab" ends before the last LF,
// so that LF is a frame of its own and yields the empty message.
const Case kCases[] = {
    {"octet-counted", "5 hello3 abc", 16, {"hello", "abc"}},
    {"LF-framed", "hello\nabc\n", 16, {"hello", "abc"}},
    {"mixed per frame", "5 hello<1> x\n2 ab\n", 16, {"hello", "<1> x", "ab", ""}},
    {"only the LF goes: CR, blanks and NUL stay",
     " a \r\n" + kBinary + "\n",
     16,
     {" a \r", kBinary}},
    {"octet-counted message holds LFs and digits", "7 1 a\nb\n9", 16, {"1 a\nb\n9"}},
    {"a frame starting with 0 is LF-framed", "05 x\n", 16, {"05 x"}},
    {"empty LF frames are empty messages", "\n\nx\n", 16, {"", "", "x"}},
    {"unterminated last LF frame is stored", "one\ntwo", 16, {"one", "two"}},
    {"cut octet-counted frame stores what arrived", "5 hel", 16, {"hel"}},
    {"a length with nothing after it stores nothing", "3 abc12", 16, {"abc"}},
    {"a length and its blank store nothing", "3 abc12 ", 16, {"abc"}},
    {"exactly the longest message", "4 abcdwxyz\n", 4, {"abcd", "wxyz"}},
    {"octet-counted over the limit is skipped whole", "5 abcde3 xyz", 4, {"xyz"}, 1},
    {"LF-framed over the limit is skipped to its LF", "abcde\nxyz\n", 4, {"xyz"}, 1},
    {"skipped unterminated frame stores nothing", "ok\nabcdefgh", 4, {"ok"}, 1},
    {"a huge length is skipped, not held", "9999999999 ab", 4, {}, 1},
    {"ten digits are a length", "1000000000 x", 4, {}, 1},
    {"eleven digits close the stream", "2 ab10000000000 x", 64, {"ab"}, 0, true},
    {"a letter in the length", "2 ab12a x\nlost\n", 64, {"ab"}, 0, true},
    {"an LF in the length", "12\nx", 64, {}, 0, true},
};

TEST(FrameReaderTest, EveryCaseAtEveryByteBoundaryAndByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome expected{c.messages, c.skipped, c.bad_length, 0};
    const std::string_view stream = c.stream;
    // 0 never refuses, 2 and 3 refuse every second and third offer; the outcome must not depend on
    // it.
    for (int refuse_every : {0, 2, 3}) {
      SCOPED_TRACE(refuse_every);
      Outcome whole = Feed({stream}, c.max_length, refuse_every);
      EXPECT_LE(whole.max_held, c.max_length);
      whole.max_held = 0;
      EXPECT_EQ(whole, expected);
      // Both ends are included, so the reader also gets an empty first or second piece.
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Outcome split =
            Feed({stream.substr(0, cut), stream.substr(cut)}, c.max_length, refuse_every);
        EXPECT_LE(split.max_held, c.max_length) << "cut at " << cut;
        split.max_held = 0;
        EXPECT_EQ(split, expected) << "cut at " << cut;
      }
      std::vector<std::string_view> bytes;
      // One-byte reads make each message longer than a byte pass through the held bytes, and each
      // length prefix span reads.
      for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
      Outcome single = Feed(bytes, c.max_length, refuse_every);
      EXPECT_LE(single.max_held, c.max_length);
      single.max_held = 0;
      EXPECT_EQ(single, expected) << "byte by byte";
    }
  }
}

TEST(FrameReaderTest, ABadLengthReportsWhereItStands) {
  FrameReader reader(64);
  Collector sink;
  // "3 abc" takes 5 bytes and "45" two more, so the offending 'x' stands at offset 7.
  EXPECT_EQ(reader.Read("3 abc45x", sink),
            (FrameReader::Result{7, FrameReader::Status::kBadLength}));
  EXPECT_EQ(sink.messages, std::vector<std::string>{"abc"});
}

TEST(FrameReaderTest, AFullSinkStopsBeforeTheRefusedFrameAndKeepsItsBytes) {
  FrameReader reader(64);
  Collector refusing(1);  // refuses everything
  // The second frame's start is already held from the first read; it is refused when complete.
  EXPECT_EQ(reader.Read("xy", refusing), (FrameReader::Result{2, FrameReader::Status::kDone}));
  // Nothing is consumed, not even the 'z' that belongs to the held "xy": a reader that took it
  // before the refusal would give "xyzz" on the retry.
  EXPECT_EQ(reader.Read("z\n4 abcd", refusing),
            (FrameReader::Result{0, FrameReader::Status::kFull}));
  Collector sink;
  // The same reader goes on with another sink, since the sink is passed per call and not kept.
  EXPECT_EQ(reader.Read("z\n4 abcd", sink), (FrameReader::Result{8, FrameReader::Status::kDone}));
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"xyz", "abcd"}));
}

TEST(FrameReaderTest, LongFramesAcrossManyReadsHoldNoMoreThanTheLongestMessage) {
  // Frames of 1, 2, ... 40 bytes against a limit of 20, fed in reads of 7 bytes.
  std::string stream;
  std::vector<std::string> kept;
  for (int length = 1; length <= 40; ++length) {
    const std::string message(static_cast<size_t>(length), static_cast<char>('a' + length % 26));
    // Odd lengths are octet-counted, even ones LF-framed. The filler is always a letter, so no
    // LF-framed message starts with a digit or holds an LF.
    stream += length % 2 ? std::to_string(length) + " " + message : message + "\n";
    if (length <= 20) kept.push_back(message);
  }
  std::vector<std::string_view> reads;
  // The views point into stream, which must not change from here on; the last one may be shorter
  // than 7 bytes.
  for (size_t i = 0; i < stream.size(); i += 7)
    reads.push_back(std::string_view(stream).substr(i, 7));
  Outcome outcome = Feed(reads, 20, 0);
  EXPECT_EQ(outcome.messages, kept);
  // Lengths 21 to 40 are over the limit: ten frames of each framing.
  EXPECT_EQ(outcome.skipped, 20u);
  EXPECT_LE(outcome.max_held, 20u);
}

}  // namespace
}  // namespace taldrum
