/*
 * Gives Schannel-based TLS code its common parts: credentials, certificates found in the system's
 * stores or read from PEM files, checks on a peer's certificate, and a client that is fed bytes by
 * hand. A client starts from outbound credentials, repeats Handshake() until it returns SEC_E_OK,
 * then uses Encrypt() and Decrypt(). Schannel is told not to judge the server's certificate, so
 * the caller takes it from ServerCertificate() and passes it to ChainFailure() and the name
 * functions. Received bytes wait in one buffer shared by Handshake() and Decrypt(), because a call
 * may bring part of a record or several. Setup problems throw Error, while handshake and record
 * functions return a status.
 */
#include "core/schannel-win32.h"

#include <algorithm>
#include <cstdio>

#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

namespace {

// Lets ChainFailure() hold its chain in a unique_ptr, so that its many early returns all release
// it.
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

std::string HexText(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The length -1 makes Windows count the terminating null too: "ab" gives size 3, and the last
// resize cuts the result back to 2. Size 0 (failure) and size 1 (only the null) both end as "".
std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == 0) return "";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<size_t>(size - 1));
  return result;
}

// Asks for the size of each property without fetching its data: success means the property is
// there, whichever way the key is attached. The key itself is not opened, so this does not prove
// that the current user may use it.
bool HasPrivateKey(const CERT_CONTEXT* cert) {
  for (const DWORD property : {DWORD{CERT_KEY_PROV_INFO_PROP_ID}, DWORD{CERT_KEY_CONTEXT_PROP_ID},
                               DWORD{CERT_NCRYPT_KEY_HANDLE_PROP_ID}}) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(cert, property, nullptr, &size)) return true;
  }
  return false;
}

// The file's bytes; throws Error with the system's word for why they cannot be had.
std::string ReadFileOrThrow(const std::string& named, const std::string& path) {
  // Sharing for writing as well lets the file be opened while another process has it open for
  // writing.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto fail = [&](DWORD code) {
    return Error("cannot read " + named + ": " + SystemErrorText(static_cast<int>(code)));
  };
  if (file == INVALID_HANDLE_VALUE) throw fail(GetLastError());
  std::string data;
  char chunk[16 << 10];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      // The code is saved before CloseHandle(), which could replace the thread's last error.
      const DWORD code = GetLastError();
      CloseHandle(file);
      throw fail(code);
    }
    if (got == 0) break;
    data.append(chunk, got);
    // A CA bundle is a few hundred KiB at most; anything far larger is no bundle.
    if (data.size() > (16 << 20)) {
      CloseHandle(file);
      throw Error("cannot read " + named + ": larger than 16 MiB");
    }
  }
  CloseHandle(file);
  return data;
}

}  // namespace

