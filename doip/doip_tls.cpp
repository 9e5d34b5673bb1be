// TLS of the flasher's DoIP channel: the client context built from the settings, and what the
// last connection negotiated (for the run report).
#include <cstdio>

#include "doip/doip_internal.h"
#include "logging/log.h"

doip::TlsUse DOIPIF__stTls;

namespace {
// The context of DOIPIF_boPrepareTls, taken by the next DOIPIF__boSetUpTls.
bool DOIPIF__boTlsPrepared = false;
}  // namespace

bool DOIPIF_boPrepareTls() {
    DOIPIF__boTlsPrepared = DOIPIF__boSetUpTls();
    return DOIPIF__boTlsPrepared;
}

bool DOIPIF__boSetUpTls() {
    if (DOIPIF__boTlsPrepared) {
        DOIPIF__boTlsPrepared = false;
        return true;
    }
    DOIPIF__stTls = doip::TlsUse{};
    if (DOIPIF__stSettings.tlsMode == 0) return true;
    sockets::TlsSettings settings;
    settings.caFile = DOIPIF__stSettings.tlsCaFile;
    settings.certFile = DOIPIF__stSettings.tlsCertFile;
    settings.keyFile = DOIPIF__stSettings.tlsKeyFile;
    settings.keylogFile = DOIPIF__stSettings.tlsKeylogFile;
    settings.peerName = DOIPIF__stSettings.tlsPeerName;
    std::string error;
    DOIPIF__stTls.context = sockets::TlsContext::Create(settings, error);
    if (!DOIPIF__stTls.context) {
        // Told on standard error as well (as a trace that cannot be written is): with a log
        // file, a refusal at start would otherwise show only there.
        LOG_vError("%s", error.c_str());
        std::fprintf(stderr, "%s\n", error.c_str());
        std::fflush(stderr);
        return false;
    }
    DOIPIF__stTls.mode = DOIPIF__stSettings.tlsMode == 1 ? doip::TlsUse::On : doip::TlsUse::Auto;
    DOIPIF__stTls.port = DOIPIF__stSettings.tlsPort;
    return true;
}

DOIPIF_tstTlsInfo DOIPIF_stTlsInfo() {
    DOIPIF_tstTlsInfo info;
    if (!DOIPIF__stTls.context) return info;
    const sockets::TlsInfo last = DOIPIF__stTls.context->lastInfo();
    info.used = last.used;
    info.version = last.version;
    info.cipherSuite = last.cipher;
    info.peerSubject = last.peerSubject;
    info.peerSha256 = last.peerSha256;
    if (!last.used) info.failure = DOIPIF__stTls.context->lastFailure();
    return info;
}
