// What the two programs say about themselves when asked on the command line (--help, --version),
// before they start anything.
#ifndef TALDRUM_CORE_PROGRAM_INFO_H_
#define TALDRUM_CORE_PROGRAM_INFO_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum {

/// The version of both programs and both packages; set once, in the top CMakeLists.txt.
extern const char kVersion[];

enum class Program { kService, kApplication };

/// The text that the first "--help" (or "-h") or "--version" among `arguments` asks for; nullopt
/// when neither is there. `directory` is where the program keeps its files, shown by the help.
std::optional<std::string> InformationText(Program program,
                                           const std::vector<std::string>& arguments,
                                           std::string_view directory);

/// "Usage: <name> <switches>", the first line of the help text.
std::string UsageLine(Program program);

/// Main thread, first thing in main: prints InformationText for the process's arguments to
/// standard output and returns true when there is one (the program then ends with 0); else false.
bool AnswerInformationRequest(Program program, int argc, char** argv);

}  // namespace taldrum

#endif  // TALDRUM_CORE_PROGRAM_INFO_H_
