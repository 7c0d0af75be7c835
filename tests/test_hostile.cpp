// Hostile and broken files, each with the result it must give: null or one
// exact tree, never a crash, never a file or address opened that the
// document names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/cfgobjmaker.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus {
namespace {

using test::Describe;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Fixture(const char* name) {
  return ReadFile(std::string(NODUS_TEST_DATA) + "/hostile/" + name);
}

// The result of loading `bytes` from a file named `name` in `dir` (or from
// a buffer), as Describe() gives it, "null" when there is none. What the
// load prints on stdout is dropped.
std::string Load(CfgObjMaker& maker, const std::string& bytes, const std::string& path,
                 const char* rootPath, bool fromBuffer) {
  test::StdoutCapture quiet;
  RCfgObj* root = nullptr;
  if (fromBuffer) {
    root = maker.LoadFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), rootPath);
  } else {
    EXPECT_TRUE(WriteFile(path, bytes));
    root = maker.LoadFromFile(path.c_str(), rootPath);
  }
  std::string result = root ? Describe(root) : "null";
  if (root) {
    EXPECT_EQ(root->Release(), 0);
  }
  return result;
}

// Watches a directory for any opening of a file in it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ready() const { return fd_ >= 0; }
  // True when nothing was opened since construction.
  bool Untouched() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) < 0;
  }

 private:
  int fd_;
};

// A listening socket on a free local port: any connection to it shows.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool Untouched() const { return accept(fd_, nullptr, nullptr) < 0; }

 private:
  int fd_;
  int port_ = 0;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

struct Case {
  std::string label;
  std::string bytes;
  std::string expected;  // Describe() of the result, or "null"
};

TEST(HostileXml, EachDocumentGivesItsResult) {
  TempDir secrets;
  ASSERT_TRUE(WriteFile(secrets.File("secret.txt"), "TOP-SECRET"));
  ASSERT_TRUE(WriteFile(secrets.File("secret.dtd"), "<!ENTITY leak \"TOP-SECRET\">"));
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  std::string port = std::to_string(listener.port());

  std::string quadratic =
      "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY a \"" + std::string(100000, 'a') + "\">]><q>";
  for (int i = 0; i < 20000; ++i) quadratic += "&a;";
  quadratic += "</q>";
  constexpr int kLevels = 1000000;
  std::string deep;
  deep.reserve(7 * kLevels);
  for (int i = 0; i < kLevels; ++i) deep += "<n>";
  for (int i = 0; i < kLevels; ++i) deep += "</n>";
  std::string hugeValue = "<a v=\"" + std::string(100u << 20, 'v') + "\"/>";
  constexpr int kAttributes = 100000;
  std::string manyAttributes = "<a";
  std::string manyDescribed = "a[";
  for (int i = 0; i < kAttributes; ++i) {
    std::string name = "a" + std::to_string(i);
    manyAttributes += " " + name + "=\"" + std::to_string(i % 7) + "\"";
    manyDescribed += (i ? " " : "") + name + "=\"" + std::to_string(i % 7) + "\"";
  }
  manyAttributes += "/>";
  manyDescribed += "]";

  const std::vector<Case> cases = {
      {"billion laughs", Fixture("billion-laughs.xml"), "null"},
      {"quadratic blow-up", quadratic, "null"},
      {"SYSTEM entity naming a local file", Fixture("external-system-entity.xml"), "a[]{\"[]\"}"},
      {"SYSTEM entity naming a file URL", Fixture("external-file-url-entity.xml"), "a[]{\"[]\"}"},
      {"SYSTEM entity naming an http URL",
       Replace(Fixture("external-http-entity.xml"), "@PORT@", port), "a[]{\"[]\"}"},
      {"PUBLIC entity", Fixture("external-public-entity.xml"), "a[]{\"[]\"}"},
      {"external parameter entity", Fixture("external-parameter-entity.xml"), "a[]{\"[]\"}"},
      {"SYSTEM DTD", Fixture("external-system-dtd.xml"), "a[]{\"[]\"}"},
      {"PUBLIC DTD at an http URL", Replace(Fixture("external-public-dtd.xml"), "@PORT@", port),
       "a[]{\"[]\"}"},
      {"XInclude is only an element", Fixture("xinclude.xml"),
       "a[]{\"[]\" include[href=\"secret.txt\" parse=\"text\"]}"},
      {"1,000,000 levels", deep, "null"},
      {"100 MB attribute value", hugeValue, "null"},
      {"100,000 attributes", manyAttributes, manyDescribed},
      {"duplicate attributes", Fixture("duplicate-attributes.xml"), "null"},
      // Names are local names: the later value replaces the earlier in place.
      {"attributes with one local name", Fixture("duplicate-local-names.xml"),
       "a[x=\"3\" y=\"2\"]"},
      {"invalid UTF-8", Fixture("invalid-utf8.xml"), "null"},
      {"overlong UTF-8", Fixture("overlong-utf8.xml"), "null"},
      {"invalid GBK", Fixture("invalid-gbk.xml"), "null"},
      {"GBK cut inside a character", Fixture("truncated-gbk.xml"), "null"},
      {"encoding that does not exist", Fixture("unknown-encoding.xml"), "null"},
      {"NUL byte in text", Fixture("nul-byte.xml"), "null"},
      {"NUL byte in a name", Fixture("nul-in-name.xml"), "null"},
  };
  CfgObjMaker maker;
  int loads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool fromBuffer : {false, true}) {
      SCOPED_TRACE(fromBuffer ? "buffer" : "file");
      // Relative names in the document resolve to the directory of secrets.
      OpenWatch watch(secrets.path());
      ASSERT_TRUE(watch.Ready());
      std::string result = Load(maker, c.bytes, secrets.File("doc.xml"), "", fromBuffer);
      EXPECT_EQ(result.find("TOP-SECRET"), std::string::npos);
      EXPECT_TRUE(result == c.expected) << result.substr(0, 200);
      // The file load opened its own document, and only that.
      if (fromBuffer) {
        EXPECT_TRUE(watch.Untouched());
      }
      EXPECT_TRUE(listener.Untouched());
      ++loads;
    }
  }
  std::printf("%d hostile XML loads\n", loads);
}

