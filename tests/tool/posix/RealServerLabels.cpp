// The labels of the tool's tests against the real FTP servers (VarnelRealServerTest.cpp, built on
// Linux only): each starts vsftpd or pyftpdlib.

#include "support/TestLabels.h"

VARNEL_TEST_LABELS("*/VarnelRealServer.*", "server");
