/*
 * Checks how accept errors are sorted into the three AcceptFailure kinds, using a table whose rows
 * depend on the OS. The error numbers differ between Windows and POSIX, so each build compiles
 * only its own rows, plus a shared one for 0.
 */
#include "platform/socket_os.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

#include <gtest/gtest.h>

namespace printer_link {
namespace {

TEST(ClassifyAcceptFailureTest, Table) {
  // Each kind has several rows, and kOther also stands for codes that the classifier does not
  // list, which fall to its default branch. A code newly given a kind of its own needs a row here.
  const struct {
    const char* name;
    int error;
    AcceptFailure want;
  } cases[] = {
#ifdef _WIN32
      // What AcceptEx reports for a client that reset before the accept, on
      // Windows (64) and under Wine (59).
      {"ERROR_NETNAME_DELETED", 64, AcceptFailure::kPeerGone},
      {"ERROR_UNEXP_NET_ERR", 59, AcceptFailure::kPeerGone},
      {"WSAECONNRESET", WSAECONNRESET, AcceptFailure::kPeerGone},
      {"WSAECONNABORTED", WSAECONNABORTED, AcceptFailure::kPeerGone},
      {"WSAEMFILE", WSAEMFILE, AcceptFailure::kOutOfResources},
      {"WSAENOBUFS", WSAENOBUFS, AcceptFailure::kOutOfResources},
      {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY,
       AcceptFailure::kOutOfResources},
      {"ERROR_OUTOFMEMORY", ERROR_OUTOFMEMORY, AcceptFailure::kOutOfResources},
      {"ERROR_NO_SYSTEM_RESOURCES", ERROR_NO_SYSTEM_RESOURCES,
       AcceptFailure::kOutOfResources},
      {"WSAEINVAL", WSAEINVAL, AcceptFailure::kOther},
      {"WSAENOTSOCK", WSAENOTSOCK, AcceptFailure::kOther},
      {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED, AcceptFailure::kOther},
#else
      {"ECONNABORTED", ECONNABORTED, AcceptFailure::kPeerGone},
      {"EPROTO", EPROTO, AcceptFailure::kPeerGone},
      {"EMFILE", EMFILE, AcceptFailure::kOutOfResources},
      {"ENFILE", ENFILE, AcceptFailure::kOutOfResources},
      {"ENOBUFS", ENOBUFS, AcceptFailure::kOutOfResources},
      {"ENOMEM", ENOMEM, AcceptFailure::kOutOfResources},
      {"EINVAL", EINVAL, AcceptFailure::kOther},
      {"EBADF", EBADF, AcceptFailure::kOther},
      {"EAGAIN", EAGAIN, AcceptFailure::kOther},
#endif
      {"no error", 0, AcceptFailure::kOther},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the name tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyAcceptFailure(c.error), c.want) << c.name;
  }
}

}  // namespace
}  // namespace printer_link
