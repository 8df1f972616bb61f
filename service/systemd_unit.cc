#include "service/systemd_unit.h"

#include <cstdio>

#include "core/error.h"

namespace taldrum {

namespace {

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is not a valid one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  unsigned min;
  unsigned code;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The path as a reader can see it in a message: control characters and stray bytes as \xNN.
std::string Printable(std::string_view path) {
  std::string shown;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

[[noreturn]] void Unusable(std::string_view path, const char* why) {
  throw Error("The path \"" + Printable(path) + "\" cannot be written in a unit file: " + why);
}

// Whether `path` is `folder` or lies below it; only whole folder names count.
bool IsWithin(std::string_view path, std::string_view folder) {
  return path.substr(0, folder.size()) == folder &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::string QuoteUnitPath(std::string_view path) {
  if (path.empty() || path[0] != '/') Unusable(path, "it is not absolute");
  std::string quoted = "\"";
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) Unusable(path, "it holds a control character");
    const size_t length = Utf8SequenceLength(path, i);
    if (length == 0) Unusable(path, "it is not UTF-8");
    if (c == '"' || c == '\'' || c == '\\') Unusable(path, "it holds a quote or a backslash");
    if (c == '%') quoted += '%';  // "%" starts a specifier
    quoted.append(path.substr(i, length));
    i += length;
  }
  quoted += '"';
  return quoted;
}

std::string SystemdUnitText(std::string_view executable, std::string_view directory) {
  const std::string exec = QuoteUnitPath(executable);
  const std::string folder = QuoteUnitPath(directory);
  // A private /tmp or a hidden /home would hide the executable itself when it lies there.
  const bool in_home = IsWithin(directory, "/home") || IsWithin(directory, "/root") ||
                       IsWithin(directory, "/run/user");
  const bool in_tmp = IsWithin(directory, "/tmp") || IsWithin(directory, "/var/tmp");
  std::string text;
  const auto line = [&text](std::string_view content) {
    text += content;
    text += '\n';
  };
  line("[Unit]");
  line("Description=Taldrum Service");
  line("After=network.target");
  line("# A port that another program holds for minutes would use up any start limit in seconds");
  line("# and leave the receiver down for good; with none it keeps trying, every RestartSec.");
  line("StartLimitIntervalSec=0");
  line("");
  line("[Service]");
  line("Type=notify");
  line("ExecStart=" + exec);
  line("# The receiver reads its settings again on a hang-up.");
  line("ExecReload=/bin/kill -HUP $MAINPID");
  line("# A failed start or a crash is retried; a stop, which ends the run cleanly, stays a stop.");
  line("Restart=on-failure");
  line("RestartSec=5");
  line("SyslogIdentifier=taldrum");
  line(std::string("User=") + kServiceUser);
  line(std::string("Group=") + kServiceUser);
  line("# Logs and message files as Debian keeps its logs: the group reads, no one else. Inside a");
  line("# folder with a default ACL (the package's has one) that ACL decides instead.");
  line("UMask=0027");
  line("# Port 514 is below 1024: that right and no other.");
  line("AmbientCapabilities=CAP_NET_BIND_SERVICE");
  line("CapabilityBoundingSet=CAP_NET_BIND_SERVICE");
  line("NoNewPrivileges=yes");
  line("# Settings, logs and message files live beside the executable: the one writable folder.");
  line("ProtectSystem=strict");
  line("ReadWritePaths=" + folder);
  line(in_home ? "ProtectHome=read-only" : "ProtectHome=yes");
  if (!in_tmp) line("PrivateTmp=yes");
  line("PrivateDevices=yes");
  // The private /tmp, /var/tmp and /dev/shm would take a message file without a word and drop it
  // at the next stop; hidden, a write there fails and costs the usual line in error.log. "-":
  // a folder that a system lacks is no reason to fail the start.
  std::string hidden = "InaccessiblePaths=";
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    if (!IsWithin(directory, folder)) hidden = hidden + "-" + folder + " ";
  }
  hidden += "-/dev/shm";
  line("# Folders that vanish at the stop: a message file there would be lost without a word.");
  line(hidden);
  line("ProtectKernelTunables=yes");
  line("ProtectKernelModules=yes");
  line("ProtectKernelLogs=yes");
  line("ProtectControlGroups=yes");
  line("ProtectClock=yes");
  line("ProtectHostname=yes");
  line("ProtectProc=invisible");
  line("# IPv4 for syslog, a local socket for the readiness notification.");
  line("RestrictAddressFamilies=AF_INET AF_UNIX");
  line("RestrictNamespaces=yes");
  line("RestrictRealtime=yes");
  line("RestrictSUIDSGID=yes");
  line("LockPersonality=yes");
  line("MemoryDenyWriteExecute=yes");
  line("RemoveIPC=yes");
  line("SystemCallArchitectures=native");
  line("SystemCallFilter=@system-service");
  line("SystemCallErrorNumber=EPERM");
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return text;
}

}  // namespace taldrum
