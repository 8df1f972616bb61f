/*
 * Fills the rectangle if asked, then draws the text and last the ellipsis, which has to lie over
 * the text's end.
 */
#include "desktop/support/draw_panel_text.h"

namespace taldrum {

void DrawPanelText(PanelCanvas& canvas, const TRect& rect, int dx, int dy, const std::string& text,
                   int alignment, TColor background) {
  if (background != 0) {
    canvas.SetBrushColor(background);
    canvas.FillRect(rect);
  }
  const int width = canvas.TextWidth(text);
  const int y = rect.Top + dy;
  bool place = true;
  int x = 0;
  switch (alignment) {
    case taLeftJustify:
      x = rect.Left + dx;
      break;
    case taCenter:
      x = rect.Left + (rect.Right - rect.Left - width) / 2;
      break;
    case taRightJustify:
      x = rect.Right - width - 3;
      break;
    default:
      place = false;
  }
  if (place) canvas.TextRect(rect, x, y, text);
  // Only the text's width counts, not dx: 60 pixels in a 60-pixel rectangle get no ellipsis.
  if (width > rect.Right - rect.Left) {
    const std::string ellipsis = " ...";
    const int ellipsis_width = canvas.TextWidth(ellipsis);
    // TextRect fills its clip, so this box blanks the text beneath the dots.
    const TRect box{rect.Right - ellipsis_width, rect.Top, rect.Right, rect.Bottom};
    canvas.TextRect(box, rect.Right - ellipsis_width - 3, y, ellipsis);
  }
}

}  // namespace taldrum
