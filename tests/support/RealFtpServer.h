#pragma once

// The real FTP servers' fixture is a Linux one and lives in support/posix/; this name stays for
// the tests that still include it by it.
#include "support/posix/RealFtpServer.h"