std::string SecStatusName(SECURITY_STATUS status) {
  struct Name {
    SECURITY_STATUS status;
    const char* name;
  };
// #name turns the constant's spelling into its text, so number and name cannot drift apart. The
// cast gives the entries one type, however the SDK headers declare the constants.
#define TALDRUM_STATUS(name) \
  { static_cast<SECURITY_STATUS>(name), #name }
  static const Name kNames[] = {
      TALDRUM_STATUS(SEC_E_OK),
      TALDRUM_STATUS(SEC_E_INSUFFICIENT_MEMORY),
      TALDRUM_STATUS(SEC_E_INVALID_HANDLE),
      TALDRUM_STATUS(SEC_E_UNSUPPORTED_FUNCTION),
      TALDRUM_STATUS(SEC_E_TARGET_UNKNOWN),
      TALDRUM_STATUS(SEC_E_INTERNAL_ERROR),
      TALDRUM_STATUS(SEC_E_SECPKG_NOT_FOUND),
      TALDRUM_STATUS(SEC_E_NOT_OWNER),
      TALDRUM_STATUS(SEC_E_INVALID_TOKEN),
      TALDRUM_STATUS(SEC_E_QOP_NOT_SUPPORTED),
      TALDRUM_STATUS(SEC_E_LOGON_DENIED),
      TALDRUM_STATUS(SEC_E_UNKNOWN_CREDENTIALS),
      TALDRUM_STATUS(SEC_E_NO_CREDENTIALS),
      TALDRUM_STATUS(SEC_E_MESSAGE_ALTERED),
      TALDRUM_STATUS(SEC_E_OUT_OF_SEQUENCE),
      TALDRUM_STATUS(SEC_E_NO_AUTHENTICATING_AUTHORITY),
      TALDRUM_STATUS(SEC_E_INCOMPLETE_MESSAGE),
      TALDRUM_STATUS(SEC_E_INCOMPLETE_CREDENTIALS),
      TALDRUM_STATUS(SEC_E_BUFFER_TOO_SMALL),
      TALDRUM_STATUS(SEC_E_WRONG_PRINCIPAL),
      TALDRUM_STATUS(SEC_E_TIME_SKEW),
      TALDRUM_STATUS(SEC_E_UNTRUSTED_ROOT),
      TALDRUM_STATUS(SEC_E_ILLEGAL_MESSAGE),
      TALDRUM_STATUS(SEC_E_CERT_UNKNOWN),
      TALDRUM_STATUS(SEC_E_CERT_EXPIRED),
      TALDRUM_STATUS(SEC_E_ENCRYPT_FAILURE),
      TALDRUM_STATUS(SEC_E_DECRYPT_FAILURE),
      TALDRUM_STATUS(SEC_E_ALGORITHM_MISMATCH),
      TALDRUM_STATUS(SEC_E_CERT_WRONG_USAGE),
      TALDRUM_STATUS(SEC_E_CONTEXT_EXPIRED),
      TALDRUM_STATUS(SEC_E_INVALID_PARAMETER),
      TALDRUM_STATUS(SEC_E_ISSUING_CA_UNTRUSTED),
      TALDRUM_STATUS(SEC_E_MUTUAL_AUTH_FAILED),
      TALDRUM_STATUS(SEC_E_APPLICATION_PROTOCOL_MISMATCH),
      TALDRUM_STATUS(SEC_I_CONTINUE_NEEDED),
      TALDRUM_STATUS(SEC_I_INCOMPLETE_CREDENTIALS),
      TALDRUM_STATUS(SEC_I_RENEGOTIATE),
      TALDRUM_STATUS(SEC_I_CONTEXT_EXPIRED),
  };
#undef TALDRUM_STATUS
  for (const Name& name : kNames) {
    if (name.status == status) return name.name;
  }
  // "0x", eight digits and the null take 11 of the 16 bytes; a status is 32 bits wide, so it
  // cannot need more digits.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// Expects buffers that Schannel allocated itself, which the handshake asks for with
// ISC_REQ_ALLOCATE_MEMORY; memory of any other origin must not reach FreeContextBuffer(). The
// pointers are left in place although their memory is gone, so the buffers must not be used
// afterwards.
void TakeTokens(std::span<SecBuffer> buffers, std::string& out) {
  for (SecBuffer& buffer : buffers) {
    if (buffer.pvBuffer == nullptr) continue;
    out.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    FreeContextBuffer(buffer.pvBuffer);
  }
}

// Works from the count alone, since the unused bytes are the tail of the input: with 100 bytes in
// `in` and an extra count of 30, the first 70 go. When the buffer is still SECBUFFER_EMPTY,
// everything was consumed and `in` is cleared.
void KeepExtra(const SecBuffer& extra, std::string& in) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= in.size()) {
    in.erase(0, in.size() - extra.cbBuffer);
  } else {
    in.clear();
  }
}

