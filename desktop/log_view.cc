/*
 * Keeps log lines under lasting numbers, finds text in them, tracks which line stands at a box's
 * bottom edge, and turns that into placed, wrapped and painted rows. Positions, selections and
 * matches are stored as line numbers and may outlive the lines they name, so the readers take the
 * TabLines and clamp or drop what has gone. BoxGeometry::LayOut measures lines and places them
 * through LayOutBox; PaintBox, LineAt and ScrollRange then read that stored layout, so it has to
 * come first. LogViewState learns of a layout only through Shown, and ScrollTo, PageLines and
 * Reveal rely on those last reported values.
 */
#include "desktop/log_view.h"

#include <algorithm>

namespace taldrum {

void TabLines::Append(std::string line) {
  lines_.push_back(std::move(line));
  if (bound_ > 0 && lines_.size() > bound_) {
    lines_.pop_front();
    ++first_;
  }
}

void TabLines::Clear() {
  // End() is computed from the deque's size, so it must be read before the deque is emptied.
  first_ = End();
  lines_.clear();
}

std::string ShownLine(std::string_view message) {
  std::string line(message);
  // One byte replaces one byte, so offsets into the shown line equal offsets into the message.
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

FindMatch FindInLines(const TabLines& lines, std::string_view term, const FindMatch& from,
                      bool forward) {
  if (term.empty() || lines.empty()) return {};
  const int64_t count = static_cast<int64_t>(lines.size());
  // A match whose line has been dropped counts as no match, and the search starts afresh from one
  // end.
  const bool inside = from.found() && from.line >= lines.First() && from.line < lines.End();
  // The line to begin with, and where in it; then every other line once, and the first line's
  // other part last.
  int64_t start = inside ? from.line : (forward ? lines.First() : lines.End() - 1);
  // Runs count + 1 times: the extra step comes back to the starting line for the part that step 0
  // left out. Without a starting match, step 0 searches the whole line and the extra step does
  // nothing.
  for (int64_t step = 0; step <= count; ++step) {
    int64_t number = start + (forward ? step : -step);
    number = lines.First() + ((number - lines.First()) % count + count) % count;
    const std::string& line = lines.Line(number);
    size_t at = std::string::npos;
    if (step == 0 && inside) {
      if (forward) {
        // Starting one byte on, not a whole match on, also finds overlapping occurrences.
        at = line.find(term, from.offset + 1);
      } else if (from.offset > 0) {
        // At offset 0 nothing lies before the match, and 0 - 1 would wrap round and make rfind
        // search the whole line.
        at = line.rfind(term, from.offset - 1);
      }
    } else if (step == count && inside) {
      // Back at the first line: its part before (or after) the match.
      at = forward ? line.find(term) : line.rfind(term);
      // A hit at the old offset itself is accepted, so a sole match finds itself again.
      if (at != std::string::npos && (forward ? at > from.offset : at < from.offset)) {
        at = std::string::npos;
      }
    } else if (step < count) {
      at = forward ? line.find(term) : line.rfind(term);
    }
    if (at != std::string::npos) return {number, at, term.size()};
  }
  return {};
}

int64_t LogViewState::BottomLine(const TabLines& lines) const {
  if (lines.empty()) return -1;
  if (following_) return lines.End() - 1;
  // The stored line is clamped on reading, so once it is dropped the oldest kept line stands in.
  // The empty check above matters here, as clamp needs its limits in order.
  return std::clamp(bottom_, lines.First(), lines.End() - 1);
}

void LogViewState::ScrollTo(int64_t line, const TabLines& lines) {
  if (lines.empty()) return;
  const int64_t newest = lines.End() - 1;
  // Decided from the line as requested, before clamping, so scrolling past the end also resumes
  // following.
  following_ = line >= newest;
  // min_bottom_ dates from the last layout; when lines have since been dropped past it, First()
  // takes over as the lower limit. Capping that limit at newest keeps clamp's limits in order.
  bottom_ = std::clamp(line, std::min(newest, std::max(min_bottom_, lines.First())), newest);
}

int64_t LogViewState::PageLines(const TabLines& lines) const {
  const int64_t bottom = BottomLine(lines);
  if (top_ < 0 || bottom < top_) return 1;
  // One less than the lines from top_ to bottom, so paging keeps a line of overlap: top 90 and
  // bottom 99 give 9.
  return std::max<int64_t>(1, bottom - top_);
}

void LogViewState::Reveal(int64_t line, const TabLines& lines) {
  const int64_t bottom = BottomLine(lines);
  if (top_ >= 0 && line >= top_ && line <= bottom) return;
  ScrollTo(line + PageLines(lines) / 2, lines);
}

void LogViewState::Select(int64_t anchor, int64_t end) {
  anchor_ = anchor;
  end_ = end;
}

void LogViewState::ExtendTo(int64_t end) {
  if (anchor_ < 0) anchor_ = end;
  end_ = end;
}

void LogViewState::SelectAll(const TabLines& lines) {
  if (lines.empty()) return ClearSelection();
  Select(lines.First(), lines.End() - 1);
}

std::optional<std::pair<int64_t, int64_t>> LogViewState::Selection(const TabLines& lines) const {
  if (anchor_ < 0 || lines.empty()) return std::nullopt;
  int64_t first = std::min(anchor_, end_);
  const int64_t last = std::min(std::max(anchor_, end_), lines.End() - 1);
  first = std::max(first, lines.First());
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

std::string LogViewState::SelectedText(const TabLines& lines, std::string_view line_end) const {
  std::string text;
  if (const auto selected = Selection(lines)) {
    for (int64_t i = selected->first; i <= selected->second; ++i) {
      text.append(lines.Line(i)).append(line_end);
    }
  }
  return text;
}

FindMatch LogViewState::Match(const TabLines& lines) const {
  if (!match_.found() || match_.line < lines.First() || match_.line >= lines.End()) return {};
  return match_;
}

BoxLayout LayOutBox(const TabLines& lines, int64_t bottom, bool following, int height,
                    const std::function<int(int64_t)>& line_height) {
  BoxLayout layout;
  if (lines.empty() || height <= 0) return layout;
  // The lowest bottom line that fills the box from the top.
  int filled = 0;
  // Stands when the lines together do not fill the box. Otherwise the loop stops at the first line
  // that does, so later lines are not measured here.
  layout.min_bottom = lines.End() - 1;
  for (int64_t n = lines.First(); n < lines.End(); ++n) {
    filled += line_height(n);
    if (filled >= height) {
      layout.min_bottom = n;
      break;
    }
  }
  const int64_t last = std::clamp(bottom, layout.min_bottom, lines.End() - 1);
  if (filled < height || (!following && last == layout.min_bottom)) {
    int y = 0;  // all of them fit, or the box is at the top: from the top
    for (int64_t n = lines.First(); n < lines.End() && y < height; ++n) {
      const int h = line_height(n);
      layout.lines.push_back({n, y, h});
      y += h;
    }
  } else {
    int y = height;
    // Stops once the top edge is reached or crossed, so the oldest placed line may have a negative
    // top.
    for (int64_t n = last; n >= lines.First() && y > 0; --n) {
      const int h = line_height(n);
      y -= h;
      layout.lines.push_back({n, y, h});
    }
    std::reverse(layout.lines.begin(), layout.lines.end());
  }
  // At least one line has been placed, since the height is positive and lines exist. The front
  // line remains the answer when a single line is taller than the box and no top is at or below
  // the edge.
  layout.top_line = layout.lines.front().line;
  for (const BoxLayout::Placed& placed : layout.lines) {
    if (placed.top >= 0) {
      layout.top_line = placed.line;
      break;
    }
  }
  return layout;
}

std::vector<WrappedRow> WrapRows(std::string_view text, int width,
                                 const std::function<size_t(std::string_view, int)>& fit) {
  std::vector<WrappedRow> rows;
  size_t start = 0;
  for (;;) {
    // One line of the text, up to its own line end.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    size_t at = start;
    // The body runs once even for an empty stretch, which gives an empty line its row.
    do {
      const std::string_view rest = text.substr(at, end - at);
      // Taking at least one byte guarantees progress when nothing fits. Empty text is handled
      // apart because clamp's limits would then be 1 and 0.
      size_t take = rest.empty() ? 0 : std::clamp<size_t>(fit(rest, width), 1, rest.size());
      if (take < rest.size()) {
        // Break after the last blank that fits, when there is one past the row's start.
        const size_t blank = rest.substr(0, take + 1).find_last_of(' ');
        // The search looks one byte past what fits, so a blank just over the edge stays on this
        // row: "abcd efgh" at a width of four characters breaks after "abcd ". A blank at position
        // 0 is ignored, as it would make a row of its own.
        if (blank != std::string_view::npos && blank > 0) take = blank + 1;
      }
      rows.push_back({at, take});
      at += take;
    } while (at < end);
    // A text that ends in a line end does not stop here, but goes round again and adds a last
    // empty row.
    if (end == text.size()) break;
    start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return rows;
}

BoxGeometry::RowCount BoxRows(BoxCanvas& canvas) {
  return [&canvas](const std::string& line, int width) {
    return static_cast<int>(WrapRows(line, width, [&canvas](std::string_view text, int width) {
                              return canvas.Fit(text, width);
                            }).size());
  };
}

void PaintBox(BoxCanvas& canvas, const TabLines& lines, const LogViewState& view,
              const BoxGeometry& geometry, int width, int height) {
  canvas.Fill(0, 0, width, height, BoxColour::kWindow);
  const auto selection = view.Selection(lines);
  const FindMatch match = view.Match(lines);
  auto fit = [&canvas](std::string_view text, int width) { return canvas.Fit(text, width); };
  for (const BoxLayout::Placed& placed : geometry.Layout().lines) {
    // Lines may have been dropped since the layout was made, and Line() does no range check.
    if (placed.line < lines.First() || placed.line >= lines.End()) continue;
    const std::string_view text = lines.Line(placed.line);
    const bool selected =
        selection && placed.line >= selection->first && placed.line <= selection->second;
    const BoxColour back = selected ? BoxColour::kHighlight : BoxColour::kWindow;
    const BoxColour fore = selected ? BoxColour::kHighlightText : BoxColour::kText;
    if (selected) canvas.Fill(0, placed.top, width, placed.height, back);
    int y = placed.top;
    for (const WrappedRow& row : WrapRows(text, geometry.TextWidth(), fit)) {
      // The row in up to three runs: before the match, the match, after it.
      const size_t row_end = row.offset + row.length;
      // Without a match the middle run is the whole row and the outer two are empty. For a row of
      // bytes 0 to 10 and a match of 4 bytes at 8, the cuts become 0, 8, 10, 10; on the next row,
      // 10 to 14, they are 10, 10, 12, 14.
      size_t cuts[4] = {row.offset, row.offset, row_end, row_end};
      if (match.line == placed.line) {
        cuts[1] = std::clamp(match.offset, row.offset, row_end);
        cuts[2] = std::clamp(match.offset + match.length, row.offset, row_end);
      }
      int x = kBoxTextMargin;
      for (int run = 0; run < 3; ++run) {
        if (cuts[run + 1] <= cuts[run]) continue;
        const std::string_view bytes = text.substr(cuts[run], cuts[run + 1] - cuts[run]);
        const bool found = run == 1 && match.line == placed.line;
        canvas.Draw(x, y, bytes, found ? BoxColour::kMatchText : fore,
                    found ? BoxColour::kMatch : back);
        x += canvas.Width(bytes);
      }
      y += geometry.RowHeight();
    }
  }
}

const BoxLayout& BoxGeometry::LayOut(const TabLines& lines, const LogViewState& view, int width,
                                     int height, int row_height, const RowCount& rows) {
  const int text_width = std::max(1, width - 2 * kBoxTextMargin);
  if (text_width != text_width_ || row_height != row_height_) {
    heights_.clear();
    text_width_ = text_width;
    row_height_ = row_height;
  }
  // Forgets the heights of dropped lines, so the cache does not outgrow the lines kept.
  heights_.erase(heights_.begin(), heights_.lower_bound(lines.First()));
  layout_ = LayOutBox(lines, view.BottomLine(lines), view.Following(), height, [&](int64_t line) {
    const auto cached = heights_.find(line);
    if (cached != heights_.end()) return cached->second;
    // A kept line's text does not change, so its height holds until the width or row height does.
    return heights_[line] = rows(lines.Line(line), text_width_) * row_height;
  });
  return layout_;
}

int64_t BoxGeometry::LineAt(int y) const {
  for (const BoxLayout::Placed& placed : layout_.lines) {
    // The first line whose lower edge is beyond y wins, so a y above the box gives the first line
    // placed.
    if (y < placed.top + placed.height) return placed.line;
  }
  return layout_.lines.empty() ? -1 : layout_.lines.back().line;
}

BoxScrollRange BoxGeometry::ScrollRange(const TabLines& lines, const LogViewState& view) const {
  BoxScrollRange range;
  if (lines.empty() || layout_.lines.empty()) return range;
  // The thumb's position is the bottom line, from the lowest one that fills the box to the newest.
  const int64_t first = lines.First();
  // Clamped as LayOutBox does it, so the position stays between min and max.
  const int64_t bottom = std::clamp(view.BottomLine(lines), layout_.min_bottom, lines.End() - 1);
  range.empty = false;
  range.min = static_cast<int>(layout_.min_bottom - first);
  range.max = static_cast<int>(lines.End() - 1 - first);
  range.page = static_cast<int>(std::max<int64_t>(1, bottom - layout_.top_line + 1));
  range.position = static_cast<int>(bottom - first);
  return range;
}

}  // namespace taldrum
