// The Win32 pieces the window is made of: its controls made from their description and known by
// their component names, the tab control's pages, the views that the translation and the status
// panel have of them, and small helpers around the "A" functions.
#ifndef TALDRUM_DESKTOP_WIN32_WIN32_CONTROLS_H_
#define TALDRUM_DESKTOP_WIN32_WIN32_CONTROLS_H_

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/support/draw_panel_text.h"
#include "desktop/support/translate_form.h"
#include "desktop/form_description.h"
#include "desktop/sender_tabs.h"

namespace taldrum {

HINSTANCE Instance();
/// Throws Error with the system's text for GetLastError().
[[noreturn]] void ThrowLastError();
std::string WindowText(HWND window);
std::string ClassOf(HWND window);
/// Moves and sizes a window to `bounds` in its parent.
void PlaceWindow(HWND window, const Bounds& bounds);
/// Moves a window, keeping its size.
void MoveWindowTo(HWND window, int left, int top);

/// Shows the platform's error box for a failure that escaped a handler (main_form.cc), owned by
/// the top-level window of `within` while that is visible.
void ShowExceptionBox(const std::string& message, HWND within);

/// The window procedure of a class whose windows hand their messages to the object that was the
/// creation parameter: Owner::HandleMessage(window, message, w, l). A failure that escapes it
/// shows the error box; nothing unwinds through the system's frames.
template <typename Owner>
LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    ::SetWindowLongPtrA(
        window, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams));
  }
  auto* owner = reinterpret_cast<Owner*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (owner == nullptr) return ::DefWindowProcA(window, message, w, l);
  try {
    return owner->HandleMessage(window, message, w, l);
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what(), window);
  } catch (...) {
  }
  return 0;
}

/// Registers a window class of `procedure`, in the button-face colour or with no background;
/// once per name. Throws when it cannot.
void RegisterWindowClass(const char* name, WNDPROC procedure, LPCSTR cursor, bool button_face,
                         UINT style = 0);
/// Makes a window of such a class; its messages go to `owner`. Throws when it cannot.
HWND MakeOwnedWindow(const char* window_class, DWORD ex_style, DWORD style, HWND parent,
                     void* owner);
/// Stops a window's messages from reaching its owner, and destroys it.
void DestroyOwnedWindow(HWND window);

/// The window's key for a virtual-key code.
Key KeyOf(UINT virtual_key);

/// Moves the focus from `focus` to the next of `stops` (the previous one when `backward`), round
/// the end; an edit box's text is selected as the dialog keys would. The first stop may hold the
/// others (the tab control holds the pages' controls) and is a stop of its own all the same.
void MoveFocusAmong(const std::vector<HWND>& stops, HWND focus, bool backward);

/// Puts `text` on the clipboard as CF_TEXT; nothing when the clipboard cannot be had.
void CopyTextToClipboard(HWND owner, const std::string& text);

/// The window's controls by component name, in the order they were made. Main thread only.
class ControlNames {
 public:
  void Add(HWND window, std::string name) { names_.emplace_back(window, std::move(name)); }
  /// The name of `window`; "" for none.
  std::string NameOf(HWND window) const;
  /// The window of `name`; null for none.
  HWND Find(std::string_view name) const;
  /// Forgets `window` and the windows inside it.
  void Forget(HWND window);
  const std::vector<std::pair<HWND, std::string>>& All() const { return names_; }

 private:
  std::vector<std::pair<HWND, std::string>> names_;
};

/// Makes a child window with `font`, named in `names`. Throws when it cannot.
HWND MakeControl(ControlNames& names, HFONT font, std::string_view name, const char* window_class,
                 const char* text, DWORD style, DWORD ex_style, HWND parent, const Bounds& bounds);
/// The control that `control` describes, in `parent`; pages and the status bar are the window's
/// own to make.
HWND MakeDescribedControl(ControlNames& names, HFONT font, const ControlDescription& control,
                          HWND parent);
/// A label takes its caption and the size of its text, and keeps its place.
void SetLabelCaption(HWND label, HFONT font, const std::string& caption);
/// Places the described controls of the page `window`, named `page`, for its client size: a
/// label keeps the size of its text, the language box that of its list, a drop-down list the
/// height of its list.
void LayOutDescribedPage(const ControlNames& names, const std::vector<ControlDescription>& controls,
                         std::string_view page, HWND window);

/// The pages of a tab control: its items, each holding its page's window.
class TabPages {
 public:
  explicit TabPages(HWND control = nullptr) : control_(control) {}
  HWND Control() const { return control_; }
  int Count() const;
  HWND Page(int index) const;
  std::string Caption(int index) const;
  void SetCaption(int index, const std::string& caption) const;
  int Active() const;
  /// Selects page `index` and shows it alone.
  void SetActive(int index);
  /// Adds `page` as the last page; throws when it cannot.
  void Add(HWND page, const std::string& caption) { Insert(Count(), page, caption); }
  /// Adds `page` before page `index`; throws when it cannot.
  void Insert(int index, HWND page, const std::string& caption);
  void Remove(int index);
  /// The page whose tab lies under (x, y) in the control's client area; -1 for none.
  int At(int x, int y) const;
  /// The page's place inside a tab control of `width` x `height`.
  RECT Display(int width, int height) const;

 private:
  HWND control_;
};

/// DrawPanelText's canvas on a device context.
class GdiPanelCanvas : public PanelCanvas {
 public:
  GdiPanelCanvas(HDC dc, COLORREF brush) : dc_(dc), brush_(brush) {}
  int TextWidth(const std::string& text) override;
  void SetBrushColor(TColor color) override { brush_ = color; }
  void FillRect(const TRect& rect) override;
  void TextRect(const TRect& clip, int x, int y, const std::string& text) override;

 private:
  HDC dc_;
  COLORREF brush_;  // TColor and COLORREF share their layout
};

/// A control of the window as the translation sees it.
class Win32Component : public TranslatableComponent {
 public:
  Win32Component(const TabPages& pages, HWND window, std::string name, HFONT font,
                 std::string_view page_class)
      : pages_(pages), window_(window), name_(std::move(name)), font_(font),
        page_class_(page_class) {}
  std::string Name() const override { return name_; }
  ComponentKind Kind() const override;
  std::string Caption() const override;
  void SetCaption(const std::string& caption) override;

 private:
  int PageIndex() const;

  const TabPages& pages_;
  HWND window_;
  std::string name_;
  HFONT font_;
  std::string_view page_class_;
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_WIN32_CONTROLS_H_
