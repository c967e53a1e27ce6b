// gtest entry of the pairing sheet's tests. The binary first moves into a
// network namespace of its own with loopback up (QUILLOR_PAIRING_NETNS=lo)
// and, where veth links can be made, the documentation network 192.0.2.0/24
// on one end of a veth pair (QUILLOR_PAIRING_NETNS=veth), so that discovery
// datagrams and broadcasts reach nothing outside. Tests that send beyond
// loopback skip without it. Then a virtual X display of the test's own
// (Xvfb, in that namespace) and a QApplication on it (QtTest takes qApp for
// one when widgets are linked).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/app/app_test_support.h"

int main(int argc, char** argv) {
  if (!std::getenv("QUILLOR_PAIRING_REEXEC")) {
    ::setenv("QUILLOR_PAIRING_REEXEC", "1", 1);
    ::unsetenv("QUILLOR_PAIRING_NETNS");
    std::vector<char*> args = {
        const_cast<char*>("sh"), const_cast<char*>("-c"),
        const_cast<char*>(
            "if ! unshare -n true 2>/dev/null; then exec \"$0\" \"$@\"; fi; "
            "exec unshare -n sh -c 'ip link set lo up || exit 2; export QUILLOR_PAIRING_NETNS=lo; "
            "if ip link add d0 type veth peer name d1 2>/dev/null && "
            "ip addr add 192.0.2.1/24 broadcast 192.0.2.255 dev d0 && "
            "ip link set d0 up && ip link set d1 up; then QUILLOR_PAIRING_NETNS=veth; fi; "
            "exec \"$0\" \"$@\"' \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("sh", args.data());
    return 2;
  }
  auto display = quillor::testing::startQtTestDisplay(argc, argv, {.screen = "1024x768x24"});
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().message().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
