// Drawing one line of text into a rectangle, with " ..." over its right end when it does not fit.
// The geometry lives here once; each toolkit supplies a PanelCanvas.
#ifndef TALDRUM_DESKTOP_SUPPORT_DRAW_PANEL_TEXT_H_
#define TALDRUM_DESKTOP_SUPPORT_DRAW_PANEL_TEXT_H_

#include <cstdint>
#include <string>

namespace taldrum {

/// A rectangle in pixels; Right and Bottom lie just outside it.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const TRect&) const = default;
};

/// A colour value with red in the lowest byte, green in the next, blue in the third.
using TColor = uint32_t;
constexpr TColor clLime = 65280;
constexpr TColor clRed = 255;

/// The drawing surface DrawPanelText works on. Texts are 8-bit bytes; widths are those of the
/// canvas's current font.
class PanelCanvas {
 public:
  virtual ~PanelCanvas() = default;
  virtual int TextWidth(const std::string& text) = 0;
  virtual void SetBrushColor(TColor color) = 0;
  /// Fills `rect` with the brush colour.
  virtual void FillRect(const TRect& rect) = 0;
  /// Fills `clip` with the brush colour and draws `text` with its top-left corner at (x, y), all
  /// of it clipped to `clip`.
  virtual void TextRect(const TRect& clip, int x, int y, const std::string& text) = 0;
};

/// Alignments of DrawPanelText.
constexpr int taLeftJustify = 0;
constexpr int taCenter = 1;
constexpr int taRightJustify = 2;

/// Draws `text` into `rect`: filled with `background` first unless it is 0; placed by `alignment`
/// (left at dx, centred, or right with 3 pixels to spare) dy below the top; another alignment
/// draws no text. A text wider than the rectangle gets " ..." drawn over its right end. The text
/// is drawn whole, however long.
void DrawPanelText(PanelCanvas& canvas, const TRect& rect, int dx, int dy, const std::string& text,
                   int alignment, TColor background);

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_SUPPORT_DRAW_PANEL_TEXT_H_
