// TLS of the flasher's DoIP channel: the client context built from the settings, and what the
// last connection negotiated (for the run report).
#include "doip/doip_internal.h"
#include "logging/log.h"

doip::TlsUse DOIPIF__stTls;

bool DOIPIF__boSetUpTls() {
    DOIPIF__stTls = doip::TlsUse{};
    if (DOIPIF__stSettings.tlsMode == 0) return true;
    sockets::TlsSettings settings;
    settings.caFile = DOIPIF__stSettings.tlsCaFile;
    settings.certFile = DOIPIF__stSettings.tlsCertFile;
    settings.keyFile = DOIPIF__stSettings.tlsKeyFile;
    settings.keylogFile = DOIPIF__stSettings.tlsKeylogFile;
    std::string error;
    DOIPIF__stTls.context = sockets::TlsContext::Create(settings, error);
    if (!DOIPIF__stTls.context) {
        LOG_vError("%s", error.c_str());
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
    return info;
}
