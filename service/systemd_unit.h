// The systemd unit that runs taldrum_service: its text and the quoting of paths in it.
#ifndef TALDRUM_SERVICE_SYSTEMD_UNIT_H_
#define TALDRUM_SERVICE_SYSTEMD_UNIT_H_

#include <string>
#include <string_view>

namespace taldrum {

/// Where systemd looks for the units that the administrator installs.
inline constexpr char kUnitFolder[] = "/etc/systemd/system/";
inline constexpr char kUnitName[] = "taldrum.service";
/// The account the service runs under.
inline constexpr char kServiceUser[] = "taldrum";

/// `path` as one double-quoted word of a unit file, "%" doubled ("$" stays: systemd expands no
/// variables in paths, nor in the program of an Exec line). Throws Error when `path` is not
/// absolute, is not UTF-8, or holds a control character, a quote or a backslash: systemd refuses
/// those in the program of an Exec line.
std::string QuoteUnitPath(std::string_view path);

/// The unit that runs `executable` as user kServiceUser with only the right to bind ports below
/// 1024, writing nowhere but `directory` (the executable's folder, without trailing "/"). Throws
/// Error as QuoteUnitPath does.
std::string SystemdUnitText(std::string_view executable, std::string_view directory);

}  // namespace taldrum

#endif  // TALDRUM_SERVICE_SYSTEMD_UNIT_H_
