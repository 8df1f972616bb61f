#include "core/taldrum_main.h"

#include <algorithm>
#include <iostream>

#include "core/error.h"

namespace taldrum {

ShowFunctionType ShowFunction;

namespace {

// Plain bytes, case included: an empty entry never occurs, and nothing occurs in an empty text.
bool Occurs(const std::string& entry, const std::string& text) {
  return !entry.empty() && entry.size() <= text.size() && text.find(entry) != std::string::npos;
}

}  // namespace

TDataModule_Main::TDataModule_Main(ReceiverEnvironment environment)
    : environment_(std::move(environment)),
      files_(environment_.directory,
             environment_.clock ? environment_.clock : Clock(&CurrentLocalTime),
             environment_.locale),
      listener_(*environment_.main_thread) {
  // The kept messages of one hand-over are gathered and stored together at its end: each file is
  // opened once for all of its messages rather than once per message.
  listener_.OnUDPRead = [this](std::string_view data, const SocketBinding& binding) {
    files_.BeginBatch();
    in_hand_over_ = true;
    IdUDPServer1UDPRead(data, binding);
  };
  listener_.OnHandOverEnd = [this] { StoreHandOver(); };
  try {
    DataModuleCreate();
  } catch (const std::exception& error) {
    HandleException(error);
  }
}

TDataModule_Main::~TDataModule_Main() {
  // The listener stops before the lists go: what it had already received is filtered and stored
  // against them, and "Exiting" stays the last line of the audit log.
  listener_.SetActive(false);
  try {
    DataModuleDestroy();
  } catch (const std::exception& error) {
    HandleException(error);
  }
}

void TDataModule_Main::DataModuleCreate() {
  try {
    files_.LogAudit("Starting");
    SettingsIni = std::make_unique<MemIniFile>(files_.Directory() + "taldrum.ini");
    files_.FileNameFormat = SettingsIni->ReadString("taldrum", "file_name_format", "");
    files_.LogAudit("File format = " + files_.FileNameFormat);
    IgnoreList = ReadSectionList(*SettingsIni, "ignore_substrings");
    OnlyList = ReadSectionList(*SettingsIni, "only_substrings");
    listener_.DefaultPort = SettingsIni->ReadInteger("taldrum", "port", 514);
    ReceiverStatus.ListenPort = listener_.DefaultPort;
    listener_.BufferSize = SettingsIni->ReadInteger("taldrum", "buffer", 8192);
    try {
      if (listener_.DefaultPort > 0) listener_.SetActive(true);
      ReceiverStatus.Started = true;
    } catch (const std::exception& error) {
      ReceiverStatus.StartError = error.what();
      throw Error(error.what());
    }
    files_.LogAudit("Syslog port = UDP " + std::to_string(listener_.DefaultPort) + ", " +
                    (listener_.Active() ? "active" : "inactive"));
    timer_.Interval =
        static_cast<uint32_t>(SettingsIni->ReadInteger("taldrum", "change_file_name", 0));
    timer_.Enabled = timer_.Interval != 0;
    files_.LogAudit("File name change interval = " + std::to_string(timer_.Interval) + " ms, " +
                    (timer_.Enabled ? "active" : "inactive"));
  } catch (const std::exception& error) {
    files_.LogError(std::string("Create: ") + error.what());
  }
}

void TDataModule_Main::DataModuleDestroy() {
  try {
    files_.LogAudit("Exiting");
    SettingsIni.reset();
    IgnoreList = {};
    OnlyList = {};
  } catch (const std::exception& error) {
    files_.LogError(std::string("Destroy: ") + error.what());
  }
}

void TDataModule_Main::IdUDPServer1UDPRead(std::string_view data, const SocketBinding& binding) {
  try {
    text_.assign(data);
    ProcessMessage(binding.PeerIP, text_);
  } catch (const std::exception& error) {
    files_.LogError(std::string("UDPRead: ") + error.what());
  }
}

void TDataModule_Main::StoreHandOver() {
  in_hand_over_ = false;
  try {
    files_.EndBatch();
  } catch (const std::exception& error) {
    // The error log failed while reporting a message file: ProcessMessage's guard would have
    // taken this error, had the message been stored on its own.
    files_.LogError(std::string("ProcessMessage: ") + error.what());
  }
  const size_t shows = shows_used_;
  shows_used_ = 0;
  for (size_t i = 0; i < shows; ++i) {
    try {
      CallShowFunction(shows_[i].host, shows_[i].text);
    } catch (const std::exception& error) {
      files_.LogError(std::string("ProcessMessage: ") + error.what());
    }
  }
}

void TDataModule_Main::CallShowFunction(const std::string& host, const std::string& text) {
  try {
    ShowFunction(host, text);
  } catch (const std::exception& error) {
    files_.LogError(std::string("ProcessMessage: call ShowFunction: ") + error.what());
  }
}

void TDataModule_Main::ProcessMessage(const std::string& host, const std::string& text) {
  try {
    bool accepted = true;
    if (!OnlyList.empty()) {
      accepted = std::any_of(OnlyList.begin(), OnlyList.end(),
                             [&](const std::string& entry) { return Occurs(entry, text); });
    } else if (!IgnoreList.empty()) {
      accepted = std::none_of(IgnoreList.begin(), IgnoreList.end(),
                              [&](const std::string& entry) { return Occurs(entry, text); });
    }
    if (!accepted) return;
    files_.LogMessage(host, text);
    if (!ShowFunction) return;
    if (in_hand_over_) {
      // The line is only gathered yet; the hook follows once it is written.
      if (shows_used_ == shows_.size()) shows_.emplace_back();
      PendingShow& show = shows_[shows_used_++];
      show.host.assign(host);
      show.text.assign(text);
    } else {
      CallShowFunction(host, text);
    }
  } catch (const std::exception& error) {
    files_.LogError(std::string("ProcessMessage: ") + error.what());
  }
}

void TDataModule_Main::HandleException(const std::exception& error) {
  if (environment_.handle_exception) {
    environment_.handle_exception(error.what());
  } else {
    std::cerr << error.what() << '\n';
  }
}

}  // namespace taldrum
