/*
 * Checks the command-line answers through InformationText alone, with argument lists and folders
 * made up for the purpose, so nothing is printed and no real path matters. The first test is a
 * table that tells the answers apart by their first line; the second looks for the folder and the
 * switches inside the help of each program.
 */
#include "core/program_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace taldrum {
namespace {

// The version text has one line and the help many, so the first line shows which of them came.
// "nothing" stands for nullopt.
std::string FirstLine(const std::optional<std::string>& text) {
  return text ? text->substr(0, text->find('\n')) : "nothing";
}

TEST(ProgramInfo, AnswersTheFirstOfHelpAndVersion) {
  struct Case {
    const char* name;
    Program program;
    std::vector<std::string> arguments;
    std::string first_line;
  };
  const std::string version = kVersion;
  const Case cases[] = {
      {"no arguments", Program::kService, {}, "nothing"},
      {"the service's own switches", Program::kService, {"/install", "/silent"}, "nothing"},
      {"only the exact words", Program::kService, {"-help", "--HELP", "/version", "--versions"},
       "nothing"},
      {"version", Program::kService, {"--version"}, "taldrum_service " + version},
      {"help", Program::kService, {"--help"},
       "Usage: taldrum_service [/install | /uninstall] [/silent]"},
      {"among other arguments", Program::kService, {"/install", "--version", "/silent"},
       "taldrum_service " + version},
      {"help before version", Program::kApplication, {"--help", "--version"},
       "Usage: taldrum_application"},
      {"version before help", Program::kApplication, {"--version", "--help"},
       "taldrum_application " + version},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstLine(InformationText(c.program, c.arguments, "/opt/taldrum/")), c.first_line)
        << c.name;
  }
}

TEST(ProgramInfo, HelpNamesTheFolderAndTheSwitches) {
  // value_or("") turns a missing answer into an empty text, so the searches below fail instead of
  // reading an empty optional.
  const std::string service =
      InformationText(Program::kService, {"--help"}, "/opt/taldrum/").value_or("");
  EXPECT_NE(service.find("Settings file, logs and message files: /opt/taldrum/\n"),
            std::string::npos)
      << service;
  // The space after each name makes sure that the whole switch was found.
  for (const char* line : {"  /install ", "  /uninstall ", "  /silent ", "  --help ", "  --version "})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  const std::string application =
      InformationText(Program::kApplication, {"--help"}, "/home/me/taldrum/").value_or("");
  EXPECT_NE(application.find("Settings file, logs and message files: /home/me/taldrum/\n"),
            std::string::npos)
      << application;
  // The switches of the service must not show up in the window's help.
  EXPECT_EQ(application.find("/install"), std::string::npos) << application;
}

}  // namespace
}  // namespace taldrum
