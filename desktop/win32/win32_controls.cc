/*
 * Makes, names, places and reads the Win32 controls behind the window. MakeDescribedControl turns
 * a description into a control and records its name in ControlNames; LayOutDescribedPage later
 * finds the control by that name and moves it to its place on the page. TabPages keeps no list of
 * its own: the tab control's items hold the page windows. Win32Component reads and writes a
 * caption through the tab item or the window, depending on the kind. A window that cannot be made
 * is thrown as an error, while a clipboard that cannot be opened is passed over.
 */
#include "desktop/win32/win32_controls.h"

#include <commctrl.h>

#include <algorithm>

#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

// Belongs directly after the failed call, since another system call in between could replace the
// error code.
void ThrowLastError() { throw Error(SystemErrorText(static_cast<int>(::GetLastError()))); }

std::string WindowText(HWND window) {
  // Room for the terminator is added and cut off again: for "abc" the buffer has 4 bytes,
  // GetWindowText returns 3, and the text shrinks to 3.
  std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string ClassOf(HWND window) {
  char name[64] = "";
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

void RegisterWindowClass(const char* name, WNDPROC procedure, LPCSTR cursor, bool button_face,
                         UINT style) {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = Instance();
  window_class.hCursor = ::LoadCursorA(nullptr, cursor);
  // A system colour stands for a brush as its number plus 1, so that colour 0 is not taken for no
  // brush.
  window_class.hbrBackground = button_face ? reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1) : nullptr;
  window_class.lpszClassName = name;
  window_class.style = style;
  // Every box and page registers its class again, so a class that is already there counts as done,
  // and the first registration stays in force.
  if (::RegisterClassA(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    ThrowLastError();
  }
}

HWND MakeOwnedWindow(const char* window_class, DWORD ex_style, DWORD style, HWND parent,
                     void* owner) {
  // Made 0 by 0, to be placed later. The owner goes along as the creation parameter, so it can get
  // messages before this call returns and has to be ready for them.
  HWND window = ::CreateWindowExA(ex_style, window_class, "", style, 0, 0, 0, 0, parent, nullptr,
                                  Instance(), owner);
  if (window == nullptr) ThrowLastError();
  return window;
}

void DestroyOwnedWindow(HWND window) {
  // The window may be gone already, destroyed along with its parent. Otherwise the owner's pointer
  // is cleared first, so the messages that DestroyWindow sends go to the default procedure and not
  // to an object in the middle of its destructor.
  if (!::IsWindow(window)) return;
  ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
  ::DestroyWindow(window);
}

void PlaceWindow(HWND window, const Bounds& b) {
  ::MoveWindow(window, b.left, b.top, b.width, b.height, TRUE);
}

void MoveWindowTo(HWND window, int left, int top) {
  ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

Key KeyOf(UINT virtual_key) {
  switch (virtual_key) {
    case 'F': return Key::kF;
    case VK_F3: return Key::kF3;
    case 'W': return Key::kW;
    case 'A': return Key::kA;
    case 'C': return Key::kC;
    case VK_ESCAPE: return Key::kEscape;
    case VK_RETURN: return Key::kEnter;
    case VK_UP: return Key::kUp;
    case VK_DOWN: return Key::kDown;
    case VK_PRIOR: return Key::kPageUp;
    case VK_NEXT: return Key::kPageDown;
    case VK_HOME: return Key::kHome;
    case VK_END: return Key::kEnd;
    default: return Key::kOther;
  }
}

void MoveFocusAmong(const std::vector<HWND>& stops, HWND focus, bool backward) {
  if (stops.empty()) return;
  // The stop that is the focus, or holds it (the language box's text field).
  auto at = std::find(stops.begin(), stops.end(), focus);
  if (at == stops.end()) {
    // The search by containment starts at the second stop: the first may be the tab control, which
    // holds the controls of its pages and would match for each of them. With a single stop the
    // search is simply empty.
    at = std::find_if(stops.begin() + 1, stops.end(),
                      [focus](HWND stop) { return ::IsChild(stop, focus); });
  }
  const int count = static_cast<int>(stops.size());
  const int here = at == stops.end() ? -1 : static_cast<int>(at - stops.begin());
  // Adding count makes the step back from the first stop come out at the last. With five stops,
  // back from stop 0 gives (0 - 1 + 5) % 5 = 4, and on from stop 4 gives (4 + 1 + 5) % 5 = 0.
  HWND target = stops[static_cast<size_t>((here + (backward ? -1 : 1) + count) % count)];
  ::SetFocus(target);
  if (::lstrcmpiA(ClassOf(target).c_str(), "Edit") == 0) {
    ::SendMessageA(target, EM_SETSEL, 0, -1);
  } else if (::lstrcmpiA(ClassOf(target).c_str(), "ComboBox") == 0) {
    ::SendMessageA(target, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
  }
}

void CopyTextToClipboard(HWND owner, const std::string& text) {
  if (!::OpenClipboard(owner)) return;
  ::EmptyClipboard();
  if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
    char* bytes = static_cast<char*>(::GlobalLock(memory));
    std::copy(text.begin(), text.end(), bytes);
    bytes[text.size()] = '\0';
    ::GlobalUnlock(memory);
    // Once accepted, the memory belongs to the system and must not be freed here; only a refused
    // block is still ours.
    if (::SetClipboardData(CF_TEXT, memory) == nullptr) ::GlobalFree(memory);
  }
  ::CloseClipboard();
}

// Names -----------------------------------------------------------------------------------------

std::string ControlNames::NameOf(HWND window) const {
  for (const auto& [control, name] : names_) {
    if (control == window) return name;
  }
  return "";
}

HWND ControlNames::Find(std::string_view name) const {
  for (const auto& [control, control_name] : names_) {
    if (control_name == name) return control;
  }
  return nullptr;
}

void ControlNames::Forget(HWND window) {
  // Has to run while the windows still exist: IsChild knows nothing of destroyed ones, and the
  // entries of inner windows would stay behind.
  std::erase_if(names_, [window](const auto& entry) {
    return entry.first == window || ::IsChild(window, entry.first);
  });
}

// Controls --------------------------------------------------------------------------------------

HWND MakeControl(ControlNames& names, HFONT font, std::string_view name, const char* window_class,
                 const char* text, DWORD style, DWORD ex_style, HWND parent, const Bounds& b) {
  // The control gets no id of its own, so a WM_COMMAND handler tells controls apart by window
  // handle, as SenderPage::HandleMessage does.
  HWND control = ::CreateWindowExA(ex_style, window_class, text, style, b.left, b.top, b.width,
                                   b.height, parent, nullptr, Instance(), nullptr);
  if (control == nullptr) ThrowLastError();
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  names.Add(control, std::string(name));
  return control;
}

HWND MakeDescribedControl(ControlNames& names, HFONT font, const ControlDescription& d,
                          HWND parent) {
  const std::string caption(d.caption);
  switch (d.kind) {
    case ControlKind::kLabel: {
      HWND label = MakeControl(names, font, d.name, "STATIC", "",
                               WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, parent, d.bounds);
      SetLabelCaption(label, font, caption);
      return label;
    }
    case ControlKind::kEdit:
      return MakeControl(names, font, d.name, "EDIT", "",
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                         parent, d.bounds);
    case ControlKind::kComboBox: {
      // The height given is that of the dropped-down list; the closed box takes the height of
      // its text field.
      Bounds list = d.bounds;
      // Eight rows and 2 pixels more. Were kComboItemHeight 13 and the described height 21, the
      // window would be given 21 + 8 * 13 + 2 = 127.
      list.height += 8 * kComboItemHeight + 2;
      HWND combo = MakeControl(
          names, font, d.name, "COMBOBOX", "",
          WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0,
          parent, list);
      ::SendMessageA(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 15);
      ::SendMessageA(combo, CB_SETITEMHEIGHT, 0, kComboItemHeight);
      return combo;
    }
    case ControlKind::kMemo: {
      HWND memo = MakeControl(names, font, d.name, "EDIT", "",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                                  ES_WANTRETURN | ES_AUTOVSCROLL,
                              WS_EX_CLIENTEDGE, parent, d.bounds);
      ::SendMessageA(memo, EM_SETLIMITTEXT, 0, 0);
      return memo;
    }
    case ControlKind::kButton:
      return MakeControl(names, font, d.name, "BUTTON", caption.c_str(),
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, parent, d.bounds);
    case ControlKind::kPageControl:
      // Its pages are its children, so it is a container for the dialog keys; Tab among the
      // window's controls is the window's own, which puts the tab control first.
      return MakeControl(names, font, d.name, WC_TABCONTROLA, "",
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                         WS_EX_CONTROLPARENT, parent, d.bounds);
    case ControlKind::kDropDownList: {
      Bounds list = d.bounds;
      list.height += 8 * kComboItemHeight + 2;
      return MakeControl(names, font, d.name, "COMBOBOX", "",
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0,
                         parent, list);
    }
    case ControlKind::kCheckBox:
      return MakeControl(names, font, d.name, "BUTTON", caption.c_str(),
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, parent,
                         d.bounds);
    case ControlKind::kProgressBar: {
      HWND bar = MakeControl(names, font, d.name, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0,
                             parent, d.bounds);
      ::SendMessageA(bar, PBM_SETRANGE32, 0, 100);
      return bar;
    }
    case ControlKind::kListView: {
      // The extended style is also given as the mask, so the message below changes that bit and
      // leaves the others.
      HWND list = MakeControl(
          names, font, d.name, WC_LISTVIEWA, "",
          WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
          WS_EX_CLIENTEDGE, parent, d.bounds);
      ::SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                     LVS_EX_FULLROWSELECT);
      return list;
    }
    // Nothing is made or named for these kinds, and the caller gets null.
    case ControlKind::kStatusBar:
    case ControlKind::kTabSheet:
    case ControlKind::kSenderBox:
      break;
  }
  return nullptr;
}

void SetLabelCaption(HWND label, HFONT font, const std::string& caption) {
  ::SetWindowTextA(label, caption.c_str());
  HDC dc = ::GetDC(label);
  // A fresh window context does not carry the label's font, so without this the text would be
  // measured in the system font.
  HGDIOBJ old = ::SelectObject(dc, font);
  SIZE size{};
  ::GetTextExtentPoint32A(dc, caption.data(), static_cast<int>(caption.size()), &size);
  TEXTMETRICA metrics{};
  ::GetTextMetricsA(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(label, dc);
  ::SetWindowPos(label, nullptr, 0, 0, size.cx, metrics.tmHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(label, nullptr, TRUE);
}

void LayOutDescribedPage(const ControlNames& names, const std::vector<ControlDescription>& controls,
                         std::string_view page, HWND window) {
  RECT client;
  ::GetClientRect(window, &client);
  LayOutPage(controls, page, client.right, client.bottom,
             [&names](const ControlDescription& d, const Bounds& placed) {
               HWND control = names.Find(d.name);
               // A combo box's window reaches over its dropped-down list, which stays as it is.
               if (d.kind == ControlKind::kLabel || d.kind == ControlKind::kComboBox) {
                 MoveWindowTo(control, placed.left, placed.top);
               } else if (d.kind == ControlKind::kDropDownList) {
                 // GetWindowRect answers in screen coordinates, so only the difference counts: a
                 // top of 300 and a bottom of 321 keep the height at 21.
                 RECT now;
                 ::GetWindowRect(control, &now);
                 ::SetWindowPos(control, nullptr, placed.left, placed.top, placed.width,
                                now.bottom - now.top, SWP_NOZORDER | SWP_NOACTIVATE);
               } else {
                 PlaceWindow(control, placed);
               }
             });
}

// Pages -----------------------------------------------------------------------------------------

int TabPages::Count() const {
  return static_cast<int>(::SendMessageA(control_, TCM_GETITEMCOUNT, 0, 0));
}

HWND TabPages::Page(int index) const {
  TCITEMA item{};
  // Insert stored the page's window in the item's lParam; an index outside the tabs makes the
  // message fail and gives null.
  item.mask = TCIF_PARAM;
  if (!::SendMessageA(control_, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item))) {
    return nullptr;
  }
  return reinterpret_cast<HWND>(item.lParam);
}

std::string TabPages::Caption(int index) const {
  char text[1024] = "";
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  ::SendMessageA(control_, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item));
  // Not `text`: the control may point pszText at its own string instead of filling the buffer.
  return item.pszText;
}

void TabPages::SetCaption(int index, const std::string& caption) const {
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<char*>(caption.c_str());
  ::SendMessageA(control_, TCM_SETITEMA, index, reinterpret_cast<LPARAM>(&item));
}

int TabPages::Active() const {
  return static_cast<int>(::SendMessageA(control_, TCM_GETCURSEL, 0, 0));
}

// TCM_SETCURSEL neither shows pages nor sends the parent a TCN_SELCHANGE, so the windows are
// switched here, and whatever else follows a change of page is up to the caller. An index that
// matches no page hides them all.
void TabPages::SetActive(int index) {
  ::SendMessageA(control_, TCM_SETCURSEL, index, 0);
  for (int i = 0; i < Count(); ++i) ::ShowWindow(Page(i), i == index ? SW_SHOW : SW_HIDE);
}

void TabPages::Insert(int index, HWND page, const std::string& caption) {
  TCITEMA item{};
  item.mask = TCIF_TEXT | TCIF_PARAM;
  item.pszText = const_cast<char*>(caption.c_str());
  item.lParam = reinterpret_cast<LPARAM>(page);
  // The message returns the new index, or -1. On failure the page's window still exists and stays
  // with the caller.
  if (::SendMessageA(control_, TCM_INSERTITEMA, index, reinterpret_cast<LPARAM>(&item)) < 0) {
    throw Error("Cannot add the tab \"" + caption + "\"");
  }
}

// Takes away the tab alone: the page's window goes on existing, and the pages after it move down
// by one index.
void TabPages::Remove(int index) { ::SendMessageA(control_, TCM_DELETEITEM, index, 0); }

int TabPages::At(int x, int y) const {
  TCHITTESTINFO hit{};
  hit.pt = {x, y};
  return static_cast<int>(::SendMessageA(control_, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
}

RECT TabPages::Display(int width, int height) const {
  RECT display{0, 0, width, height};
  ::SendMessageA(control_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
  return display;
}

// Canvas and components -------------------------------------------------------------------------

int GdiPanelCanvas::TextWidth(const std::string& text) {
  // Measured in whatever font the context has selected; the canvas selects none, so the caller has
  // to.
  SIZE size{};
  ::GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

void GdiPanelCanvas::FillRect(const TRect& rect) {
  const RECT r{rect.Left, rect.Top, rect.Right, rect.Bottom};
  HBRUSH brush = ::CreateSolidBrush(brush_);
  ::FillRect(dc_, &r, brush);
  ::DeleteObject(brush);
}

void GdiPanelCanvas::TextRect(const TRect& clip, int x, int y, const std::string& text) {
  // ETO_OPAQUE fills the clip rectangle with the brush colour behind the text, so old text goes
  // even where the new one is shorter.
  const RECT r{clip.Left, clip.Top, clip.Right, clip.Bottom};
  ::SetBkColor(dc_, brush_);
  ::ExtTextOutA(dc_, x, y, ETO_CLIPPED | ETO_OPAQUE, &r, text.data(),
                static_cast<UINT>(text.size()), nullptr);
}

ComponentKind Win32Component::Kind() const {
  const std::string kind = ClassOf(window_);
  if (kind == page_class_) return ComponentKind::kTabSheet;
  if (::lstrcmpiA(kind.c_str(), "Static") == 0) return ComponentKind::kLabel;
  if (::lstrcmpiA(kind.c_str(), "Button") == 0) {
    // Button types are numbers and not flags, so they are compared whole after masking:
    // BS_AUTOCHECKBOX is 3, and BS_GROUPBOX, 7, has the same bits set.
    switch (::GetWindowLongA(window_, GWL_STYLE) & BS_TYPEMASK) {
      case BS_GROUPBOX:
        return ComponentKind::kGroupBox;
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE:
        return ComponentKind::kCheckBox;
      default:
        return ComponentKind::kButton;
    }
  }
  return ComponentKind::kOther;
}

std::string Win32Component::Caption() const {
  // A page's caption is the text on its tab; the text of its own window is not used.
  if (Kind() == ComponentKind::kTabSheet) return pages_.Caption(PageIndex());
  return WindowText(window_);
}

void Win32Component::SetCaption(const std::string& caption) {
  switch (Kind()) {
    case ComponentKind::kTabSheet:
      pages_.SetCaption(PageIndex(), caption);
      break;
    case ComponentKind::kLabel:
      SetLabelCaption(window_, font_, caption);
      break;
    // Edit fields, lists and the like end up here and keep their text, which may be what the user
    // typed.
    case ComponentKind::kOther:
      break;
    default:
      ::SetWindowTextA(window_, caption.c_str());
  }
}

int Win32Component::PageIndex() const {
  // Searched anew at each use, because inserting or removing a page shifts the indexes.
  for (int i = 0; i < pages_.Count(); ++i) {
    if (pages_.Page(i) == window_) return i;
  }
  return -1;
}

}  // namespace taldrum
