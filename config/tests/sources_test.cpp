// Every text passed to tr or trf as a literal anywhere in the program must be in the table,
// or the English interface would show it in Russian.
#include "config/i18n.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;

// Looks at the last part of the path alone. The scan asks this about entries below the root and
// not about the root itself, so a checkout in a directory called build is still read.
bool skipped_dir(const fs::path& p) {
  const auto name = p.filename().string();
  return name == "build" || name.starts_with("build-") || name.starts_with(".") || name == "tests" ||
         name == "testing" || name == "bench";
}

bool source_file(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc";
}

// The C++ escapes a literal may hold, back to the text.
std::string unescape_literal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept, which also stops the read of
    // s[++i] from running past the text.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      // Covers the escaped quote and backslash, which stand for themselves.
      default: out += c;
    }
  }
  return out;
}

struct Use {
  fs::path file;
  std::string text;
};

std::vector<Use> literal_uses(const fs::path& root) {
  // The word boundary keeps str("x") out, and the white space may include line breaks, so a call
  // split over lines is found. The group runs to the first quote without a backslash before it.
  static const std::regex call(R"re(\btrf?\s*\(\s*"((?:[^"\\]|\\.)*)")re");
  std::vector<Use> uses;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_dir(it->path())) {
      // Without this the next increment would still descend into the directory; continue alone
      // skips just its entry.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !source_file(it->path())) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Has to outlive the loop below, since the matches point into it.
    const std::string code{std::istreambuf_iterator<char>(in), {}};
    for (auto m = std::sregex_iterator(code.begin(), code.end(), call); m != std::sregex_iterator(); ++m) {
      uses.push_back({it->path(), unescape_literal((*m)[1].str())});
    }
  }
  return uses;
}

TEST(Sources, EveryLookedUpTextIsInTheTable) {
  const char* root = std::getenv("TQ_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TQ_SOURCE_DIR is not set";
  const auto& table = config::i18n::load_table();
  for (const auto& use : literal_uses(root)) {
    EXPECT_TRUE(table.contains(use.text)) << use.file << ": \"" << use.text << "\" is missing from translations.tsv";
  }
}

TEST(Sources, TheScanFindsLiteralCalls) {
  const test_support::TempDir tmp("tq-i18n");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "lib" / "src");
  fs::create_directories(dir / "lib" / "tests");
  std::ofstream(dir / "lib" / "src" / "a.cpp")
      << "auto a = config::i18n::tr(\"Выход\");\nauto b = trf (\n  \"Подключено: {}\", n);\nauto c = str(\"x\");\n"
         "auto d = tr(\"с \\\"кавычками\\\"\");\n";
  std::ofstream(dir / "lib" / "tests" / "t.cpp") << "tr(\"not scanned\");\n";
  std::vector<std::string> texts;
  for (const auto& use : literal_uses(dir)) texts.push_back(use.text);
  // Comparing the whole list also proves that str("x") and the file under tests were passed over.
  EXPECT_EQ(texts, (std::vector<std::string>{"Выход", "Подключено: {}", "с \"кавычками\""}));
}

}  // namespace
