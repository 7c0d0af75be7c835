// The installation as its users meet it: installed under a fresh prefix,
// found from another build with CMake and with pkg-config, and packaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/doclinks.h"
#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kSource = NODUS_SOURCE_DIR;
const std::string kBuild = NODUS_BUILD_DIR;
const std::string kCmake = NODUS_CMAKE_COMMAND;
const std::string kCxx = NODUS_CXX_COMPILER;
const std::string kSanitize = NODUS_SANITIZE;
// The installed module below a prefix.
const std::string kModule = std::string(NODUS_INSTALL_LIBDIR) + "/nodus-config/libcfgsvr.so";
const char* const kPackages[] = {"nodus-config", "nodus-config-dev", "nodus-config-tools",
                                 "nodus-config-dbgsym", "nodus-config-tools-dbgsym"};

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

std::string RealPath(const std::string& path) {
  return Trimmed(Shell("realpath -e " + Quote(path)).out);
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

// The installed cfgtool, naming no module, finds the one installed with it.
void ExpectInstalledCfgtoolWorks(const std::string& cfgtool) {
  RunResult info = nodus::test::Run(cfgtool, {"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("com.corvane.nodus.config"), std::string::npos) << info.out;
  RunResult get = nodus::test::Run(cfgtool, {"get", kSource + "/examples/app.xml", "db", "port"});
  EXPECT_EQ(get.out, "5432\n") << get.err;
}

// The sample component built against the installation under `prefix` with
// find_package(NodusConfig CONFIG REQUIRED), run with the module path the
// package gives, which must be `module`.
void ExpectCMakeConsumerWorks(const std::string& prefix, const std::string& module) {
  TempDir build;
  std::string configure = Quote(kCmake) + " -S " + Quote(kSource + "/examples/component") + " -B " +
                          Quote(build.path()) + " -G " + Quote(NODUS_CMAKE_GENERATOR) +
                          " -DCMAKE_CXX_COMPILER=" + Quote(kCxx) +
                          " -DCMAKE_CXX_FLAGS=" + Quote(SanitizeFlags()) +
                          " -DCMAKE_PREFIX_PATH=" + Quote(prefix);
  RunResult c = Shell(configure);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  RunResult b = Shell(Quote(kCmake) + " --build " + Quote(build.path()));
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  std::string found = ReadFile(build.File("module-path.txt"));
  EXPECT_EQ(RealPath(found), RealPath(module)) << found;
  ExpectComponentWorks(build.File("sample_component"), found);
}

// The same with pkg-config from `pcdir`, for an installation below `sysroot`
// (dpkg --root) if one is given. pkg-config shows the module's path as it is,
// without "." or ".." steps.
void ExpectPkgConfigConsumerWorks(const std::string& pcdir, const std::string& module,
                                  const std::string& sysroot = "") {
  TempDir build;
  std::string pc = "PKG_CONFIG_PATH=" + Quote(pcdir) + " " +
                   (sysroot.empty() ? "" : "PKG_CONFIG_SYSROOT_DIR=" + Quote(sysroot) + " ") +
                   "pkg-config ";
  RunResult version = Shell(pc + "--modversion nodus-config");
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(Trimmed(version.out), "1.0.0");
  RunResult found = Shell(pc + "--variable=module nodus-config");
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(Trimmed(found.out), module);
  EXPECT_TRUE(FileExists(Trimmed(found.out))) << found.out;
  std::string compile = Quote(kCxx) + " -std=c++17 -Wall -Wextra -Werror " + SanitizeFlags() + " " +
                        Quote(kSource + "/examples/component/component.cpp") + " -o " +
                        Quote(build.File("sample_component")) + " $(" + pc +
                        "--cflags --libs nodus-config)";
  RunResult b = Shell(compile);
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  ExpectComponentWorks(build.File("sample_component"), Trimmed(found.out));
}

// Every link of the installed documentation leads to a file of the
// installation under `prefix`.
void ExpectDocLinksResolve(const std::string& prefix) {
  DocLinks walk = WalkDocLinks(prefix + "/share/doc/nodus-config", prefix);
  EXPECT_GE(walk.pages.size(), 6u);
  EXPECT_FALSE(walk.links.empty());
  for (const std::string& link : walk.broken) ADD_FAILURE() << "broken link " << link;
}

// The first step of docs/index.md: without GoogleTest, a build with the
// tests off configures.
TEST(Configure, WithTestsOffNeedsNoGoogleTest) {
  TempDir build;
  RunResult c = Shell(Quote(kCmake) + " -S " + Quote(kSource) + " -B " + Quote(build.path()) +
                      " -G " + Quote(NODUS_CMAKE_GENERATOR) + " -DCMAKE_CXX_COMPILER=" + Quote(kCxx) +
                      " -DNODUS_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON");
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // GoogleTest is looked for only when the tests are built.
  RunResult withTests = Shell(Quote(kCmake) + " -S " + Quote(kSource) + " -B " +
                              Quote(build.path()) + " -DNODUS_BUILD_TESTS=ON");
  EXPECT_NE(withTests.status, 0);
  EXPECT_NE((withTests.out + withTests.err).find("GTest"), std::string::npos);
}

TEST(Install, PutsEachPieceInItsPlace) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  const std::string lib = NODUS_INSTALL_LIBDIR;
  const std::string files[] = {
      "bin/cfgtool",
      kModule,
      "include/nodus/cfgsvr.h",
      "include/nodus/cfg.hpp",
      lib + "/cmake/NodusConfig/NodusConfigConfig.cmake",
      lib + "/cmake/NodusConfig/NodusConfigConfigVersion.cmake",
      lib + "/pkgconfig/nodus-config.pc",
      "share/man/man1/cfgtool.1.gz",
      "share/doc/nodus-config/index.md",
      "share/doc/nodus-config/examples/component/component.cpp",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(FileExists(prefix.File(file)));
  }
  // The files that only the Debian packages carry stay out.
  EXPECT_FALSE(FileExists(prefix.File("share/doc/nodus-config/copyright")));
  EXPECT_FALSE(FileExists(prefix.File("share/lintian")));
  ExpectInstalledCfgtoolWorks(prefix.File("bin/cfgtool"));
  // The manual page carries the release's date, as YYYY-MM-DD, and version.
  std::string th =
      Shell("gzip -dc " + Quote(prefix.File("share/man/man1/cfgtool.1.gz")) + " | head -n 1").out;
  const std::string head = ".TH CFGTOOL 1 \"";
  std::string date = th.substr(std::min(th.size(), head.size()), 10);
  EXPECT_EQ(th, head + date + "\" \"nodus-config 1.0.0\" \"User Commands\"\n");
  EXPECT_EQ(
      std::count_if(date.begin(), date.end(), [](unsigned char c) { return std::isdigit(c); }), 8);
  EXPECT_EQ(date.size() == 10 ? date.substr(4, 1) + date.substr(7, 1) : "", "--") << date;
}

TEST(Install, InstalledDocLinksResolveInsideTheInstallation) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  ExpectDocLinksResolve(prefix.path());
}

// find_package(NodusConfig CONFIG REQUIRED) in a project of its own; the
// package says where the module is.
TEST(Install, SampleComponentBuildsWithCMake) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  ExpectCMakeConsumerWorks(prefix.path(), prefix.File(kModule));
}

