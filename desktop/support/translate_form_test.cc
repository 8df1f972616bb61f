/*
 * Checks TranslateForm against small language texts and fake components. Each test adds its fakes
 * through the fixture, calls Translate, which parses the text and hands over raw pointers in the
 * order of adding, and then reads the captions back. A fake also counts the calls to SetCaption,
 * because an unchanged caption alone would not show whether the same text was set again.
 */
#include "desktop/support/translate_form.h"

#include <gtest/gtest.h>

#include <memory>

namespace taldrum {
namespace {

class FakeComponent : public TranslatableComponent {
 public:
  FakeComponent(std::string name, ComponentKind kind, std::string caption)
      : name_(std::move(name)), kind_(kind), caption(std::move(caption)) {}
  std::string Name() const override { return name_; }
  ComponentKind Kind() const override { return kind_; }
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& text) override {
    caption = text;
    ++changes;
  }
  std::string name_;
  ComponentKind kind_;
  std::string caption;
  int changes = 0;
};

class TranslateFormTest : public ::testing::Test {
 protected:
  // The reference stays valid while more components are added: a growing vector moves the
  // unique_ptrs, not the objects they own.
  FakeComponent& Add(std::string name, ComponentKind kind, std::string caption) {
    components_.push_back(std::make_unique<FakeComponent>(std::move(name), kind, caption));
    return *components_.back();
  }
  void Translate(std::string_view lang_text) {
    std::vector<TranslatableComponent*> list;
    for (auto& component : components_) list.push_back(component.get());
    TranslateForm(MemIniFile::FromText(lang_text), "taldrum", list);
  }
  std::vector<std::unique_ptr<FakeComponent>> components_;
};

TEST_F(TranslateFormTest, EachKindGetsItsCaption) {
  auto& group = Add("GroupBox1", ComponentKind::kGroupBox, " Old ");
  auto& label = Add("Label_Port", ComponentKind::kLabel, "Listen port (UDP)");
  auto& button = Add("Button_SaveSettings", ComponentKind::kButton, "Save");
  auto& page = Add("TabSheet_Settings", ComponentKind::kTabSheet, "Settings");
  auto& check = Add("CheckBox1", ComponentKind::kCheckBox, "Check");
  auto& edit = Add("Edit_Port", ComponentKind::kOther, "514");
  Translate(
      "[taldrum]\r\nGroupBox1=Gruppe\r\nLabel_Port=Port (UDP)\r\nButton_SaveSettings=Speichern\r\n"
      "TabSheet_Settings=Einstellungen\r\nCheckBox1=Haken\r\nEdit_Port=999\r\n");
  EXPECT_EQ(group.caption, " Gruppe ");
  EXPECT_EQ(label.caption, "Port (UDP)");
  EXPECT_EQ(button.caption, "Speichern");
  EXPECT_EQ(page.caption, "Einstellungen");
  EXPECT_EQ(check.caption, "Haken");
  EXPECT_EQ(edit.caption, "514");
  EXPECT_EQ(edit.changes, 0);
}

TEST_F(TranslateFormTest, NamesMatchWithoutCaseAndTheLastValueStays) {
  auto& label = Add("Label_Port", ComponentKind::kLabel, "Listen port (UDP)");
  auto& lang = Add("Label_Lang", ComponentKind::kLabel, "Language");
  // Both spellings name Label_Port, so it is set twice; Label_Lang has a key only in a section
  // that is not asked for.
  Translate("[taldrum]\nlabel_port=first\nLABEL_PORT=second\n[other]\nLabel_Lang=ignored\n");
  EXPECT_EQ(label.caption, "second");
  EXPECT_EQ(lang.caption, "Language");
}

TEST_F(TranslateFormTest, EmptyValueEmptiesTheCaption) {
  auto& label = Add("Label_Port", ComponentKind::kLabel, "Listen port (UDP)");
  auto& group = Add("GroupBox1", ComponentKind::kGroupBox, "Box");
  Translate("[taldrum]\nLabel_Port=\nGroupBox1=\n");
  EXPECT_EQ(label.caption, "");
  // An empty value still gets the group box's padding: one space on each side of nothing makes
  // two.
  EXPECT_EQ(group.caption, "  ");
}

TEST_F(TranslateFormTest, UnknownKeysKeylessLinesAndNoSectionChangeNothing) {
  auto& label = Add("Label_Port", ComponentKind::kLabel, "Listen port (UDP)");
  // A key without a component, a component's name without an equals sign, and a value without a
  // key.
  Translate("[taldrum]\nNoSuchComponent=x\nLabel_Port\n=y\n");
  EXPECT_EQ(label.changes, 0);
  Translate("");
  EXPECT_EQ(label.changes, 0);
}

TEST_F(TranslateFormTest, BytesPassUnchanged) {
  auto& label = Add("Label_Port", ComponentKind::kLabel, "x");
  // Holds a lone 0xE9, which is not valid UTF-8, a valid two-byte sequence, a second equals sign,
  // a semicolon and quotes.
  Translate("[taldrum]\nLabel_Port=\xE9t\xC3\xA9 = ; \"q\"\n");
  EXPECT_EQ(label.caption, "\xE9t\xC3\xA9 = ; \"q\"");
}

}  // namespace
}  // namespace taldrum
