#include "core/taldrum_main.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>

#include "core/address.h"
#include "core/error.h"

namespace taldrum {

namespace {

// Plain bytes, case included: an empty entry never occurs, and nothing occurs in an empty text.
bool Occurs(std::string_view entry, std::string_view text) {
  return !entry.empty() && entry.size() <= text.size() && text.find(entry) != std::string::npos;
}

}  // namespace

TDataModule_Main::TDataModule_Main(ReceiverEnvironment environment, ListeningSockets kept)
    : ShowFunction(std::move(environment.ShowFunction)),
      environment_(std::move(environment)),
      kept_sockets_(std::move(kept)),
      files_(environment_.directory,
             environment_.clock ? environment_.clock : Clock(&CurrentLocalTime),
             environment_.locale),
      listener_(*environment_.main_thread),
      tcp_listener_(*environment_.main_thread),
      tls_listener_(*environment_.main_thread, "TLSRead: ") {
  listener_.OnUDPRead = [this](std::span<const ReceivedMessage> datagrams) {
    IdUDPServer1UDPRead(datagrams);
  };
  // Datagrams lost before they reached the intake, a listener that could not wait for more,
  // refused connections: each listener's lines go where the intake's own failures go.
  listener_.OnError = [this](const std::string& line) { files_.LogError(line); };
  tcp_listener_.OnTCPRead = [this](std::span<const ReceivedMessage> messages) {
    IdTCPServer1TCPRead(messages);
  };
  tcp_listener_.OnError = [this](const std::string& line) { files_.LogError(line); };
  tls_listener_.OnTCPRead = [this](std::span<const ReceivedMessage> messages) {
    Intake(messages, "TLSRead: ");
  };
  tls_listener_.OnError = [this](const std::string& line) { files_.LogError(line); };
  files_.OnLogLine = environment_.log_line;
  listener_.gather_rounds = tcp_listener_.gather_rounds = tls_listener_.gather_rounds =
      environment_.gather_rounds;
  // A socket handed on is listened on again when its port is asked for again.
  // A socket of the other family is not: it would keep IPv6 senders out, or let them in.
  listener_.bind_socket = [this](int port, size_t buffer_size, size_t batch,
                                 int receive_buffer_bytes, bool ipv6) {
    if (kept_sockets_.udp && kept_sockets_.udp_port == port && kept_sockets_.ipv6 == ipv6) {
      kept_sockets_.udp->Resume(buffer_size, batch);
      return std::move(kept_sockets_.udp);
    }
    return UdpSocket::Bind(port, buffer_size, batch, receive_buffer_bytes, ipv6);
  };
  tcp_listener_.listen_socket = [this](int port, size_t slot_count, bool ipv6) {
    if (kept_sockets_.tcp && kept_sockets_.tcp_port == port && kept_sockets_.ipv6 == ipv6) {
      return std::move(kept_sockets_.tcp);
    }
    return TcpSocket::Listen(port, slot_count, ipv6);
  };
  tls_listener_.listen_socket = [this](int port, size_t slot_count, bool ipv6) {
    if (kept_sockets_.tls && kept_sockets_.tls_port == port && kept_sockets_.ipv6 == ipv6) {
      return std::move(kept_sockets_.tls);
    }
    return TcpSocket::Listen(port, slot_count, ipv6);
  };
  try {
    DataModuleCreate();
  } catch (const std::exception& error) {
    HandleException(error);
  }
  try {
    StoreWhatUnusedSocketsHold();
  } catch (const std::exception& error) {
    HandleException(error);
  }
}

void TDataModule_Main::StoreWhatUnusedSocketsHold() {
  // A start-up that failed before it bound left sockets handed on untaken: what the kernel took
  // for them is still stored, against the lists as far as they were read, as at a stop.
  const int32_t buffer = listener_.BufferSize > 0 ? listener_.BufferSize : 65535;
  // A listener like `model` on the socket's port, started and stopped at once: its stop drains.
  const auto drain = [&](auto& rest, const auto& model, int32_t port) {
    rest.BufferSize = buffer;
    rest.DefaultPort = port;
    rest.ipv6 = kept_sockets_.ipv6;
    rest.OnError = model.OnError;
    rest.allowed_senders = model.allowed_senders;
    rest.SetActive(true);
    rest.SetActive(false);
  };
  if (kept_sockets_.udp) {
    UdpListener rest(*environment_.main_thread);
    rest.bind_socket = listener_.bind_socket;
    rest.OnUDPRead = listener_.OnUDPRead;
    drain(rest, listener_, kept_sockets_.udp_port);
  }
  if (kept_sockets_.tcp) {
    TcpListener rest(*environment_.main_thread);
    rest.listen_socket = tcp_listener_.listen_socket;
    rest.OnTCPRead = tcp_listener_.OnTCPRead;
    drain(rest, tcp_listener_, kept_sockets_.tcp_port);
  }
  // A TLS socket's waiting connections are closed: none has had its handshake, so none has sent
  // a message yet, and without a certificate there is none to make.
  kept_sockets_ = {};
}

TDataModule_Main::~TDataModule_Main() {
  // Before "Exiting": a pass under way stops between two files and writes its lines first.
  retention_.reset();
  // The listener stops before the lists go: what it had already received is filtered and stored
  // against them, and "Exiting" stays the last line of the audit log.
  listener_.SetActive(false);
  tcp_listener_.SetActive(false);
  tls_listener_.SetActive(false);
  // What the listeners stored last is queued; the queue stays on disk for the next start.
  forwarder_.reset();
  try {
    DataModuleDestroy();
  } catch (const std::exception& error) {
    HandleException(error);
  }
}

void TDataModule_Main::DataModuleCreate() {
  bool activation_failed = false;
  try {
    files_.LogAudit("Starting");
    settings_ = std::make_unique<MemIniFile>(files_.Directory() + "taldrum.ini");
    files_.FileNameFormat = settings_->ReadString("taldrum", "file_name_format", "");
    files_.LogAudit("File format = " + files_.FileNameFormat);
    ignore_list_ = ReadSectionList(*settings_, "ignore_substrings");
    only_list_ = ReadSectionList(*settings_, "only_substrings");
    ReadAllowedSenders();
    listener_.DefaultPort = settings_->ReadInteger("taldrum", "port", 514);
    ReceiverStatus.ListenPort = listener_.DefaultPort;
    listener_.BufferSize = settings_->ReadInteger("taldrum", "buffer", 8192);
    listener_.ipv6 = ReadIPv6(*settings_);
    tcp_listener_.ipv6 = listener_.ipv6;
    tls_listener_.ipv6 = listener_.ipv6;
    try {
      if (listener_.DefaultPort > 0) listener_.SetActive(true);
      ReceiverStatus.Started = true;
    } catch (const std::exception& error) {
      ReceiverStatus.StartError = error.what();
      activation_failed = true;
      throw Error(error.what());
    }
    files_.LogAudit("Syslog port = UDP " + std::to_string(listener_.DefaultPort) + ", " +
                    (listener_.Active() ? "active" : "inactive"));
    OpenTcpListener();
    OpenTlsListener();
    LogIPv6();
    StartForwarding();
    timer_.Interval =
        static_cast<uint32_t>(settings_->ReadInteger("taldrum", "change_file_name", 0));
    timer_.Enabled = timer_.Interval != 0;
    files_.LogAudit("File name change interval = " + std::to_string(timer_.Interval) + " ms, " +
                    (timer_.Enabled ? "active" : "inactive"));
    StartRetention();
  } catch (const std::exception& error) {
    if (!ReceiverStatus.Started) start_failure_ = error.what();
    files_.LogError(std::string("Create: ") + error.what());
  }
  // A port that UDP could not take does not keep TCP from being tried and reported.
  if (activation_failed) {
    try {
      OpenTcpListener();
      OpenTlsListener();
      LogIPv6();
      StartForwarding();
    } catch (const std::exception& error) {
      files_.LogError(std::string("Create: ") + error.what());
    }
  }
}

ListeningSockets TDataModule_Main::HandOnSockets() {
  // The ports the next start-up will ask for; when the settings cannot be read, that start-up
  // fails before it binds anything, and every socket is closed as at a stop.
  int32_t next_udp = 0;
  int32_t next_tcp = 0;
  int32_t next_tls = 0;
  bool next_ipv6 = false;
  try {
    const MemIniFile next(files_.Directory() + "taldrum.ini");
    next_udp = next.ReadInteger("taldrum", "port", 514);
    next_tcp = next.ReadInteger("taldrum", "tcp_port", 0);
    next_tls = next.ReadInteger("taldrum", "tls_port", 0);
    next_ipv6 = ReadIPv6(next);
  } catch (const std::exception&) {
  }
  ListeningSockets sockets;
  sockets.ipv6 = listener_.ipv6;
  // A change of ipv6 needs sockets of the other family: none is handed on.
  if (next_ipv6 != listener_.ipv6) next_udp = next_tcp = next_tls = 0;
  if (listener_.Active() && next_udp == listener_.DefaultPort) {
    sockets.udp_port = next_udp;
    sockets.udp = listener_.HandOn();
  }
  if (tcp_listener_.Active() && next_tcp == tcp_listener_.DefaultPort) {
    sockets.tcp_port = next_tcp;
    sockets.tcp = tcp_listener_.HandOn();
  }
  // Connections not yet accepted wait in the socket for the next module's handshake, which
  // serves the certificate its settings name.
  if (tls_listener_.Active() && next_tls == tls_listener_.DefaultPort) {
    sockets.tls_port = next_tls;
    sockets.tls = tls_listener_.HandOn();
  }
  listener_.SetActive(false);
  tcp_listener_.SetActive(false);
  tls_listener_.SetActive(false);
  return sockets;
}

void TDataModule_Main::DataModuleDestroy() {
  try {
    files_.LogAudit("Exiting");
    settings_.reset();
    ignore_list_ = {};
    only_list_ = {};
  } catch (const std::exception& error) {
    files_.LogError(std::string("Destroy: ") + error.what());
  }
}

void TDataModule_Main::StartForwarding() {
  // Opt-in: without forward_to there is no line, no queue folder and no thread.
  const std::string to = settings_->ReadString("taldrum", "forward_to", "");
  if (to.empty()) return;
  const std::optional<ForwardTarget> target = ParseForwardTarget(to);
  if (!target) {
    files_.LogError("Create: forward_to: \"" + to +
                    "\" is no udp://, tcp:// or tls:// host:port; not forwarding");
    return;
  }
  int32_t megabytes = settings_->ReadInteger("taldrum", "forward_queue_mb", 1024);
  if (megabytes <= 0) megabytes = 1024;
  files_.LogAudit("Forward to " + target->Text());
  // Relative paths are below the program folder, like everything else the settings name.
  const auto path = [&](const char* key) {
    std::string value = settings_->ReadString("taldrum", key, "");
    if (!value.empty() && !std::filesystem::path(value).is_absolute()) {
      value = files_.Directory() + value;
    }
    return value;
  };
  ForwardTls tls;
  tls.ca = path("forward_ca");
  tls.cert = path("forward_cert");
  tls.key = path("forward_key");
  tls.cert_thumbprint = settings_->ReadString("taldrum", "forward_cert_thumbprint", "");
  tls.check_name = settings_->ReadString("taldrum", "forward_verify", "") != "none";
  try {
    forwarder_ = std::make_unique<Forwarder>(
        *environment_.main_thread, *target, std::move(tls),
        files_.Directory() + "forward-queue" + kPathDelimiter,
        static_cast<uint64_t>(megabytes) << 20,
        [this](bool error, const std::string& line) {
          if (error) {
            files_.LogError(line);
          } else {
            files_.LogAudit(line);
          }
        },
        environment_.forward_state);
  } catch (const std::exception& error) {
    files_.LogError(std::string("Create: Forward: ") + error.what());
  }
}

void TDataModule_Main::StartRetention() {
  // Opt-in, like TCP: without a positive keep_days there is no line and no thread.
  if (!environment_.retention) return;
  const int32_t keep_days = settings_->ReadInteger("taldrum", "keep_days", 0);
  if (keep_days <= 0) return;
  // A pattern without a date writes to a sender's file for ever: no file of it ever grows old
  // without being the one still in use.
  if (!FileNameShape(files_.FileNameFormat, files_.Locale()).NamesDate()) {
    files_.LogAudit(kRetentionInactive);
    return;
  }
  retention_ = std::make_unique<RetentionWorker>(files_, files_.FileNameFormat, keep_days, nullptr);
}

void TDataModule_Main::ReadAllowedSenders() {
  const std::vector<std::string> entries = ReadSectionList(*settings_, "allowed_senders");
  if (entries.empty()) return;  // everyone, as without the section
  std::vector<CidrBlock> blocks;
  for (const std::string& entry : entries) {
    if (const std::optional<CidrBlock> block = ParseCidr(entry)) {
      blocks.push_back(*block);
    } else {
      files_.LogError("Create: allowed_senders: \"" + entry +
                      "\" is no address or CIDR block; skipped");
    }
  }
  // A list whose every entry was skipped still asks for a restriction: it allows no one, rather
  // than everyone.
  const AllowedSenders allowed(std::move(blocks));
  listener_.allowed_senders = allowed;
  tcp_listener_.allowed_senders = allowed;
  tls_listener_.allowed_senders = allowed;
}

void TDataModule_Main::OpenTcpListener() {
  // Opt-in: without a positive tcp_port nothing of TCP shows, not even an audit line.
  tcp_listener_.DefaultPort = settings_->ReadInteger("taldrum", "tcp_port", 0);
  if (tcp_listener_.DefaultPort <= 0) return;
  tcp_listener_.BufferSize = listener_.BufferSize;
  const int32_t per_sender = settings_->ReadInteger("taldrum", "tcp_per_sender", 64);
  tcp_listener_.MaxPerSender = per_sender > 0 ? static_cast<size_t>(per_sender) : 0;
  try {
    tcp_listener_.SetActive(true);
  } catch (const std::exception& error) {
    // The UDP receiver goes on without it.
    if (start_failure_.empty()) start_failure_ = std::string("TCP: ") + error.what();
    files_.LogError(std::string("Create: TCP: ") + error.what());
  }
  files_.LogAudit("Syslog port = TCP " + std::to_string(tcp_listener_.DefaultPort) + ", " +
                  (tcp_listener_.Active() ? "active" : "inactive"));
}

std::string TDataModule_Main::SettingsPath(std::string_view key) const {
  const std::string value = settings_->ReadString("taldrum", key, "");
  if (value.empty() || std::filesystem::path(value).is_absolute()) return value;
  return files_.Directory() + value;
}

void TDataModule_Main::OpenTlsListener() {
  // Opt-in like TCP: without a positive tls_port nothing of TLS shows.
  tls_listener_.DefaultPort = settings_->ReadInteger("taldrum", "tls_port", 0);
  if (tls_listener_.DefaultPort <= 0) return;
  tls_listener_.BufferSize = listener_.BufferSize;
  // One host may hold as many TLS connections as TCP ones.
  const int32_t per_sender = settings_->ReadInteger("taldrum", "tcp_per_sender", 64);
  tls_listener_.MaxPerSender = per_sender > 0 ? static_cast<size_t>(per_sender) : 0;
  try {
    TlsSettings tls;
    tls.cert_file = SettingsPath("tls_cert");
    tls.key_file = SettingsPath("tls_key");
    tls.ca_file = SettingsPath("tls_ca");
    tls.cert_thumbprint = settings_->ReadString("taldrum", "tls_cert_thumbprint", "");
    // A mode that is not understood serves no one, rather than everyone.
    const std::string verify = settings_->ReadString("taldrum", "tls_verify", "none");
    const std::optional<TlsVerify> mode = ParseTlsVerify(verify.empty() ? "none" : verify);
    if (!mode) throw Error("tls_verify \"" + verify + "\" is none of none, ca, name");
    tls.verify = *mode;
    std::vector<std::string> bad;
    tls.peers = TlsPeers(ReadSectionList(*settings_, "tls_peers"), &bad);
    for (const std::string& entry : bad) {
      files_.LogError("Create: TLS: tls_peers: \"" + entry +
                      "\" is no SHA256 fingerprint; skipped");
    }
    std::shared_ptr<TlsServer> server = TlsServer::Create(tls);
    tls_listener_.new_session = [server] { return server->NewSession(); };
    tls_listener_.SetActive(true);
  } catch (const std::exception& error) {
    files_.LogError(std::string("Create: TLS: ") + error.what());
  }
  files_.LogAudit("Syslog port = TLS " + std::to_string(tls_listener_.DefaultPort) + ", " +
                  (tls_listener_.Active() ? "active" : "inactive"));
}

bool TDataModule_Main::ReadIPv6(const MemIniFile& settings) {
  return settings.ReadInteger("taldrum", "ipv6", 0) != 0;
}

void TDataModule_Main::LogIPv6() {
  // Opt-in: without it the audit log is as it always was.
  if (listener_.ipv6) files_.LogAudit("IPv6 = on");
}

void TDataModule_Main::IdUDPServer1UDPRead(std::span<const ReceivedMessage> datagrams) {
  Intake(datagrams, "UDPRead: ");
}

void TDataModule_Main::IdTCPServer1TCPRead(std::span<const ReceivedMessage> messages) {
  Intake(messages, "TCPRead: ");
}

void TDataModule_Main::Intake(std::span<const ReceivedMessage> received, std::string_view prefix) {
  // A main thread that lags takes tens of thousands of messages in one hand-over. A slice at a
  // time, the sender texts, the lists and the write parts made for them stay the size of a slice
  // instead of growing with the queue (flat out, about 2 MiB less at the peak), and a slice is
  // still large enough that opening each file once per slice costs nothing beside the writes.
  constexpr size_t kSlice = 8192;
  for (size_t first = 0; first < received.size(); first += kSlice) {
    IntakeSlice(received.subspan(first, std::min(kSlice, received.size() - first)), prefix);
  }
}

void TDataModule_Main::IntakeSlice(std::span<const ReceivedMessage> received,
                                   std::string_view prefix) {
  messages_.clear();
  if (hosts_.size() < received.size()) hosts_.resize(received.size());
  // A hand-over comes from a few senders, each many times: every address is written out once,
  // and a short list of the last ones is quicker to look through than the text is to make.
  constexpr size_t kRecent = 8;
  std::array<std::pair<IpAddress, size_t>, kRecent> recent;  // address, its text in hosts_
  size_t recent_count = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    try {
      // The payload is the text, byte for byte; the sender is known by its address alone.
      const IpAddress& address = received[i].address;
      size_t text = i;
      const auto known = std::find_if(recent.begin(), recent.begin() + recent_count,
                                      [&](const auto& entry) { return entry.first == address; });
      if (known != recent.begin() + recent_count) {
        text = known->second;
      } else {
        FormatSender(address, hosts_[i]);
        recent[recent_count < kRecent ? recent_count++ : i % kRecent] = {address, i};
      }
      messages_.push_back({hosts_[text], received[i].payload});
    } catch (const std::exception& error) {
      files_.LogError(std::string(prefix) + error.what());
    }
  }
  try {
    ProcessMessage(messages_);
  } catch (const std::exception& error) {
    files_.LogError(std::string(prefix) + error.what());
  }
}