TEST(Install, SampleComponentBuildsWithPkgConfig) {
  TempDir prefix;
  ASSERT_EQ(Install(prefix.path()), "");
  ExpectPkgConfigConsumerWorks(prefix.File(std::string(NODUS_INSTALL_LIBDIR) + "/pkgconfig"),
                               prefix.File(kModule));
}

// The .pc file names its prefix; a tree moved after its installation is
// read with that prefix defined anew.
TEST(Install, MovedTreeIsFoundWithItsPrefixDefined) {
  TempDir top;
  ASSERT_EQ(Install(top.File("before")), "");
  ASSERT_EQ(Shell("mv " + Quote(top.File("before")) + " " + Quote(top.File("after"))).status, 0);
  std::string pcdir = top.File("after/" + std::string(NODUS_INSTALL_LIBDIR) + "/pkgconfig");
  RunResult found = Shell("PKG_CONFIG_PATH=" + Quote(pcdir) +
                          " pkg-config --define-variable=prefix=" + Quote(top.File("after")) +
                          " --variable=module nodus-config");
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(Trimmed(found.out), top.File("after/" + kModule));
  EXPECT_TRUE(FileExists(Trimmed(found.out)));
}

// The README's host snippet, made into a program that takes the module's
// path: it says why when the module is not there, and works when it is.
TEST(ReadmeHostSnippet, ChecksTheLoadAndWorks) {
  std::string readme = ReadFile(kSource + "/README.md");
  std::size_t section = readme.find("## Using it from a host or component");
  std::size_t open = readme.find("```cpp\n", section);
  std::size_t close = readme.find("\n```\n", open);
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::string includes, body;
  std::istringstream lines(readme.substr(open + 7, close + 1 - open - 7));
  for (std::string line; std::getline(lines, line);)
    (line.rfind("#include", 0) == 0 ? includes : body) += line + "\n";
  TempDir work;
  ASSERT_TRUE(WriteFile(work.File("host.cpp"), includes +
                                                   "int main(int argc, char** argv) {\n"
                                                   "const char* modulePath = argc > 1 ? argv[1] : \"libcfgsvr.so\";\n" +
                                                   body + "return 0;\n}\n"));
  RunResult b = Shell(Quote(kCxx) + " -std=c++17 -Wall -Wextra -Werror " + SanitizeFlags() +
                      " -I" + Quote(kSource + "/include") + " " + Quote(work.File("host.cpp")) +
                      " -o " + Quote(work.File("host")) + " -ldl");
  ASSERT_EQ(b.status, 0) << b.out << b.err;

  RunResult missing = Shell("cd " + Quote(work.path()) + " && ./host");
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("cannot load the configuration module: libcfgsvr.so: cannot open "
                             "shared object file"),
            std::string::npos)
      << missing.err;
  // A shared object that is not a configuration module: the C library.
  RunResult notModule = Shell("cd " + Quote(work.path()) +
                              " && ./host \"$(ldd ./host | awk '/libc\\.so/ {print $3}')\"");
  EXPECT_EQ(notModule.status, 1);
  EXPECT_NE(notModule.err.find("is not a configuration service module"), std::string::npos)
      << notModule.out << notModule.err;

  ASSERT_EQ(Shell("mkdir " + Quote(work.File("conf"))).status, 0);
  ASSERT_TRUE(WriteFile(work.File("conf/app.xml"), ReadFile(kSource + "/examples/app.xml")));
  RunResult works = Shell("cd " + Quote(work.path()) + " && ./host " + Quote(NODUS_MODULE_PATH));
  EXPECT_EQ(works.status, 0) << works.err;
  EXPECT_EQ(works.out, "port 5432\n");
  EXPECT_NE(ReadFile(work.File("conf/db.xml")).find("port=\"6432\""), std::string::npos);
}

