/*
 * Checks the log box's logic without a toolkit: lambdas stand in for line heights, row counts and
 * text fitting, and RecordingCanvas for drawing. The early tests drive TabLines, FindInLines,
 * LogViewState and LayOutBox directly with small numbers that can be worked by hand. The PaintBox
 * test runs the whole path, from lines, selection and match through BoxGeometry::LayOut to
 * PaintBox, and compares the recorded calls as strings, so their order counts too.
 */
#include "desktop/log_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace taldrum {
namespace {

using ::testing::ElementsAre;

// The text of each line repeats its number, so a test can tell from the content that a number
// still names the same line after older ones were dropped.
TabLines Numbered(int count, size_t bound = 0) {
  TabLines lines(bound);
  for (int i = 0; i < count; ++i) lines.Append("line " + std::to_string(i));
  return lines;
}

TEST(TabLinesTest, KeepsTheNewestUpToItsBoundAndTheirNumbers) {
  TabLines lines = Numbered(25, 10);
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.First(), 15);
  EXPECT_EQ(lines.End(), 25);
  EXPECT_EQ(lines.Line(15), "line 15");
  lines.Clear();
  EXPECT_TRUE(lines.empty());
  lines.Append("after");
  EXPECT_EQ(lines.First(), 25);  // numbering goes on
  EXPECT_EQ(Numbered(25).size(), 25u);
  // The length is given because the literal holds a NUL, at which a plain conversion to a string
  // would stop. The CR LF passes through unchanged.
  EXPECT_EQ(ShownLine(std::string("a\0b\r\nc", 6)), "a b\r\nc");
}