void TDataModule_Main::ProcessMessage(std::string_view host, std::string_view text) {
  const Message message{host, text};
  ProcessMessage(std::span<const Message>(&message, 1));
}

void TDataModule_Main::ProcessMessage(std::span<const Message> messages) {
  std::span<const Message> stored;
  try {
    if (only_list_.empty() && ignore_list_.empty()) {
      stored = messages;  // every message passes: no copy of them
    } else {
      kept_.clear();
      for (const Message& message : messages) {
        if (Accepts(message.text)) kept_.push_back(message);
      }
      stored = kept_;
    }
    files_.LogMessages(stored);
  } catch (const std::exception& error) {
    files_.LogError(std::string("ProcessMessage: ") + error.what());
  }
  // Only once a message is in its file does it go on to the central server.
  if (forwarder_) {
    try {
      forwarder_->Add(stored);
    } catch (const std::exception& error) {
      files_.LogError(std::string("ProcessMessage: Forward: ") + error.what());
    }
  }
  if (!ShowFunction) return;
  // The hook never sees a message that is not yet in its file.
  for (const Message& message : stored) {
    try {
      CallShowFunction(message);
    } catch (const std::exception& error) {
      // The hook's report failed: ProcessMessage's guard takes it, as for a message on its own.
      files_.LogError(std::string("ProcessMessage: ") + error.what());
    }
  }
}

bool TDataModule_Main::Accepts(std::string_view text) const {
  const auto occurs = [&](const std::string& entry) { return Occurs(entry, text); };
  if (!only_list_.empty()) return std::any_of(only_list_.begin(), only_list_.end(), occurs);
  if (!ignore_list_.empty()) return std::none_of(ignore_list_.begin(), ignore_list_.end(), occurs);
  return true;
}

void TDataModule_Main::CallShowFunction(const Message& message) {
  try {
    ShowFunction(message.host, message.text);
  } catch (const std::exception& error) {
    files_.LogError(std::string("ProcessMessage: call ShowFunction: ") + error.what());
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