// Files that only the load of their own name may open: the documents that
// name a secret beside them are loaded from a directory with nothing else.
TEST(HostileXml, FileLoadsOpenOnlyTheDocument) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("secret.txt"), "TOP-SECRET"));
  ASSERT_TRUE(WriteFile(dir.File("secret.dtd"), "<!ENTITY leak \"TOP-SECRET\">"));
  CfgObjMaker maker;
  for (const char* name :
       {"external-system-entity.xml", "external-file-url-entity.xml", "external-public-entity.xml",
        "external-parameter-entity.xml", "external-system-dtd.xml", "xinclude.xml"}) {
    SCOPED_TRACE(name);
    std::string doc = dir.File("doc.xml");
    ASSERT_TRUE(WriteFile(doc, Fixture(name)));
    // Watching the secrets themselves: the document's own opening is not
    // an event of theirs.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.File("secret.txt").c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(fd, dir.File("secret.dtd").c_str(), IN_OPEN | IN_ACCESS), 0);
    test::StdoutCapture quiet;
    RCfgObj* root = maker.LoadFromFile(doc.c_str(), "");
    quiet.Take();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Describe(root).find("TOP-SECRET"), std::string::npos);
    root->Release();
    alignas(inotify_event) char events[4096];
    EXPECT_LT(read(fd, events, sizeof events), 0);
    close(fd);
  }
}

const char kSmallXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<cfg a=\"1\">\n"
    "  <db name=\"main\">\xE4\xB8\xAD<host>srv1</host></db>\n"
    "  <![CDATA[x]]><!-- c --><?pi d?>\n"
    "</cfg>\n";

// Every prefix of a small document: null until the end tag of the document
// element is complete, then the whole tree.
TEST(HostileXml, TruncatedAtEveryOffset) {
  TempDir dir;
  CfgObjMaker maker;
  std::string whole = kSmallXml;
  std::size_t complete = whole.rfind('>') + 1;
  std::string expected = Load(maker, whole, dir.File("doc.xml"), "", true);
  ASSERT_NE(expected, "null");
  int loads = 0;
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    for (bool fromBuffer : {false, true}) {
      std::string result = Load(maker, whole.substr(0, n), dir.File("doc.xml"), "", fromBuffer);
      EXPECT_EQ(result, n >= complete ? expected : "null");
      ++loads;
    }
  }
  std::printf("%d truncated XML loads\n", loads);
}

// Bytes that look like nothing in particular, the same on every run.
std::string Garbage(std::size_t n) {
  std::string bytes(n, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(HostileIni, EachFileGivesItsResult) {
  TempDir dir;
  std::string path = dir.File("cfg.ini");
  std::string longLine = "[s]\nk=" + std::string(10u << 20, 'v') + "\nj=w\n";
  struct IniCase {
    const char* label;
    std::string bytes;
    const char* rootPath;
    std::string expected;  // "PATH" stands for the file's path
  };
  const std::vector<IniCase> cases = {
      // Text after a NUL byte is not part of its line: "[t" NUL "u]" is no
      // header, so "m=n" stays in section s.
      {"NUL bytes, whole", Fixture("ini-nul-bytes.ini"), "", "PATH[]{ s[k=\"v\" j=\"w\" m=\"n\"]}"},
      {"NUL bytes, one section", Fixture("ini-nul-bytes.ini"), "/s", "s[k=\"v\" j=\"w\" m=\"n\"]"},
      {"10 MB line, whole", longLine, "",
       "PATH[]{ s[k=\"" + std::string(10u << 20, 'v') + "\" j=\"w\"]}"},
      {"10 MB line, one section", longLine, "/s",
       "s[k=\"" + std::string(10u << 20, 'v') + "\" j=\"w\"]"},
  };
  CfgObjMaker maker;
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string result = Load(maker, c.bytes, path, c.rootPath, false);
    EXPECT_TRUE(result == Replace(c.expected, "PATH", path)) << result.substr(0, 200);
  }
  // Binary garbage: whatever it holds, a whole load gives a tree, and a
  // section that a header of it names loads too.
  std::string garbage = Garbage(1u << 20);
  ASSERT_TRUE(WriteFile(path, garbage));
  RCfgObj* root = maker.LoadFromFile(path.c_str(), "");
  ASSERT_NE(root, nullptr);
  root->Release();
  EXPECT_EQ(Load(maker, garbage, path, "/no such section", false), "null");
}

TEST(HostileIni, TruncatedAtEveryOffset) {
  TempDir dir;
  std::string path = dir.File("cfg.ini");
  const std::string whole = "top=1\r\n[db]\r\nhost = srv1\r\n; c\r\n[ui]\r\nwelcome=hi=there\r\n";
  CfgObjMaker maker;
  int loads = 0;
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    std::string prefix = whole.substr(0, n);
    // Every prefix is an INI file: a whole load always gives a tree, and
    // the "db" section loads once its header line is complete.
    EXPECT_NE(Load(maker, prefix, path, "", false), "null");
    bool hasDb = prefix.find("[db]") != std::string::npos;
    EXPECT_EQ(Load(maker, prefix, path, "/db", false) != "null", hasDb);
    loads += 2;
  }
  std::printf("%d truncated INI loads\n", loads);
}

}  // namespace
}  // namespace nodus
