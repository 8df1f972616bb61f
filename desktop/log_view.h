// What a sender's box holds and shows, without any toolkit: its lines (the newest few thousand),
// where it stands (following the newest line, or held still where the user scrolled), the
// selected lines and the match of a find. The views paint from this and forward input to it.
#ifndef TALDRUM_DESKTOP_LOG_VIEW_H_
#define TALDRUM_DESKTOP_LOG_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taldrum {

/// The lines a tab keeps by default; `tab_lines` in [taldrum] sets it, 0 for no bound.
constexpr int kDefaultTabLines = 10000;

/// The lines of one sender's box, oldest first: the newest `bound` at most (0: all of them). A
/// line keeps the number it got when it came (the tab's first line is 0), so a number names one
/// line while older ones go. Main thread only.
class TabLines {
 public:
  explicit TabLines(size_t bound = 0) : bound_(bound) {}

  /// Appends a line, dropping the oldest ones beyond the bound.
  void Append(std::string line);
  /// Drops every line; numbering goes on where it was.
  void Clear();

  /// The number of the oldest line kept, and one past the newest.
  int64_t First() const { return first_; }
  int64_t End() const { return first_ + static_cast<int64_t>(lines_.size()); }
  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }
  /// Line `number`, which lies in [First(), End()).
  const std::string& Line(int64_t number) const {
    return lines_[static_cast<size_t>(number - first_)];
  }
  size_t Bound() const { return bound_; }

 private:
  std::deque<std::string> lines_;
  int64_t first_ = 0;
  size_t bound_;
};

/// A message as its box shows it: its bytes, a NUL shown as a blank (the file keeps the NUL).
/// Line ends inside a message stay; the box breaks the line there.
std::string ShownLine(std::string_view message);

/// A find's match: `length` bytes at `offset` of line `line`; line -1 for none.
struct FindMatch {
  int64_t line = -1;
  size_t offset = 0;
  size_t length = 0;
  bool found() const { return line >= 0; }
  bool operator==(const FindMatch&) const = default;
};

/// The next place where `term` occurs as plain bytes, after `from` toward newer lines
/// (`forward`) or before it toward older ones, wrapping around at either end. From no match,
/// forward starts at the oldest line and backward at the newest. None for an empty term.
FindMatch FindInLines(const TabLines& lines, std::string_view term, const FindMatch& from,
                      bool forward);

/// Where a box stands among its lines. It is bottom-anchored: it names the line at its bottom
/// edge. While it follows, that is the newest line; scrolled up, it holds its line while new ones
/// come, until that line itself goes. What the box's size lets it show, it reports after each
/// layout (Shown). Main thread only.
class LogViewState {
 public:
  /// The line at the bottom edge; -1 while there are none.
  int64_t BottomLine(const TabLines& lines) const;
  bool Following() const { return following_; }

  /// What the box showed at its last layout: `top` is its oldest line shown whole (or its only
  /// line), `min_bottom` the lowest bottom line that still has the box full from the top.
  void Shown(int64_t top, int64_t min_bottom) {
    top_ = top;
    min_bottom_ = min_bottom;
  }
  /// The oldest line shown whole at the last layout; -1 before the first.
  int64_t TopLine() const { return top_; }

  /// Puts `line` at the bottom edge, kept between the lowest bottom line and the newest line; at
  /// or past the newest line the box follows again.
  void ScrollTo(int64_t line, const TabLines& lines);
  /// Scrolls by `delta` lines, toward newer ones when positive.
  void ScrollBy(int64_t delta, const TabLines& lines) { ScrollTo(BottomLine(lines) + delta, lines); }
  /// Lines in view at the last layout, for a page up or down.
  int64_t PageLines(const TabLines& lines) const;
  /// Scrolls as little as shows `line`, with it in the middle of the box when it was out of view.
  void Reveal(int64_t line, const TabLines& lines);
  /// Follows the newest line again.
  void Follow() { following_ = true; }

  /// Selects the lines from `anchor` to `end`, either order; the anchor stays for ExtendTo().
  void Select(int64_t anchor, int64_t end);
  void ExtendTo(int64_t end);
  void SelectAll(const TabLines& lines);
  void ClearSelection() { anchor_ = end_ = -1; }
  /// The first and last selected line still kept, or nullopt.
  std::optional<std::pair<int64_t, int64_t>> Selection(const TabLines& lines) const;
  /// The selected lines, each followed by `line_end`.
  std::string SelectedText(const TabLines& lines, std::string_view line_end) const;

  /// The find's match shown; none when its line has gone.
  FindMatch Match(const TabLines& lines) const;
  void SetMatch(const FindMatch& match) { match_ = match; }

  /// Forgets the place, selection and match: following, as a new box.
  void Reset() { *this = LogViewState(); }

 private:
  bool following_ = true;
  int64_t bottom_ = -1;  // while not following
  int64_t top_ = -1;
  int64_t min_bottom_ = -1;
  int64_t anchor_ = -1;
  int64_t end_ = -1;
  FindMatch match_;
};

