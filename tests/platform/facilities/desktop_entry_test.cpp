/*
 * Checks the desktop entry text that declares the program as handler of the kelvarapos URL scheme,
 * with %u passing the link to it. It also checks exec_argument, which turns a program path into an
 * Exec argument. Plain paths stay as they are and a percent sign is doubled. Paths with a blank or
 * a shell-special character are double-quoted, with each backslash escape written twice: once for
 * the Exec quoting and once for the file's own string escaping.
 */
#include "platform/facilities/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace kelvara::platform {
namespace {

TEST(DesktopEntry, DeclaresTheSchemeAndPassesTheUrl) {
  auto text = desktop_entry_text("/opt/kelvara/bin/kelvara-pos");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text->find("\nExec=/opt/kelvara/bin/kelvara-pos %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/kelvarapos;\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(desktop_file_id(), "com.kelvarahouse.pos.desktop.desktop");
  EXPECT_EQ(scheme_mime_type(), "x-scheme-handler/kelvarapos");
}

TEST(DesktopEntry, QuotesAndEscapesExecArguments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/kelvara-pos", "/usr/bin/kelvara-pos"},
      {"/home/kasir/Kelvara POS/kelvara-pos", "\"/home/kasir/Kelvara POS/kelvara-pos\""},
      {"/tmp/100%/k", "/tmp/100%%/k"},
      {"/tmp/a$b", "\"/tmp/a\\\\$b\""},     // \$ in the Exec value, \\$ in the file
      {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},
      {"/tmp/a\\b", "\"/tmp/a\\\\\\\\b\""},  // \\ in the Exec value, \\\\ in the file
  };
  for (const auto& c : cases) {
    auto got = exec_argument(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // A newline would end the key's line in the file and an empty path names no program, so both
  // give an error instead of a value.
  EXPECT_FALSE(exec_argument("/tmp/a\nb"));
  EXPECT_FALSE(exec_argument(""));
}

}  // namespace
}  // namespace kelvara::platform