// The Debian packages of this build, made once for the tests below.
class DebianPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir;
    RunResult pack = Shell(Quote(NODUS_CPACK_COMMAND) + " -G DEB --config " +
                           Quote(kBuild + "/CPackConfig.cmake") + " -B " + Quote(work_->path()));
    packed_ = pack.status == 0 ? "" : pack.out + pack.err;
    arch_ = Trimmed(Shell("dpkg --print-architecture").out);
    multiarch_ = Trimmed(Shell("dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null").out);
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(packed_, "");
    ASSERT_FALSE(multiarch_.empty()) << "dpkg-architecture (dpkg-dev) is needed";
  }
  // cpack names the debug symbol packages .ddeb.
  static std::string Deb(const std::string& package) {
    bool dbgsym = package.size() > 7 && package.compare(package.size() - 7, 7, "-dbgsym") == 0;
    return work_->File(package + "_1.0.0_" + arch_ + (dbgsym ? ".ddeb" : ".deb"));
  }

  static TempDir* work_;
  static std::string packed_, arch_, multiarch_;
};
TempDir* DebianPackages::work_ = nullptr;
std::string DebianPackages::packed_, DebianPackages::arch_, DebianPackages::multiarch_;

// lintian, as the archive would run it: no error and no warning (the one
// override, for the GBK example, is in cmake/debian/). A sanitized build is not one to ship (its
// binaries need the sanitizer libraries), so only a plain build is judged.
TEST_F(DebianPackages, PassLintian) {
  if (!kSanitize.empty()) GTEST_SKIP() << "sanitized builds are not shipped";
  for (const char* package : kPackages) {
    SCOPED_TRACE(package);
    RunResult lint = Shell("lintian --fail-on error,warning " + Quote(Deb(package)));
    EXPECT_EQ(lint.out, "");
    EXPECT_EQ(lint.status, 0) << lint.err << "(./run test installs lintian when it is missing)";
  }
}