/// Where a box's lines go, top to bottom, for a box `height` pixels high.
struct BoxLayout {
  struct Placed {
    int64_t line;
    int top;  // may be negative: the line is cut at the box's top edge
    int height;
  };
  std::vector<Placed> lines;
  int64_t top_line = -1;    // the oldest line shown whole (or the only one shown)
  int64_t min_bottom = -1;  // the lowest bottom line that still has the box full from the top
};

/// Lays out a box whose bottom line is `bottom` (see LogViewState): that line at the bottom edge
/// and older ones above it. When all lines fit, or the box does not follow and stands at its
/// lowest bottom line (at the top), the oldest line goes at the top edge instead and newer ones
/// below. `line_height`(n) is line n's height in pixels.
BoxLayout LayOutBox(const TabLines& lines, int64_t bottom, bool following, int height,
                    const std::function<int(int64_t)>& line_height);

/// Between a sender box's edge and its text, in pixels.
constexpr int kBoxTextMargin = 2;
/// Lines one notch of the wheel scrolls a box by.
constexpr int kWheelStepLines = 3;

/// The lines a wheel turn of `delta` scrolls a box by (both toolkits count 120 to a notch, positive
/// away from the user): toward older lines when turned away.
inline int64_t WheelScrollLines(int delta) {
  return -static_cast<int64_t>(kWheelStepLines) * (delta / 120);
}

/// A box's scroll bar, in positions of its bottom line counted from the oldest line kept.
struct BoxScrollRange {
  bool empty = true;  // nothing laid out: no range
  int min = 0;        // the lowest bottom line that still has the box full
  int max = 0;        // the newest line
  int page = 0;       // lines in view
  int position = 0;   // the bottom line now
};

/// A sender box's geometry without its toolkit: the lines' heights, kept while the text's width
/// stays, where its lines went at the last layout, the line under a point and the scroll bar.
/// Main thread only.
class BoxGeometry {
 public:
  /// The rows `line` wraps into at `width` pixels of text.
  using RowCount = std::function<int(const std::string& line, int width)>;

  /// Lays out a box `width` x `height` pixels whose text rows are `row_height` high.
  const BoxLayout& LayOut(const TabLines& lines, const LogViewState& view, int width, int height,
                          int row_height, const RowCount& rows);
  /// The lines in view at the last layout, top to bottom.
  const BoxLayout& Layout() const { return layout_; }
  /// The text's width at the last layout.
  int TextWidth() const { return text_width_; }
  /// The height of a text row at the last layout.
  int RowHeight() const { return row_height_; }
  /// The line at `y` pixels from the box's top; the lowest line below it; -1 with none in view.
  int64_t LineAt(int y) const;
  /// The scroll bar after the last layout.
  BoxScrollRange ScrollRange(const TabLines& lines, const LogViewState& view) const;

 private:
  BoxLayout layout_;
  std::map<int64_t, int> heights_;  // line heights of the last layout, at `text_width_`
  int text_width_ = -1;
  int row_height_ = 1;
};

/// One row of a wrapped line: `length` bytes at `offset`.
struct WrappedRow {
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const WrappedRow&) const = default;
};

/// Breaks `text` into rows no wider than `width`, as a wrapping text box does: at its own line
/// ends (CR LF, CR or LF, which belong to no row), else after the last blank that fits, else
/// after the last character that fits; every row holds at least one character. `fit`(bytes,
/// width) is the count of leading bytes of `bytes` whose characters fit in `width` pixels, on a
/// character boundary. An empty text is one empty row.
std::vector<WrappedRow> WrapRows(std::string_view text, int width,
                                 const std::function<size_t(std::string_view, int)>& fit);

/// The colours a sender's box paints in; each toolkit maps them onto its own (a table in this
/// order).
enum class BoxColour { kWindow, kText, kHighlight, kHighlightText, kMatch, kMatchText };

/// What painting a sender's box needs of its toolkit: the system's 8-bit text measured and drawn
/// in the box's font, and rectangles filled. Rows are the box's row height high.
class BoxCanvas {
 public:
  virtual ~BoxCanvas() = default;
  /// The count of leading bytes of `text` whose characters fit in `width` pixels, on a character
  /// boundary (WrapRows' `fit`).
  virtual size_t Fit(std::string_view text, int width) = 0;
  /// The width of `text` in pixels.
  virtual int Width(std::string_view text) = 0;
  virtual void Fill(int left, int top, int width, int height, BoxColour colour) = 0;
  /// Draws `text` as one row with its top left corner at (x, y), in `fore` on `back`.
  virtual void Draw(int x, int y, std::string_view text, BoxColour fore, BoxColour back) = 0;
};

/// BoxGeometry's row count for lines wrapped on `canvas`, as PaintBox wraps them; `canvas` must
/// outlive the layout.
BoxGeometry::RowCount BoxRows(BoxCanvas& canvas);

/// Paints a box `width` x `height` pixels: its background, then the lines of `geometry`'s last
/// layout in the rows WrapRows breaks them into, selected lines on the highlight across the box,
/// the find's match on the match colour.
void PaintBox(BoxCanvas& canvas, const TabLines& lines, const LogViewState& view,
              const BoxGeometry& geometry, int width, int height);

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_LOG_VIEW_H_
