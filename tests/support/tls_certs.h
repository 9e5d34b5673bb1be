// The throw-away certificates of the TLS tests (scripts/tls_test_certs.sh), made once per test
// program in a temporary directory that is removed at its end. Empty when openssl failed.
#pragma once

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/process_runner.h"

namespace testsupport {

inline const std::string& TlsCerts() {
    static TempDir dir;
    static const bool made =
        RunProcess({"/bin/bash", std::string(KESTRUM_SOURCE_DIR) + "/scripts/tls_test_certs.sh", dir.path()}, "",
                   std::chrono::seconds(120))
            .exitCode == 0;
    static const std::string path = made ? dir.path() : std::string();
    return path;
}
inline std::string TlsCert(const std::string& name) { return TlsCerts() + "/" + name; }

}  // namespace testsupport