SECURITY_STATUS DecryptRecords(CtxtHandle* context, std::string& in, std::string& plain) {
  // Schannel decrypts in place and rewrites these four descriptors to mark header, plaintext,
  // trailer and left-over bytes. The three empty ones are room for that, and their order
  // afterwards is not relied on: the loop below goes by type.
  SecBuffer buffers[4] = {
      {static_cast<ULONG>(in.size()), SECBUFFER_DATA, in.data()},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = DecryptMessage(context, &desc, 0, nullptr);
  // Covers an incomplete record as well as the end of the session; the caller must look at the
  // status before it expects plaintext.
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return status;
  // The buffers point into `in`: the plaintext and the rest are taken before it changes.
  std::string rest;
  for (const SecBuffer& buffer : buffers) {
    if (buffer.pvBuffer == nullptr) continue;
    if (buffer.BufferType == SECBUFFER_DATA) {
      plain.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    } else if (buffer.BufferType == SECBUFFER_EXTRA) {
      rest.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    }
  }
  in = std::move(rest);
  return status;
}

SECURITY_STATUS AcquireTlsCredentials(bool inbound, const CERT_CONTEXT* cert, HCERTSTORE roots,
                                      ScopedCredentials& credentials) {
  // With a null `cert` the array holds one null entry, but cCreds is then 0, so Schannel does not
  // look at it.
  PCCERT_CONTEXT certs[1] = {cert};
  // A server maps no client certificate to a Windows account: the receiver checks it itself. A
  // client checks the server's certificate itself too, against forward_ca.
  const DWORD flags = SCH_USE_STRONG_CRYPTO |
                      (inbound ? SCH_CRED_NO_SYSTEM_MAPPER
                               : SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS);
  const ULONG use = inbound ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND;
  TimeStamp expiry{};

  TLS_PARAMETERS parameters{};
  // Lists what is switched off instead of what is on, so TLS 1.2 and 1.3 remain as far as the
  // system offers them.
  parameters.grbitDisabledProtocols =
      SP_PROT_PCT1 | SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.cCreds = cert != nullptr ? 1 : 0;
  current.paCred = certs;
  current.hRootStore = roots;
  current.dwFlags = flags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), use, nullptr, &current,
                                nullptr, nullptr, credentials.get(), &expiry);
  // Any failure leads to the second try, not just an unknown structure version; a real problem
  // such as an unusable key is then reported with the second call's status.
  if (status == SEC_E_OK) return status;

  // Systems that know only the older form (which cannot name TLS 1.3) get TLS 1.2 alone.
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.cCreds = current.cCreds;
  older.paCred = certs;
  older.hRootStore = roots;
  older.grbitEnabledProtocols = inbound ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
  older.dwFlags = flags;
  // ScopedCredentials frees whatever handle looks valid, so anything a failed call left there is
  // wiped before the retry, and again if the retry fails.
  SecInvalidateHandle(credentials.get());
  status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), use, nullptr,
                                     &older, nullptr, nullptr, credentials.get(), &expiry);
  if (status != SEC_E_OK) SecInvalidateHandle(credentials.get());
  return status;
}

// Fills each byte from two digits, high half first: for "A3" the byte becomes 10, then 10 << 4 | 3
// = 163, which is 0xA3. Separators do not count as digits, so they may even split a pair.
std::optional<std::array<uint8_t, 20>> ParseThumbprint(std::string_view text) {
  std::array<uint8_t, 20> thumbprint{};
  size_t digits = 0;
  for (const char c : text) {
    if (c == ' ' || c == ':') continue;
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Must come before the write: a 41st digit would land in thumbprint[20], past the end of the
    // array.
    if (digits >= 40) return std::nullopt;
    thumbprint[digits / 2] = static_cast<uint8_t>(thumbprint[digits / 2] << 4 | value);
    ++digits;
  }
  if (digits != 40) return std::nullopt;
  return thumbprint;
}