TEST(FindInLinesTest, PlainBytesBothWaysWrappingAround) {
  TabLines lines;
  for (const char* line : {"alpha beta", "gamma", "beta beta", "Beta"}) lines.Append(line);
  const FindMatch none;
  const struct Case {
    const char* name;
    const char* term;
    FindMatch from;
    bool forward;
    FindMatch found;
  } cases[] = {
      {"forward from none: the oldest", "beta", none, true, {0, 6, 4}},
      {"backward from none: the newest", "beta", none, false, {2, 5, 4}},
      {"next in the same line", "beta", {2, 0, 4}, true, {2, 5, 4}},
      {"next wraps to the oldest", "beta", {2, 5, 4}, true, {0, 6, 4}},
      {"previous in the same line", "beta", {2, 5, 4}, false, {2, 0, 4}},
      {"previous wraps to the newest", "beta", {0, 6, 4}, false, {2, 5, 4}},
      {"the only match finds itself", "gamma", {1, 0, 5}, true, {1, 0, 5}},
      {"case counts", "BETA", none, true, none},
      {"empty term", "", none, true, none},
      {"a match that is gone starts anew", "gamma", {99, 0, 5}, true, {1, 0, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindInLines(lines, c.term, c.from, c.forward), c.found) << c.name;
  }
}

TEST(LogViewStateTest, HoldsItsLineWhileScrolledUpAndFollowsAtTheBottom) {
  TabLines lines = Numbered(100, 50);
  LogViewState view;
  EXPECT_EQ(view.BottomLine(lines), 99);
  // Plays the part of a layout with ten one-row lines in view: 90 to 99 now, and 50 to 59 when
  // scrolled to the top.
  view.Shown(90, 59);
  view.ScrollBy(-5, lines);
  EXPECT_FALSE(view.Following());
  EXPECT_EQ(view.BottomLine(lines), 94);
  lines.Append("new");
  EXPECT_EQ(view.BottomLine(lines), 94);
  view.ScrollTo(0, lines);  // not above the lowest bottom line
  EXPECT_EQ(view.BottomLine(lines), 59);
  // The held line goes: the oldest kept stands in.
  for (int i = 0; i < 20; ++i) lines.Append("more");
  // After 21 appends the kept lines are 71 to 120. The held 59 is gone, so reading it gives 71.
  EXPECT_EQ(view.BottomLine(lines), 71);
  // 71 + 1000 is past the newest line, so the view follows again and reports 120.
  view.ScrollBy(1000, lines);
  EXPECT_TRUE(view.Following());
  EXPECT_EQ(view.BottomLine(lines), 120);
}

TEST(LogViewStateTest, SelectionAndMatchFollowTheKeptLines) {
  TabLines lines = Numbered(10, 5);
  LogViewState view;
  // Given newest first; the text still comes out oldest first.
  view.Select(7, 6);
  EXPECT_EQ(view.SelectedText(lines, "\r\n"), "line 6\r\nline 7\r\n");
  // The anchor stays at 7, so the selection runs from 3 to 7 before it is cut to the kept lines.
  view.ExtendTo(3);  // below the oldest kept: from the oldest
  EXPECT_EQ(view.Selection(lines), (std::pair<int64_t, int64_t>(5, 7)));
  view.SetMatch({6, 0, 4});
  for (int i = 0; i < 2; ++i) lines.Append("x");
  EXPECT_FALSE(view.Match(lines).found());
  view.SelectAll(lines);
  EXPECT_EQ(view.Selection(lines), (std::pair<int64_t, int64_t>(7, 11)));
}

TEST(LayOutBoxTest, BottomLineAtTheBottomEdgeUnlessAllFitOrAtTheTop) {
  const TabLines lines = Numbered(10);
  auto heights = [](int64_t n) { return n == 8 ? 30 : 10; };  // line 8 wraps into three rows
  BoxLayout layout = LayOutBox(lines, 9, true, 45, heights);
  ASSERT_EQ(layout.lines.size(), 3u);
  EXPECT_EQ(layout.lines[0].line, 7);
  EXPECT_EQ(layout.lines[0].top, -5);  // cut at the top edge
  EXPECT_EQ(layout.lines[2].top, 35);
  EXPECT_EQ(layout.top_line, 8);
  EXPECT_EQ(layout.min_bottom, 4);
  // At the top: the oldest line at the top edge.
  layout = LayOutBox(lines, 0, false, 45, heights);
  EXPECT_EQ(layout.lines.front().line, 0);
  EXPECT_EQ(layout.lines.front().top, 0);
  EXPECT_EQ(layout.top_line, 0);
  // All fit.
  layout = LayOutBox(lines, 3, true, 500, heights);
  EXPECT_EQ(layout.lines.size(), 10u);
  EXPECT_EQ(layout.min_bottom, 9);
  EXPECT_TRUE(LayOutBox(TabLines(), 0, true, 45, heights).lines.empty());
}

TEST(BoxGeometryTest, MeasuresOncePerWidthAndAnswersPointsAndTheBar) {
  const TabLines lines = Numbered(10);
  const LogViewState following;
  std::vector<int> widths;  // of each line measured
  auto rows = [&](const std::string& line, int width) {
    // Records a call only when the geometry has no height cached for the line, which is how the
    // test sees whether lines are measured again.
    widths.push_back(width);
    return line == "line 8" ? 3 : 1;
  };
  BoxGeometry geometry;
  // Before any layout there is no line to name and no range to show.
  EXPECT_EQ(geometry.LineAt(0), -1);
  EXPECT_TRUE(geometry.ScrollRange(lines, following).empty);

  // The text width is 104 less a margin of 2 on each side. The result refers to the geometry's own
  // layout, which the later LayOut calls replace.
  const BoxLayout& layout = geometry.LayOut(lines, following, 104, 45, 10, rows);
  ASSERT_EQ(layout.lines.size(), 3u);  // lines 7 (cut at the top), 8 (three rows) and 9
  EXPECT_EQ(geometry.TextWidth(), 100);
  EXPECT_EQ(widths.front(), 100);
  EXPECT_EQ(geometry.LineAt(0), 7);
  EXPECT_EQ(geometry.LineAt(5), 8);
  EXPECT_EQ(geometry.LineAt(34), 8);
  EXPECT_EQ(geometry.LineAt(44), 9);
  EXPECT_EQ(geometry.LineAt(1000), 9);  // below the last line: the last line
  const BoxScrollRange bar = geometry.ScrollRange(lines, following);
  EXPECT_FALSE(bar.empty);
  EXPECT_EQ(bar.min, 4);
  EXPECT_EQ(bar.max, 9);
  EXPECT_EQ(bar.page, 2);
  EXPECT_EQ(bar.position, 9);

  // Laid out again at the same width: nothing is measured again; at another, all is.
  const size_t measured = widths.size();
  geometry.LayOut(lines, following, 104, 45, 10, rows);
  EXPECT_EQ(widths.size(), measured);
  geometry.LayOut(lines, following, 54, 45, 10, rows);
  EXPECT_GT(widths.size(), measured);
  // 54 less both margins.
  EXPECT_EQ(widths.back(), 50);
}

TEST(BoxGeometryTest, WheelNotchesScrollThreeLinesAgainstTheTurn) {
  EXPECT_EQ(WheelScrollLines(120), -3);
  EXPECT_EQ(WheelScrollLines(-240), 6);
  // Integer division turns 60 / 120 into 0.
  EXPECT_EQ(WheelScrollLines(60), 0);  // less than a notch
}

TEST(WrapRowsTest, BreaksAtLineEndsBlanksOrCharacters) {
  // Every character 1 pixel wide.
  auto fit = [](std::string_view text, int width) {
    return std::min(text.size(), static_cast<size_t>(width));
  };
  auto rows = [&](std::string_view text, int width) {
    std::vector<std::string> out;
    for (const WrappedRow& row : WrapRows(text, width, fit)) {
      out.emplace_back(text.substr(row.offset, row.length));
    }
    return out;
  };
  EXPECT_THAT(rows("", 5), ElementsAre(""));
  EXPECT_THAT(rows("short", 10), ElementsAre("short"));
  // Eight characters fit, and the last of them is the blank at offset 7, so it ends the first row.
  EXPECT_THAT(rows("one two three", 8), ElementsAre("one two ", "three"));
  EXPECT_THAT(rows("abcdefghij", 4), ElementsAre("abcd", "efgh", "ij"));
  EXPECT_THAT(rows("a\r\nb\rc\nd", 10), ElementsAre("a", "b", "c", "d"));
  // The line end belongs to no row, but an empty row follows it.
  EXPECT_THAT(rows("x\n", 10), ElementsAre("x", ""));
  EXPECT_THAT(rows("abc", 0), ElementsAre("a", "b", "c"));  // at least a character a row
}

// A canvas of fixed-width characters, 1 pixel each, that writes down what is painted.
class RecordingCanvas : public BoxCanvas {
 public:
  size_t Fit(std::string_view text, int width) override {
    // A negative width is raised to 0 first, since as a size_t it would become huge and everything
    // would seem to fit.
    return std::min(text.size(), static_cast<size_t>(std::max(0, width)));
  }
  int Width(std::string_view text) override { return static_cast<int>(text.size()); }
  void Fill(int left, int top, int width, int height, BoxColour colour) override {
    calls.push_back("fill " + Place(left, top) + " " + std::to_string(width) + "x" +
                    std::to_string(height) + " " + Name(colour));
  }
  void Draw(int x, int y, std::string_view text, BoxColour fore, BoxColour back) override {
    calls.push_back("draw " + Place(x, y) + " " + std::string(text) + " " + Name(fore) + "/" +
                    Name(back));
  }

  std::vector<std::string> calls;

 private:
  static std::string Place(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  static std::string Name(BoxColour colour) {
    switch (colour) {
      case BoxColour::kWindow: return "window";
      case BoxColour::kText: return "text";
      case BoxColour::kHighlight: return "highlight";
      case BoxColour::kHighlightText: return "highlighted";
      case BoxColour::kMatch: return "match";
      case BoxColour::kMatchText: return "matched";
    }
    return "?";
  }
};

TEST(PaintBoxTest, RowsRunsAndColours) {
  // A box 14 x 100: rows of 10 characters (inside the margins), 10 pixels high.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int64_t selected;  // -1 for none
    FindMatch match;
    std::vector<std::string> drawn;  // after the background's fill
  };
  // In the split case the match covers "ijkl". The first row ends after "ij", so "kl" starts the
  // second row at the left margin, and "z" moves down to y 20 because the line above takes two
  // rows. In the last case "cd" starts at byte 4, after the two bytes of the CR LF, and the match
  // colours win over the highlight.
  const Case cases[] = {
      {"a selected line across the box",
       {"one", "two"},
       1,
       {},
       {"draw 2,0 one text/window", "fill 0,10 14x10 highlight",
        "draw 2,10 two highlighted/highlight"}},
      {"a match split across two rows; the next line below both",
       {"abcdefghijklmn", "z"},
       -1,
       {0, 8, 4},
       {"draw 2,0 abcdefgh text/window", "draw 10,0 ij matched/match", "draw 2,10 kl matched/match",
        "draw 4,10 mn text/window", "draw 2,20 z text/window"}},
      {"a match at a row's end, the blank it broke after included",
       {"abcd efgh xyz"},
       -1,
       {0, 7, 3},
       {"draw 2,0 abcd ef text/window", "draw 9,0 gh  matched/match", "draw 2,10 xyz text/window"}},
      {"a match after a CR LF inside the line, selected",
       {"ab\r\ncd"},
       0,
       {0, 4, 2},
       {"fill 0,0 14x20 highlight", "draw 2,0 ab highlighted/highlight",
        "draw 2,10 cd matched/match"}},
  };
  for (const Case& c : cases) {
    TabLines lines;
    for (const std::string& line : c.lines) lines.Append(line);
    LogViewState view;
    // Without this check, -1 would be passed on as a line number; the view is left as new instead.
    if (c.selected >= 0) view.Select(c.selected, c.selected);
    view.SetMatch(c.match);
    RecordingCanvas canvas;
    BoxGeometry geometry;
    // Must come before PaintBox, which draws only what the last layout placed. Measuring calls
    // Fit, which records nothing, so the background's fill is still the first call.
    geometry.LayOut(lines, view, 14, 100, 10, BoxRows(canvas));
    PaintBox(canvas, lines, view, geometry, 14, 100);
    // Stops the test here if nothing was painted, since front() and begin() + 1 below need at
    // least one call.
    ASSERT_FALSE(canvas.calls.empty());
    EXPECT_EQ(canvas.calls.front(), "fill 0,0 14x100 window") << c.name;
    EXPECT_EQ(std::vector<std::string>(canvas.calls.begin() + 1, canvas.calls.end()), c.drawn)
        << c.name;
  }
}

}  // namespace
}  // namespace taldrum
