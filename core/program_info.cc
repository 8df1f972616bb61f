/*
 * Answers --help and --version for both programs. AnswerInformationRequest turns argv into strings
 * and has InformationText go through them in order; that takes the program's texts from Describe
 * and opens the help with UsageLine. The answer goes to standard output, and true tells the caller
 * that there was one. Without a matching argument nothing is printed and the result is false.
 */
#include "core/program_info.h"

#include <cstdio>

#include "core/platform.h"

namespace taldrum {

const char kVersion[] = TALDRUM_VERSION;

namespace {

// The pointers are to string literals, so a copy of the record stays valid. A text that does not
// apply is "" and not null: UsageLine reads the first character of `usage`.
struct Description {
  const char* name;
  const char* usage;
  const char* what;
  const char* switches;  // the program's own, before --help and --version
};

Description Describe(Program program) {
  switch (program) {
    case Program::kService:
      return {"taldrum_service", "[/install | /uninstall] [/silent]",
              "Receives syslog messages over UDP and appends each one it keeps to a file below\n"
              "its own folder, as the settings file there says. Without a switch it runs in the\n"
              "foreground until SIGINT or SIGTERM; systemd runs it so, as a Type=notify service.\n"
              "SIGHUP (systemctl reload taldrum) starts the receiver anew with the settings as\n"
              "they are then. When it cannot open a port the settings ask for, it ends with\n"
              "exit code 1; an argument that is none of the switches below ends it with 2.\n",
              "  /install    write and enable the systemd unit taldrum.service (as root)\n"
              "  /uninstall  disable and remove that unit\n"
              "  /silent     with either of them: no message when it succeeds\n"
              "  (a switch may also begin with \"-\", in any letter case)\n"};
    case Program::kApplication:
      break;
  }
  // Standing after the switch, this return serves kApplication and also a value without a case, so
  // the function has a result on every path.
  return {"taldrum_application", "",
          "Shows the syslog messages that arrive over UDP, one tab per sender, and appends each\n"
          "one it keeps to a file below its own folder, as the settings file there says; its\n"
          "settings page edits that file. Qt's own options (-platform offscreen, ...) apply.\n",
          ""};
}

}  // namespace

std::string UsageLine(Program program) {
  const Description description = Describe(program);
  std::string text = std::string("Usage: ") + description.name;
  if (*description.usage != '\0') text = text + " " + description.usage;
  return text;
}

std::optional<std::string> InformationText(Program program,
                                           const std::vector<std::string>& arguments,
                                           std::string_view directory) {
  const Description description = Describe(program);
  for (const std::string& argument : arguments) {
    if (argument == "--version") return std::string(description.name) + " " + kVersion + "\n";
    // Other arguments are passed over, so "/install --version" still answers with the version. The
    // comparison is exact: "--HELP" is no request.
    if (argument != "--help" && argument != "-h") continue;
    std::string text = UsageLine(program) + "\n\n";
    text += description.what;
    text += "\nSettings file, logs and message files: ";
    text += directory;
    text += "\n  (taldrum.ini, audit.log, error.log, and the paths that file_name_format names)\n\n";
    text += description.switches;
    text += "  --help      show this text (also -h)\n";
    text += "  --version   show the version\n";
    return text;
  }
  return std::nullopt;
}

bool AnswerInformationRequest(Program program, int argc, char** argv) {
  // argv[0], the program's own name, is left out. argc must be at least 1.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::optional<std::string> text =
      InformationText(program, arguments, ExecutableDirectory());
  if (!text) return false;
  // The text goes out by its length, without a format string, so a "%" in the folder's name stays
  // as it is.
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace taldrum