ScopedCert FindStoreCertificate(std::string_view key, std::string_view text) {
  std::optional<std::array<uint8_t, 20>> thumbprint = ParseThumbprint(text);
  if (!thumbprint) {
    throw Error(std::string(key) + " \"" + std::string(text) +
                "\" is no SHA-1 thumbprint (40 hex digits)");
  }
  // The digits go back to text in one uniform form, so the errors below show the same thumbprint
  // however it was typed.
  const std::string hex = HexText(thumbprint->data(), thumbprint->size());
  // The blob points into `thumbprint` rather than holding a copy, so that variable has to live
  // until the search is over.
  CRYPT_HASH_BLOB blob{20, thumbprint->data()};
  // The machine's store serves the service (LocalSystem); a user's own store serves the window
  // run by that user, who may not read a machine key.
  for (const DWORD location :
       {DWORD{CERT_SYSTEM_STORE_LOCAL_MACHINE}, DWORD{CERT_SYSTEM_STORE_CURRENT_USER}}) {
    const ScopedCertStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, L"MY"));
    // A store that cannot be opened counts like one without the certificate; the search moves on,
    // and only the final error is seen.
    if (store.get() == nullptr) continue;
    // The context keeps its store open after the store's handle is closed.
    ScopedCert cert(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    if (!cert) continue;
    // A match without a key ends the search at once: a copy in the machine's store hides one with
    // a key in the user's store.
    if (!HasPrivateKey(cert.get())) {
      throw Error("certificate " + hex + " (" + CertShown(cert.get()) + ") has no private key");
    }
    return cert;
  }
  throw Error("no certificate with thumbprint " + hex + " in " + kStoreNames);
}

ScopedCertStore ReadPemCertificates(const std::string& named, const std::string& path) {
  const std::string pem = ReadFileOrThrow(named, path);
  ScopedCertStore store(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (store.get() == nullptr) {
    throw Error("cannot read " + named + ": " + SystemErrorText(static_cast<int>(GetLastError())));
  }
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t count = 0;
  // Text outside the BEGIN and END markers is ignored, so comments between certificates do no
  // harm. A BEGIN without an END stops the loop but keeps the certificates found before it.
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    // Moved on before decoding, so that the `continue` statements below go to the next block
    // instead of finding this one again.
    at = end + kEnd.size();
    // The first call only reports the decoded size, the second fills the buffer and sets `size` to
    // the bytes written. A block that does not decode is skipped without an error as long as some
    // other block can be added.
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr)) {
      continue;
    }
    // With CERT_STORE_ADD_USE_EXISTING a repeated certificate succeeds without a second copy, so
    // `count` may exceed the number of certificates in the store. It serves only to tell none from
    // some.
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++count;
    }
  }
  if (count == 0) {
    throw Error("cannot read " + named + ": no PEM certificate in it");
  }
  return store;
}

