/*
 * Runs the DTLS handshake of a peer connection and derives the SRTP keys from it. A process-wide
 * identity supplies the certificate and the two SSL contexts, and each session builds its SSL
 * object from one of them. Incoming datagrams go through receive into a memory BIO and then
 * drive(); outgoing ones leave through a custom BIO that calls send_. Once the handshake
 * completes, finishHandshake checks the peer's fingerprint and sets either keys_ or failure_.
 * Until then the owner must poll timeout() and call onTimeout(), or lost datagrams are not sent
 * again.
 */
#include "sessions/media/dtls.hpp"

#include <cctype>
#include <cstdio>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/srtp.h>
#include <openssl/x509.h>

namespace wl::sessions::media {

namespace {

// Records must fit one datagram under the path MTU with room for the ICE (TURN) framing; 1200 is
// what browsers assume for DTLS too.
constexpr long kMtu = 1200;

// RFC 5764 section 4.1.2 profiles, GCM preferred (RFC 7714).
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Case is ignored, so "SHA-256" works too. An unknown name gives null, which becomes an empty
// fingerprint and in finishHandshake a mismatch.
const EVP_MD* digestNamed(const std::string& algorithm) {
  std::string a;
  for (char c : algorithm) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

// The peer's certificate is self-signed: what authenticates it is the fingerprint from its
// signalled session description, checked once the handshake is done (RFC 8122 section 5).
int acceptSelfSigned(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* makeContext(bool server, X509* cert, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  if (!ctx) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1 &&
            SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0;  // 0 is success here
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // As a server, OpenSSL asks for a client certificate only with SSL_VERIFY_PEER, and the second
  // flag fails the handshake when none comes. Without them finishHandshake would have no
  // certificate to compare.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptSelfSigned);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

}  // namespace

std::string certificateFingerprint(std::span<const std::uint8_t> der, const std::string& algorithm) {
  const EVP_MD* md = digestNamed(algorithm);
  if (!md) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr) != 1) return {};
  // The algorithm name is kept as the caller spelled it, which is one reason finishHandshake
  // compares without regard to case.
  std::string out = algorithm + " ";
  // Room for ":AB" and the terminating zero. The bytes AB 0C come out as "AB:0C", with no colon
  // before the first.
  char hex[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}

wl::Result<DtlsIdentity*> makeIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  auto cleanup = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  if (!key || !cert) {
    cleanup();
    return wl::Error("The media certificate could not be made");
  }
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^63, so its DER form is a positive integer of at most eight bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  // Validity begins one day (86400 seconds) back, so a peer whose clock runs somewhat behind does
  // not see a certificate from the future. It ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wayloft"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes after every field is set, because the signature covers them all.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    cleanup();
    return wl::Error("The media certificate could not be signed");
  }
  auto* identity = new DtlsIdentity();
  identity->server_ = makeContext(true, cert, key);
  identity->client_ = makeContext(false, cert, key);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  int derLength = i2d_X509(cert, &der);
  if (derLength > 0) {
    identity->fingerprint_ = certificateFingerprint({der, static_cast<std::size_t>(derLength)}, "sha-256");
    OPENSSL_free(der);
  }
  cleanup();  // the contexts hold their own references
  if (!identity->server_ || !identity->client_ || identity->fingerprint_.empty()) {
    return wl::Error("The DTLS context could not be set up");
  }
  return identity;
}

wl::Result<const DtlsIdentity*> DtlsIdentity::shared() {
  // Made once and kept for the process's life: every answer of a run shows the same fingerprint.
  static const wl::Result<DtlsIdentity*> identity = makeIdentity();
  // A failed attempt is kept as well: later calls return the same error and do not try again.
  if (!identity) return identity.error();
  return static_cast<const DtlsIdentity*>(identity.value());
}

// The write side of the connection's BIO pair hands every datagram OpenSSL writes straight to
// the ICE transport, one record flight per datagram as OpenSSL cuts them; a memory BIO would run
// several datagrams together.
struct DtlsAccess {
  static int write(BIO* bio, const char* data, int length) {
    auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
    // The session pointer is null once the destructor has cleared it; a write after that is
    // dropped.
    if (session && length > 0) {
      session->send_({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
    }
    // The full length is reported whatever became of the datagram, so OpenSSL never waits on this
    // side. A lost one is repaired by the handshake's retransmission timer.
    return length;
  }
  static long control(BIO*, int command, long, void*) {
    switch (command) {
      // OpenSSL flushes the BIO after each flight and takes a result of 0 as a failure, so this
      // must return 1.
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kMtu;
      default: return 0;
    }
  }
  static int create(BIO* bio) {
    // A BIO not marked as initialised refuses writes.
    BIO_set_init(bio, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wayloft dtls datagrams");
      BIO_meth_set_write(made, write);
      BIO_meth_set_ctrl(made, control);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }
};

wl::Result<std::unique_ptr<DtlsSession>> DtlsSession::create(
    DtlsRole role, std::string remoteFingerprint, std::function<void(std::span<const std::uint8_t>)> send) {
  auto identity = DtlsIdentity::shared();
  if (!identity) return identity.error();
  std::unique_ptr<DtlsSession> session(new DtlsSession());
  session->role_ = role;
  session->remoteFingerprint_ = std::move(remoteFingerprint);
  session->send_ = std::move(send);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(identity.value()->sslContext(role == DtlsRole::Server)));
  if (!ssl) return wl::Error("The DTLS session could not be created");
  session->ssl_ = ssl;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(DtlsAccess::method());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return wl::Error("The DTLS session could not be created");
  }
  // Makes an empty buffer read as "try again later" instead of end of file, so a handshake waiting
  // for its next datagram reports SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(in, -1);
  // The BIO keeps a plain pointer to the session, which works because the session lives on the
  // heap and cannot be copied.
  BIO_set_data(out, session.get());
  // From here the SSL object owns both BIOs, and SSL_free releases them.
  SSL_set_bio(ssl, in, out);
  // Stops OpenSSL from asking the BIO for an MTU, so the value set on the next line stays in
  // force.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, kMtu);
  if (role == DtlsRole::Server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return session;
}

DtlsSession::~DtlsSession() {
  if (ssl_) {
    SSL* ssl = static_cast<SSL*>(ssl_);
    BIO_set_data(SSL_get_wbio(ssl), nullptr);
    SSL_free(ssl);
  }
}

void DtlsSession::start() {
  // Only the client speaks first; a server session does nothing until receive brings the client's
  // hello.
  if (role_ == DtlsRole::Client) drive();
}

void DtlsSession::receive(std::span<const std::uint8_t> datagram) {
  if (failure_ || datagram.empty()) return;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Each datagram is processed before the next is added, because a memory BIO keeps no borders
  // between them.
  BIO_write(SSL_get_rbio(ssl), datagram.data(), static_cast<int>(datagram.size()));
  drive();
}

void DtlsSession::drive() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!keys_) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      finishHandshake();
    } else {
      int e = SSL_get_error(ssl, r);
      // Wanting to read or write is the normal state between flights: the next datagram continues
      // the handshake. Other results are final.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        unsigned long code = ERR_get_error();
        char text[256] = "";
        if (code) ERR_error_string_n(code, text, sizeof text);
        // The error queue belongs to the thread, and leftovers would mislead SSL_get_error on
        // later calls, including those of other sessions.
        ERR_clear_error();
        failure_ = wl::Error(std::string("The DTLS handshake failed") + (code ? std::string(": ") + text : ""));
      }
      return;
    }
  }
  // After the handshake nothing but alerts travels over DTLS (no data channel is negotiated):
  // drain them so a close_notify ends the session.
  char sink[2048];
  for (;;) {
    int r = SSL_read(ssl, sink, sizeof sink);
    // Application data is read and thrown away.
    if (r > 0) continue;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      failure_ = wl::Error("The participant closed the DTLS session");
    } else if (e != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
    }
    return;
  }
}

