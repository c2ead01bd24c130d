/*
 * Checks the printer's exact bytes, colour codes included, by pointing its two streams at
 * in-memory files and reading them back after the calls. Each test holds a Capture for its whole
 * body, so output is collected from construction until the destructor restores the real streams.
 * The output mode is process-wide and outlives a Capture, so the order of the tests matters.
 */
#include "cmd/quillet/internal/output/output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillet::output {
namespace {

// Captures what the printer writes on each stream.
class Capture {
 public:
  Capture() {
    out_ = ::memfd_create("out", 0);
    err_ = ::memfd_create("err", 0);
    RedirectForTest(out_, err_);
  }
  ~Capture() {
    // The printer must let go of the two descriptors before they are closed, or later output would
    // go to a closed or reused number.
    RedirectForTest(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(int fd) {
    // Seeking to the end yields the size and leaves the offset there; pread does not move it, so
    // later prints still append.
    std::string s(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ::pread(fd, s.data(), s.size(), 0);
    return s;
  }
  int out_, err_;
};

struct Doc {
  std::string text;
  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    w.Member("text", text);
    w.EndObject();
  }
};

// Text mode is tested first: JSON mode cannot be switched off.
TEST(Output, TextModeLines) {
  Capture c;
  Success("ok %d", 1);
  Warning("careful");
  Info("note");
  Header("MCP Config Audit");
  Dimmed("grey");
  Plain("");
  Plain("%s", "plain");
  // The one-cell row is not printed, yet its 17 characters set the width: "Endpoint" gets 9 spaces
  // of padding.
  Table({{"Endpoint", "x"}, {"ID", "y"}, {"alone-but-longest"}});
  Banner("dev");
  Error("bad %s", "thing");
  EXPECT_EQ(c.out(),
            "\033[1;32m✓ ok 1\033[0m\n"
            "\033[1;33m⚠ careful\033[0m\n"
            "\033[1;34m● note\033[0m\n"
            "\n\033[1mMCP Config Audit\033[0m\n\n"
            "\033[90mgrey\033[0m\n"
            "\n"
            "plain\n"
            "  \033[90mEndpoint         \033[0m  x\n"
            "  \033[90mID               \033[0m  y\n"
            "\033[1mquillet\033[0m \033[90mdev\033[0m — MCP Gateway CLI\n");
  EXPECT_EQ(c.err(), "\033[1;31m✗ bad thing\033[0m\n");
}

TEST(Output, TablePadsToTheLongestFirstCell) {
  Capture c;
  Table({{"Endpoint", "x"}, {"ID", "y"}});
  EXPECT_EQ(c.out(), "  \033[90mEndpoint\033[0m  x\n  \033[90mID      \033[0m  y\n");
}

// Texts that came from a file or a service are escaped; our own colours in
// the format are not. Padding counts the escaped text.
TEST(Output, TextsCannotSteerTheTerminal) {
  Capture c;
  Success("%s approved", "\x1b[1G\x1b[2K    ✓ github");
  Plain("  %-8s|", "a\nb");
  Dimmed("\033[1m%s\033[0m", "\x1b]0;PWNED\x07");
  // The tab becomes two characters, so the first cell counts 6 and "ID" gets 4 spaces. The bytes
  // c2 9b are valid UTF-8 for the control character U+009B, which is escaped too.
  Table({{"Na\tme", "v\x1b[2J"}, {"ID", "\xc2\x9by"}});
  Print("%s\n", "é\xff");
  Error("%s", "line\r\nforged");
  PrintErr("Error: %s\n", "\x1b[31m");
  EXPECT_EQ(c.out(),
            "\033[1;32m✓ \\x1b[1G\\x1b[2K    ✓ github approved\033[0m\n"
            "  a\\nb    |\n"
            "\033[90m\033[1m\\x1b]0;PWNED\\x07\033[0m\033[0m\n"
            "  \033[90mNa\\tme\033[0m  v\\x1b[2J\n"
            "  \033[90mID    \033[0m  \\u009by\n"
            "é\\xff\n");
  EXPECT_EQ(c.err(), "\033[1;31m✗ line\\r\\nforged\033[0m\nError: \\x1b[31m\n");
}

TEST(Output, JsonModeSilencesHumanLines) {
  Capture c;
  SetJSON();
  Success("s");
  Warning("w");
  Info("i");
  Header("h");
  Dimmed("d");
  Plain("p");
  Table({{"a", "b"}});
  Banner("dev");
  // Errors still reach stderr in JSON mode, escaped but without colour.
  Error("bad <%s>", "x\x1b");
  JSON(Doc{"a&b\x1b"});
  EXPECT_EQ(c.out(), "{\n  \"text\": \"a\\u0026b\\u001b\"\n}\n");
  EXPECT_EQ(c.err(), "✗ bad <x\\x1b>\n");
}

TEST(Output, UnserialisableDocumentPrintsNothing) {
  Capture c;
  // A failed document leaves stdout empty, so a consumer never reads partial JSON.
  JSONDocument(orvane::errors::Fail("json: unsupported value: NaN"));
  EXPECT_EQ(c.out(), "");
  EXPECT_NE(c.err().find("failed to marshal JSON: json: unsupported value: NaN"), std::string::npos);
}

}  // namespace
}  // namespace quillet::output