// Builds one chain with Windows, decides whether it ends where it should, then turns the remaining
// error bits into a text. An empty `anchors` store matches nothing and so fails, unlike a null
// one, which means the system's roots. The host name is not compared here; that takes
// CertDnsNames() or CertIpAddresses().
std::optional<std::string> ChainFailure(const CERT_CONTEXT* cert, HCERTSTORE anchors) {
  // The chain may go through what the peer sent and through the anchors themselves.
  const ScopedCertStore more(
      CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (more.get() != nullptr) {
    if (cert->hCertStore != nullptr) CertAddStoreToCollection(more.get(), cert->hCertStore, 0, 0);
    if (anchors != nullptr) CertAddStoreToCollection(more.get(), anchors, 0, 0);
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  // A true result only says that a chain was put together, perhaps a broken one; the verdict is in
  // its TrustStatus.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, more.get(), &parameters, 0, nullptr,
                               &built)) {
    return "cannot build the certificate chain: " +
           SystemErrorText(static_cast<int>(GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return "unable to get local issuer certificate";
  }
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  // Revocation is not asked for, as OpenSSL does not by default.
  DWORD errors =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  bool anchored;
  if (anchors == nullptr) {
    anchored = (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
  } else {
    // Only the given certificates are trusted: the system's roots count for nothing.
    anchored = false;
    // Any element may match, the peer's own certificate included, so an intermediate CA or a
    // single server certificate can serve as an anchor without its root.
    for (DWORD i = 0; i < simple.cElement && !anchored; ++i) {
      if (const CERT_CONTEXT* found =
              CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                         simple.rgpElement[i]->pCertContext, nullptr)) {
        // The search returns a context of its own, which has to be released; only the fact that
        // there was a match is needed.
        CertFreeCertificateContext(found);
        anchored = true;
      }
    }
    // Windows sets these bits for a private CA it does not know, and the match above has answered
    // that question. Other errors stay: an expired certificate under a private root has 0x21,
    // which becomes 0x01 and still fails.
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
  }
  if (!anchored) {
    if (simple.cElement == 1 &&
        (simple.rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0) {
      return "self-signed certificate";
    }
    return "unable to get local issuer certificate";
  }
  if (errors == 0) return std::nullopt;
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    // The status bit does not tell expired from not yet valid, so each certificate is compared
    // with the present time, the peer's own first. If none is out of range by now, the checks
    // below and the general text take over.
    for (DWORD i = 0; i < simple.cElement; ++i) {
      const LONG when =
          CertVerifyTimeValidity(nullptr, simple.rgpElement[i]->pCertContext->pCertInfo);
      if (when > 0) return "certificate has expired";
      if (when < 0) return "certificate is not yet valid";
    }
  }
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  char text[64];
  std::snprintf(text, sizeof text, "certificate chain not valid (trust status 0x%08lX)",
                static_cast<unsigned long>(errors));
  return text;
}

Sha256 CertSha256(const CERT_CONTEXT* cert) {
  Sha256 digest{};
  DWORD size = static_cast<DWORD>(digest.size());
  if (!CryptHashCertificate2(L"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                             digest.data(), &size)) {
    // No fingerprint to compare: an all-zero one, which no [tls_peers] entry names by chance.
    digest.fill(0);
  }
  return digest;
}

namespace {

// Calls `take` with each of the certificate's subject alternative names.
template <typename Take>
void ForEachAltName(const CERT_CONTEXT* cert, Take take) {
  const CERT_EXTENSION* extension = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (extension == nullptr) return;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info,
                           &size)) {
    return;
  }
  for (DWORD i = 0; i < info->cAltEntry; ++i) take(info->rgAltEntry[i]);
  // CRYPT_DECODE_ALLOC_FLAG made Windows allocate the structure and all it points to as one block,
  // which LocalFree() releases.
  LocalFree(info);
}

}  // namespace

std::vector<std::string> CertDnsNames(const CERT_CONTEXT* cert) {
  std::vector<std::string> names;
  ForEachAltName(cert, [&](const CERT_ALT_NAME_ENTRY& entry) {
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) names.push_back(Utf8(entry.pwszDNSName));
  });
  return names;
}

std::vector<std::string> CertIpAddresses(const CERT_CONTEXT* cert) {
  std::vector<std::string> addresses;
  ForEachAltName(cert, [&](const CERT_ALT_NAME_ENTRY& entry) {
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      addresses.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                             entry.IPAddress.cbData);
    }
  });
  return addresses;
}

std::string CertCommonName(const CERT_CONTEXT* cert) {
  // A longer name is cut to 255 characters and the null.
  wchar_t name[256] = L"";
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name,
                     static_cast<DWORD>(std::size(name)));
  return Utf8(name);
}

std::string CertShown(const CERT_CONTEXT* cert) {
  std::string shown = "CN=";
  for (const char c : CertCommonName(cert)) shown += c >= 0x20 && c < 0x7f ? c : '?';
  return shown;
}

}  // namespace taldrum