// Each package's copyright file is in the machine-readable format and gives
// the licence of LICENSE, Expat (MIT), with its whole text.
TEST_F(DebianPackages, CarryTheExpatLicence) {
  std::string text = ReadFile(kSource + "/LICENSE");
  std::size_t permission = text.find("Permission is hereby granted");
  ASSERT_NE(permission, std::string::npos);
  std::string indented;
  std::istringstream lines(text.substr(permission));
  for (std::string line; std::getline(lines, line);)
    indented += line.empty() ? " .\n" : " " + line + "\n";
  for (const char* package : {"nodus-config", "nodus-config-dev", "nodus-config-tools"}) {
    SCOPED_TRACE(package);
    RunResult copyright = Shell("dpkg-deb --fsys-tarfile " + Quote(Deb(package)) +
                                " | tar -xO ./usr/share/doc/" + package + "/copyright");
    ASSERT_EQ(copyright.status, 0) << copyright.err;
    EXPECT_EQ(
        copyright.out.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u);
    EXPECT_NE(
        copyright.out.find("\nFiles: *\nCopyright: 2027 nodus-config developers\nLicense: Expat\n"),
        std::string::npos);
    EXPECT_NE(copyright.out.find("\nLicense: Expat\n" + indented), std::string::npos)
        << copyright.out;
  }
  RunResult maintainer = Shell("dpkg-deb -f " + Quote(Deb("nodus-config")) + " Maintainer");
  EXPECT_EQ(Trimmed(maintainer.out), "nodus-config developers <nodus-config@example.org>");
}

