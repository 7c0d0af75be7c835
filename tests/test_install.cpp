// The installation as its users meet it: installed under a fresh prefix,
// found from another build with CMake and with pkg-config, and packaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kSource = NODUS_SOURCE_DIR;
const std::string kBuild = NODUS_BUILD_DIR;
const std::string kCmake = NODUS_CMAKE_COMMAND;
const std::string kCxx = NODUS_CXX_COMPILER;
const std::string kSanitize = NODUS_SANITIZE;

// Single quotes for the shell.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunResult Shell(const std::string& command) { return nodus::test::Run("/bin/sh", {"-c", command}); }

// What a consumer of a sanitized build must compile with to load its module.
std::string SanitizeFlags() {
  return kSanitize.empty() ? "" : "-fsanitize=" + kSanitize + " -fno-omit-frame-pointer";
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Installs this build under `prefix`; an empty string on success, else why not.
std::string Install(const std::string& prefix) {
  RunResult r = Shell(Quote(kCmake) + " --install " + Quote(kBuild) + " --prefix " + Quote(prefix));
  return r.status == 0 ? "" : r.out + r.err;
}

// The sample component's output, as tests/test_cfgtool.cpp checks it in the tree.
void ExpectComponentWorks(const std::string& program, const std::string& module) {
  TempDir out;
  RunResult r = nodus::test::Run(program, {module, kSource + "/examples", out.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("db host db1.internal port 5432"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<replica host=\"db3.internal\"/>"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(out.File("db.xml")).find("port=\"6432\""), std::string::npos);
}

TEST(Install, PutsEachPieceInItsPlace) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  const char* const files[] = {
      "bin/cfgtool",
      "lib/libcfgsvr.so",
      "include/nodus/cfgsvr.h",
      "include/nodus/cfg.hpp",
      "lib/cmake/NodusConfig/NodusConfigConfig.cmake",
      "lib/cmake/NodusConfig/NodusConfigConfigVersion.cmake",
      "lib/pkgconfig/nodus-config.pc",
      "share/man/man1/cfgtool.1",
      "share/doc/nodus-config/index.md",
      "share/doc/nodus-config/examples/component/component.cpp",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(FileExists(prefix.File(file)));
  }
  // The installed cfgtool finds the installed module at ../lib by itself.
  RunResult info = nodus::test::Run(prefix.File("bin/cfgtool"), {"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("com.corvane.nodus.config"), std::string::npos) << info.out;
  RunResult get = nodus::test::Run(prefix.File("bin/cfgtool"),
                                   {"get", kSource + "/examples/app.xml", "db", "port"});
  EXPECT_EQ(get.out, "5432\n") << get.err;
}

// find_package(NodusConfig CONFIG REQUIRED) in a project of its own; the
// package says where the module is.
TEST(Install, SampleComponentBuildsWithCMake) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  TempDir build;
  std::string configure = Quote(kCmake) + " -S " + Quote(kSource + "/examples/component") + " -B " +
                          Quote(build.path()) + " -G " + Quote(NODUS_CMAKE_GENERATOR) +
                          " -DCMAKE_CXX_COMPILER=" + Quote(kCxx) +
                          " -DCMAKE_CXX_FLAGS=" + Quote(SanitizeFlags()) +
                          " -DCMAKE_PREFIX_PATH=" + Quote(prefix.path());
  RunResult c = Shell(configure);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  RunResult b = Shell(Quote(kCmake) + " --build " + Quote(build.path()));
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  std::string module = ReadFile(build.File("module-path.txt"));
  EXPECT_EQ(module, prefix.File("lib/libcfgsvr.so"));
  ExpectComponentWorks(build.File("sample_component"), module);
}

TEST(Install, SampleComponentBuildsWithPkgConfig) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  TempDir build;
  std::string pc = "PKG_CONFIG_PATH=" + Quote(prefix.File("lib/pkgconfig")) + " pkg-config ";
  RunResult version = Shell(pc + "--modversion nodus-config");
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(Trimmed(version.out), "1.0.0");
  RunResult module = Shell(pc + "--variable=module nodus-config");
  ASSERT_EQ(module.status, 0) << module.err;
  EXPECT_TRUE(FileExists(Trimmed(module.out))) << module.out;
  std::string compile = Quote(kCxx) + " -std=c++17 -Wall -Wextra -Werror " + SanitizeFlags() + " " +
                        Quote(kSource + "/examples/component/component.cpp") + " -o " +
                        Quote(build.File("sample_component")) + " $(" + pc +
                        "--cflags --libs nodus-config)";
  RunResult b = Shell(compile);
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  ExpectComponentWorks(build.File("sample_component"), Trimmed(module.out));
}

// The Debian package, installed with dpkg into a root of its own whose
// database knows only the packages it depends on, copied from this
// machine's: so dpkg checks the dependencies, and the machine is untouched.
TEST(DebianPackage, BuildsAndInstallsIntoATemporaryRoot) {
  TempDir work;
  RunResult pack = Shell(Quote(NODUS_CPACK_COMMAND) + " -G DEB --config " +
                         Quote(kBuild + "/CPackConfig.cmake") + " -B " + Quote(work.path()));
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::string deb =
      work.File("nodus-config_1.0.0_" + Trimmed(Shell("dpkg --print-architecture").out) + ".deb");
  ASSERT_TRUE(FileExists(deb)) << ListDir(work.path());
  RunResult fields = Shell("dpkg-deb -f " + Quote(deb) + " Package Version Depends");
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: nodus-config\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libxml2"), std::string::npos) << fields.out;

  std::string root = work.File("root");
  std::string admin = root + "/var/lib/dpkg";
  // The status stanzas of the packages Depends names, nothing else (with
  // empty file lists: their files are not in this root).
  std::string setup =
      "set -e; mkdir -p " + Quote(admin) + "/info " + Quote(admin) + "/updates " + Quote(admin) +
      "/triggers; touch " + Quote(admin) + "/available; names=$(dpkg-deb -f " + Quote(deb) +
      " Depends | tr ',' '\\n' | sed 's/(.*)//; s/ //g'); for n in $names; do "
      "dpkg-query --admindir=/var/lib/dpkg -s \"$n\"; echo; touch " +
      Quote(admin) + "/info/$(dpkg-query -W -f '${binary:Package}' \"$n\").list; done > " +
      Quote(admin) + "/status";
  RunResult s = Shell(setup);
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  RunResult install = Shell("dpkg --root=" + Quote(root) + " --admindir=" + Quote(admin) +
                            " --force-not-root --force-script-chrootless -i " + Quote(deb));
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(install.err, "");
  RunResult status =
      Shell("dpkg-query --admindir=" + Quote(admin) + " -W -f '${Status}' nodus-config");
  EXPECT_EQ(status.out, "install ok installed") << status.err;
  RunResult listed = Shell("dpkg-query --admindir=" + Quote(admin) + " -L nodus-config");
  for (const char* file :
       {"/usr/bin/cfgtool", "/usr/lib/libcfgsvr.so", "/usr/include/nodus/cfg.hpp",
        "/usr/lib/cmake/NodusConfig/NodusConfigConfig.cmake", "/usr/lib/pkgconfig/nodus-config.pc",
        "/usr/share/man/man1/cfgtool.1"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(listed.out.find(std::string(file) + "\n"), std::string::npos) << listed.out;
    EXPECT_TRUE(FileExists(root + file));
  }
  RunResult info = nodus::test::Run(root + "/usr/bin/cfgtool", {"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("20070704"), std::string::npos) << info.out;

  RunResult remove = Shell("dpkg --root=" + Quote(root) + " --admindir=" + Quote(admin) +
                           " --force-not-root --force-script-chrootless -r nodus-config");
  EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_FALSE(FileExists(root + "/usr/lib/libcfgsvr.so"));
}

}  // namespace
}  // namespace nodus::test