void DtlsSession::finishHandshake() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  // The peer must hold the certificate its description named, or anyone on the path could
  // complete the handshake in its place.
  X509* cert = SSL_get1_peer_certificate(ssl);
  std::string seen;
  // Splits "sha-256 AB:CD" into algorithm and digest. Without a space, seen stays empty and the
  // peer is refused.
  auto space = remoteFingerprint_.find(' ');
  if (cert && space != std::string::npos) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) {
      seen = certificateFingerprint({der, static_cast<std::size_t>(n)}, remoteFingerprint_.substr(0, space));
      OPENSSL_free(der);
    }
  }
  X509_free(cert);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // An empty result is refused on its own, so a fingerprint that could not be computed can never
  // count as a match.
  if (seen.empty() || upper(seen) != upper(remoteFingerprint_)) {
    failure_ = wl::Error("The participant's DTLS certificate does not match its fingerprint");
    return;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (!profile) {
    failure_ = wl::Error("The participant negotiated no SRTP profile");
    return;
  }
  SrtpKeys keys;
  if (profile->id == SRTP_AEAD_AES_128_GCM) {
    keys.profile = SrtpProfile::AeadAes128Gcm;
  } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
    keys.profile = SrtpProfile::AesCm128HmacSha1_80;
  } else {
    failure_ = wl::Error("The participant negotiated an unsupported SRTP profile");
    return;
  }
  const std::size_t k = srtpKeyLength(keys.profile), s = srtpSaltLength(keys.profile);
  std::vector<std::uint8_t> block(2 * (k + s));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";  // RFC 5764 section 4.2
  // The label's length leaves out its terminating zero, and no context value is used; both sides
  // must do the same to get equal keys.
  if (SSL_export_keying_material(ssl, block.data(), block.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    failure_ = wl::Error("The SRTP keys could not be exported");
    return;
  }
  // The block is client key, server key, client salt, server salt.
  auto part = [&](std::size_t keyAt, std::size_t saltAt) {
    std::vector<std::uint8_t> v(block.begin() + keyAt, block.begin() + keyAt + k);
    v.insert(v.end(), block.begin() + saltAt, block.begin() + saltAt + s);
    return v;
  };
  // With a 16-byte key and a 14-byte salt the block has 60 bytes: the client takes its key at 0
  // and salt at 32, the server at 16 and 46.
  auto client = part(0, 2 * k), server = part(k, 2 * k + s);
  // Each side sends with the keys of its own role and receives with the other's; swapping them
  // would make every packet fail authentication.
  keys.send = role_ == DtlsRole::Server ? server : client;
  keys.receive = role_ == DtlsRole::Server ? client : server;
  // Set last, after every check has passed, because connected() and drive() take the presence of
  // keys_ as the end of the handshake.
  keys_ = std::move(keys);
}

std::optional<std::chrono::milliseconds> DtlsSession::timeout() const {
  if (keys_ || failure_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(static_cast<SSL*>(ssl_), &tv) != 1) return std::nullopt;
  // Whole milliseconds, rounded down: 1 s and 500900 µs give 1500.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsSession::onTimeout() {
  if (keys_ || failure_) return;
  // Sends the last flight again through send_ if the timer has run out, and does nothing if called
  // early. A negative result, as after too many repeats, ends the session.
  if (DTLSv1_handle_timeout(static_cast<SSL*>(ssl_)) < 0) {
    failure_ = wl::Error("The DTLS handshake timed out");
  }
}

}  // namespace wl::sessions::media
