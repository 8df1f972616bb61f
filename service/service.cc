/*
 * Turns the program's arguments into a run, words the failure messages, and keeps the receiver
 * module through reloads. ParseCommandLine skips arguments it does not know, while UnknownArgument
 * finds the first of them, both judging by IsSwitch. ServiceReceiver builds its module on
 * construction, and Reload replaces it in a fixed order: take the sockets, destroy the old module,
 * build the new one.
 */
#include "service/service.h"

#include <algorithm>
#include <cctype>

namespace taldrum {

bool IsSwitch(std::string_view argument, std::string_view word) {
  // Comes first because it rules out an empty argument before argument[0] is read, and bounds what
  // std::equal reads: for "INSTALL" only arguments of 8 characters go on.
  if (argument.size() != word.size() + 1) return false;
  if (argument[0] != '/' && argument[0] != '-') return false;
  return std::equal(word.begin(), word.end(), argument.begin() + 1, [](char a, char b) {
    // std::toupper is undefined for negative values other than EOF, which a plain char may hold
    // for bytes from 0x80 up; hence the casts.
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  auto given = [&](std::string_view word) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& argument) { return IsSwitch(argument, word); });
  };
  CommandLine command_line;
  if (given("INSTALL")) {
    command_line.run = ServiceRun::kInstall;
  } else if (given("UNINSTALL")) {
    command_line.run = ServiceRun::kUninstall;
  }
  // Needs the run settled above: "/silent" alone leaves kService, so silent stays false.
  command_line.silent = command_line.run != ServiceRun::kService && given("SILENT");
  return command_line;
}

std::optional<std::string> UnknownArgument(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!IsSwitch(argument, "INSTALL") && !IsSwitch(argument, "UNINSTALL") &&
        !IsSwitch(argument, "SILENT")) {
      return argument;
    }
  }
  return std::nullopt;
}

std::string SystemFailureText(int code, std::string_view description, std::string_view line_break) {
  if (code == 0) return "A call to an OS function failed";
  // Trims from the end up to the first other character; a description of nothing else becomes
  // empty, and the text then ends with line_break.
  while (!description.empty()) {
    const char last = description.back();
    if (last != ' ' && last != '\r' && last != '\n' && last != '\t' && last != '.') break;
    description.remove_suffix(1);
  }
  std::string text = "System Error.  Code: " + std::to_string(code) + ".";
  text += line_break;
  text += description;
  return text;
}

namespace {

std::string FailedText(std::string_view action, std::string_view failure) {
  std::string text = "Service \"";
  text += kServiceDisplayName;
  text += "\" failed to ";
  text += action;
  text += " with error: \"";
  text += failure;
  text += "\"";
  return text;
}

}  // namespace

// environment_ is declared before module_, so it is already set when the module's initializer
// calls it; the parameter has been moved from by then.
ServiceReceiver::ServiceReceiver(std::function<ReceiverEnvironment()> environment)
    : environment_(std::move(environment)),
      module_(std::make_unique<TDataModule_Main>(environment_())) {}

void ServiceReceiver::Reload() {
  // Taken while the old module still exists; this local carries the sockets across the gap in
  // which there is no module.
  ListeningSockets sockets = module_->HandOnSockets();
  // The old module's shut-down ("Exiting") comes before the new one's start-up.
  module_.reset();
  module_ = std::make_unique<TDataModule_Main>(environment_(), std::move(sockets));
}

std::string InstallFailedText(std::string_view failure) { return FailedText("install", failure); }

std::string UninstallFailedText(std::string_view failure) {
  return FailedText("uninstall", failure);
}

}  // namespace taldrum