namespace taldrum {

// Each byte of the name becomes one wchar_t with no decoding, so a host name has to come in its
// ASCII form. The invalid context handle is what tells Handshake() that it has not started.
SchannelClient::SchannelClient(CredHandle* credentials, const std::string& server_name)
    : credentials_(credentials), server_name_(server_name.begin(), server_name.end()) {
  SecInvalidateHandle(&context_);
}

SchannelClient::~SchannelClient() {
  if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
}

SECURITY_STATUS SchannelClient::Handshake(std::string_view in, std::string& out) {
  in_.append(in);
  const ULONG wanted = ISC_REQ_STREAM | ISC_REQ_CONFIDENTIALITY | ISC_REQ_REPLAY_DETECT |
                       ISC_REQ_SEQUENCE_DETECT | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR |
                       ISC_REQ_MANUAL_CRED_VALIDATION;
  for (;;) {
    // The first call has no context and no input; it creates both the context and the client's
    // opening message.
    const bool first = !SecIsValidHandle(&context_);
    if (!first && in_.empty()) return SEC_I_CONTINUE_NEEDED;
    // Schannel turns the second, empty buffer into SECBUFFER_EXTRA when it did not need all the
    // bytes; KeepExtra() reads it below.
    SecBuffer in_buffers[2] = {
        {static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffers[2] = {
        {0, SECBUFFER_TOKEN, nullptr},
        {0, SECBUFFER_ALERT, nullptr},
    };
    SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out_buffers};
    ULONG attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextW(
        credentials_, first ? nullptr : &context_,
        server_name_.empty() ? nullptr : server_name_.data(), wanted, 0, 0,
        first ? nullptr : &in_desc, 0, &context_, &out_desc, &attributes, nullptr);
    // Taken before the status is looked at, so that an alert produced by a failing step still
    // reaches `out` and the buffers are freed on every path.
    TakeTokens(out_buffers, out);
    // `in_` keeps the partial message, and the next call appends the rest to it.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return SEC_I_CONTINUE_NEEDED;
    // A server that asks for a certificate this client has not: it goes on without one, and
    // the server decides.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return status;
    if (!first) KeepExtra(in_buffers[1], in_);
    // Encrypt() depends on these sizes, so a failed query makes the whole handshake fail. Bytes
    // still in `in_` are already application data and are left for Decrypt().
    if (status == SEC_E_OK) {
      return QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    }
    if (first) return status;
  }
}

// Cuts `plain` into records of at most cbMaximumMessage bytes: with a limit of 16384, 20000 bytes
// become records of 16384 and 3616. If a later one fails, the records before it are already in
// `out`. Empty input adds nothing and succeeds.
SECURITY_STATUS SchannelClient::Encrypt(std::string_view plain, std::string& out) {
  // The sizes are zero until Handshake() has completed; without this check the loop would take 0
  // bytes a time and never end.
  if (sizes_.cbMaximumMessage == 0) return SEC_E_INVALID_HANDLE;
  std::string record;
  while (!plain.empty()) {
    const size_t size = std::min<size_t>(plain.size(), sizes_.cbMaximumMessage);
    record.assign(sizes_.cbHeader + size + sizes_.cbTrailer, '\0');
    std::copy(plain.begin(), plain.begin() + size, record.begin() + sizes_.cbHeader);
    // Header, data and trailer lie side by side in `record`, and the data is encrypted in place,
    // so the finished record can be sent as one piece.
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(size), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + size},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) return status;
    // Uses the counts Schannel wrote back, since the trailer may turn out shorter than the room
    // kept for it.
    out.append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    plain.remove_prefix(size);
  }
  return SEC_E_OK;
}

// Goes on until `in_` is empty or holds only part of a record, which counts as success and waits
// for the next call. After an error or the server's close, `plain` may still have gained data from
// earlier records, so it is worth reading whatever the status.
SECURITY_STATUS SchannelClient::Decrypt(std::string_view in, std::string& plain, std::string& out) {
  in_.append(in);
  while (!in_.empty()) {
    const SECURITY_STATUS status = DecryptRecords(&context_, in_, plain);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return SEC_E_OK;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return status;
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3's tickets and key updates go through the handshake, which may answer.
      const SECURITY_STATUS step = Handshake("", out);
      if (step != SEC_E_OK && step != SEC_I_CONTINUE_NEEDED) return step;
    }
  }
  return SEC_E_OK;
}

ScopedCert SchannelClient::ServerCertificate() {
  const CERT_CONTEXT* remote = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK) {
    return nullptr;
  }
  // The query hands over a reference that the receiver must free; ScopedCert takes that on. The
  // certificate's store, which ChainFailure() searches, also holds the other certificates the
  // server sent.
  return ScopedCert(remote);
}

}  // namespace taldrum