TEST_F(DebianPackages, HaveTheirPartsAndDependencies) {
  const std::string module = "./usr/lib/" + multiarch_ + "/nodus-config/libcfgsvr.so";
  struct Case {
    const char* package;
    std::vector<std::string> files;
    std::vector<std::string> depends;
  } cases[] = {
      {"nodus-config", {module, "./usr/share/doc/nodus-config/copyright"}, {"libxml2", "libc6"}},
      {"nodus-config-dev",
       {"./usr/include/nodus/cfgsvr.h", "./usr/include/nodus/cfg.hpp",
        "./usr/lib/" + multiarch_ + "/cmake/NodusConfig/NodusConfigConfig.cmake",
        "./usr/lib/" + multiarch_ + "/pkgconfig/nodus-config.pc",
        "./usr/share/doc/nodus-config/index.md", "./usr/share/doc/nodus-config-dev/copyright"},
       {"nodus-config (= 1.0.0)"}},
      {"nodus-config-tools",
       {"./usr/bin/cfgtool", "./usr/share/man/man1/cfgtool.1.gz",
        "./usr/share/doc/nodus-config-tools/changelog.gz"},
       {"nodus-config (= 1.0.0)"}},
      {"nodus-config-dbgsym", {"./usr/share/doc/nodus-config-dbgsym"}, {"nodus-config (= 1.0.0)"}},
      {"nodus-config-tools-dbgsym",
       {"./usr/share/doc/nodus-config-tools-dbgsym"},
       {"nodus-config-tools (= 1.0.0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    RunResult listed = Shell("dpkg-deb -c " + Quote(Deb(c.package)) + " | awk '{print $6}'");
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string& file : c.files) EXPECT_NE(listed.out.find(file + "\n"), std::string::npos) << file;
    RunResult depends = Shell("dpkg-deb -f " + Quote(Deb(c.package)) + " Depends");
    for (const std::string& d : c.depends) EXPECT_NE(depends.out.find(d), std::string::npos) << depends.out;
  }
  // The module and cfgtool are stripped, and the debug information of each
  // is in its -dbgsym package under its build id.
  const std::pair<std::string, std::string> binaries[] = {{"nodus-config", module},
                                                          {"nodus-config-tools", "./usr/bin/cfgtool"}};
  for (const auto& [package, file] : binaries) {
    SCOPED_TRACE(package);
    std::string dir = work_->File(package + ".x");
    RunResult id = Shell("dpkg-deb -x " + Quote(Deb(package)) + " " + Quote(dir) + " && file -b " +
                         Quote(dir + "/" + file) + " && readelf -n " + Quote(dir + "/" + file) +
                         " | sed -n 's/.*Build ID: //p'");
    ASSERT_EQ(id.status, 0) << id.err;
    EXPECT_NE(id.out.find(", stripped\n"), std::string::npos) << id.out;
    std::string buildId = Trimmed(id.out.substr(id.out.rfind('\n', id.out.size() - 2) + 1));
    ASSERT_GT(buildId.size(), 2u) << id.out;
    std::string dbgsym = Deb(package + "-dbgsym");
    EXPECT_EQ(Trimmed(Shell("dpkg-deb -f " + Quote(dbgsym) + " Build-Ids").out), buildId);
    EXPECT_NE(Shell("dpkg-deb -c " + Quote(dbgsym)).out.find("./usr/lib/debug/.build-id/" +
                                                              buildId.substr(0, 2) + "/" +
                                                              buildId.substr(2) + ".debug\n"),
              std::string::npos);
  }
}

// The packages installed with dpkg into a root of their own whose database
// knows only the packages they depend on, copied from this machine's: so dpkg
// checks the dependencies, and the machine is untouched.
TEST_F(DebianPackages, InstallIntoATemporaryRootAndWorkThere) {
  std::string root = work_->File("root");
  std::string admin = root + "/var/lib/dpkg";
  std::string debs;
  for (const char* package : kPackages) debs += " " + Quote(Deb(package));
  // The status stanzas of the packages that Depends name beyond ours (with
  // empty file lists: their files are not in this root).
  std::string setup =
      "set -e; mkdir -p " + Quote(admin) + "/info " + Quote(admin) + "/updates " + Quote(admin) +
      "/triggers; touch " + Quote(admin) + "/available; names=$(for d in" + debs +
      "; do dpkg-deb -f \"$d\" Depends; echo; done | tr ',' '\\n' | sed 's/(.*)//; s/ //g' | "
      "grep -v '^nodus-config' | sort -u); for n in $names; do "
      "dpkg-query --admindir=/var/lib/dpkg -s \"$n\"; echo; touch " +
      Quote(admin) + "/info/$(dpkg-query -W -f '${binary:Package}' \"$n\").list; done > " +
      Quote(admin) + "/status";
  RunResult s = Shell(setup);
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  const std::string dpkg = "dpkg --root=" + Quote(root) + " --admindir=" + Quote(admin) +
                           " --force-not-root --force-script-chrootless ";
  RunResult install = Shell(dpkg + "-i" + debs);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(install.err, "");
  for (const char* package : kPackages) {
    SCOPED_TRACE(package);
    RunResult status = Shell("dpkg-query --admindir=" + Quote(admin) + " -W -f '${Status}' " + package);
    EXPECT_EQ(status.out, "install ok installed") << status.err;
  }
  const std::string module = root + "/usr/lib/" + multiarch_ + "/nodus-config/libcfgsvr.so";
  ASSERT_TRUE(FileExists(module));
  EXPECT_TRUE(FileExists(root + "/usr/lib/debug/.build-id"));
  ExpectInstalledCfgtoolWorks(root + "/usr/bin/cfgtool");
  ExpectCMakeConsumerWorks(root + "/usr", module);
  ExpectPkgConfigConsumerWorks(root + "/usr/lib/" + multiarch_ + "/pkgconfig", module, root);
  ExpectDocLinksResolve(root + "/usr");

  std::string names;
  for (const char* package : kPackages) names += std::string(" ") + package;
  RunResult remove = Shell(dpkg + "-r" + names);
  EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_FALSE(FileExists(module));
  EXPECT_FALSE(FileExists(root + "/usr/bin/cfgtool"));
  EXPECT_FALSE(FileExists(root + "/usr/lib/debug"));
}

}  // namespace
}  // namespace nodus::test
