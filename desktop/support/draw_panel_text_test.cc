/*
 * Checks the geometry of DrawPanelText on a canvas that draws nothing but records each fill and
 * text with the brush colour then set. With a fixed 6 pixels per byte, every expected position can
 * be worked out by hand.
 */
#include "desktop/support/draw_panel_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taldrum {
namespace {

// Records what is drawn; every byte is 6 pixels wide.
class RecordingCanvas : public PanelCanvas {
 public:
  struct Text {
    TRect clip;
    int x, y;
    std::string text;
    TColor brush;
    bool operator==(const Text&) const = default;
  };
  int TextWidth(const std::string& text) override { return 6 * static_cast<int>(text.size()); }
  void SetBrushColor(TColor color) override { brush = color; }
  // Stores the brush with the rectangle, so a fill made before the colour was set would show up as
  // a wrong colour.
  void FillRect(const TRect& rect) override { fills.push_back({rect, brush}); }
  void TextRect(const TRect& clip, int x, int y, const std::string& text) override {
    texts.push_back({clip, x, y, text, brush});
  }
  TColor brush = 0xF0F0F0;
  std::vector<std::pair<TRect, TColor>> fills;
  std::vector<Text> texts;
};

// Left and top are not 0, so a position that forgets to add them fails.
const TRect kPanel{2, 3, 102, 20};  // 100 wide

TEST(DrawPanelTextTest, PlacesTheTextByAlignment) {
  struct Case {
    int alignment;
    std::string text;
    int x;
  } cases[] = {
      {taLeftJustify, "abc", 2 + 4},
      {taCenter, "abc", 2 + (100 - 18) / 2},
      {taCenter, "abcd", 2 + (100 - 24) / 2},
      {taRightJustify, "abc", 102 - 18 - 3},
  };
  for (const Case& c : cases) {
    RecordingCanvas canvas;
    DrawPanelText(canvas, kPanel, 4, 1, c.text, c.alignment, clLime);
    ASSERT_EQ(canvas.texts.size(), 1u) << c.alignment;
    // The y of 4 is the panel's top, 3, plus a dy of 1. For "abc", 18 pixels wide, x is 6 at the
    // left, 43 centred and 81 at the right.
    EXPECT_EQ(canvas.texts[0], (RecordingCanvas::Text{kPanel, c.x, 4, c.text, clLime}))
        << c.alignment;
  }
}

TEST(DrawPanelTextTest, CentringTruncatesTowardZero) {
  RecordingCanvas canvas;
  // 17 bytes = 102 pixels in a 100-pixel panel: (100 - 102) / 2 = -1, not -2.
  DrawPanelText(canvas, kPanel, 0, 0, std::string(17, 'x'), taCenter, 0);
  EXPECT_EQ(canvas.texts.at(0).x, 2 - 1);
}

TEST(DrawPanelTextTest, FillsOnlyWithABackground) {
  RecordingCanvas canvas;
  DrawPanelText(canvas, kPanel, 1, 1, "abc", taLeftJustify, clRed);
  EXPECT_EQ(canvas.fills, (std::vector<std::pair<TRect, TColor>>{{kPanel, clRed}}));

  RecordingCanvas plain;
  DrawPanelText(plain, kPanel, 1, 1, "abc", taLeftJustify, 0);
  EXPECT_TRUE(plain.fills.empty());
  EXPECT_EQ(plain.texts.at(0).brush, 0xF0F0F0u);  // the canvas's own brush is the background
}

TEST(DrawPanelTextTest, EllipsisGeometry) {
  RecordingCanvas canvas;
  // 17 bytes make 102 pixels in the 100-pixel panel.
  DrawPanelText(canvas, kPanel, 1, 1, std::string(17, 'x'), taLeftJustify, clRed);
  ASSERT_EQ(canvas.texts.size(), 2u);
  // " ..." is 24 wide: its box is the rightmost 24 pixels, the text starts 3 pixels left of the
  // box, so its right end leaves 3 pixels of the box plain.
  EXPECT_EQ(canvas.texts[1],
            (RecordingCanvas::Text{TRect{102 - 24, 3, 102, 20}, 102 - 24 - 3, 4, " ...", clRed}));
}

TEST(DrawPanelTextTest, ExactWidthGetsNoEllipsis) {
  RecordingCanvas canvas;
  const TRect panel{0, 0, 60, 19};
  DrawPanelText(canvas, panel, 1, 1, std::string(10, 'x'), taLeftJustify, clLime);  // 60 pixels
  EXPECT_EQ(canvas.texts.size(), 1u);
  DrawPanelText(canvas, panel, 1, 1, std::string(11, 'x'), taLeftJustify, clLime);
  // The canvas keeps the first call's text, so the total is 1 + 2: the 66-pixel text and its
  // ellipsis.
  EXPECT_EQ(canvas.texts.size(), 3u);
}

TEST(DrawPanelTextTest, OtherAlignmentDrawsNoTextButStillTheEllipsis) {
  RecordingCanvas canvas;
  DrawPanelText(canvas, kPanel, 1, 1, "abc", 3, clLime);
  EXPECT_TRUE(canvas.texts.empty());
  EXPECT_EQ(canvas.fills.size(), 1u);
  // Twenty bytes make 120 pixels, too wide for 100. The ellipsis depends on width alone, so it is
  // drawn although the alignment places no text.
  DrawPanelText(canvas, kPanel, 1, 1, std::string(20, 'x'), -1, clLime);
  ASSERT_EQ(canvas.texts.size(), 1u);
  EXPECT_EQ(canvas.texts[0].text, " ...");
}

TEST(DrawPanelTextTest, LongTextIsDrawnWhole) {
  RecordingCanvas canvas;
  const std::string text(1000, 'y');
  // The text takes 6000 of 10000 pixels, so a single call must carry all 1000 bytes.
  DrawPanelText(canvas, TRect{0, 0, 10000, 19}, 1, 1, text, taLeftJustify, clLime);
  EXPECT_EQ(canvas.texts.at(0).text, text);
}

}  // namespace
}  // namespace taldrum
