/*
 * Checks how the interface language is chosen, how texts are looked up and filled in, and whether
 * the embedded translation table is well formed. The Russian text is itself the lookup key, so a
 * text without a row is shown as written. set_language changes state shared by the whole process,
 * which later tr and trf calls read; tests that depend on a language therefore set it first. The
 * one exception needs that no choice has been made yet.
 */
#include "config/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using config::i18n::tr;
using config::i18n::trf;

// Must run before a test that selects English, since that choice outlasts its test and would turn
// this text into "Diagnostics". Keep it first in its suite.
TEST(Tr, BeforeAnyChoiceShowsTheTextAsWritten) {
  EXPECT_EQ(tr("Диагностика"), "Диагностика");
}

struct ChoiceCase {
  const char* name;
  const char* setting;
  std::optional<std::string> locale;
  bool english;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class LanguageChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LanguageChoice, PicksTheLanguage) {
  config::i18n::set_language(GetParam().setting, GetParam().locale);
  EXPECT_EQ(tr("Диагностика"), GetParam().english ? "Diagnostics" : "Диагностика");
}

// Only the exact settings "en" and "ru" override the locale here. "auto", the empty setting and
// the capitals "EN" and "RU" follow it, so "RU" under fr_FR gives English. With "auto" and no
// locale at all the texts stay Russian.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageChoice,
    ::testing::Values(ChoiceCase{"EnOverRussianLocale", "en", "ru_RU.UTF-8", true},
                      ChoiceCase{"RuOverEnglishLocale", "ru", "en_US.UTF-8", false},
                      ChoiceCase{"AutoEnglishLocale", "auto", "en_GB.UTF-8", true},
                      ChoiceCase{"AutoRussianLocale", "auto", "ru_UA", false},
                      ChoiceCase{"AutoNoLocale", "auto", std::nullopt, false},
                      ChoiceCase{"EmptyFollowsLocale", "", "de_DE", true},
                      ChoiceCase{"CapitalsFollowLocale", "EN", "ru_RU", false},
                      ChoiceCase{"CapitalRuFollowsLocale", "RU", "fr_FR", true}),
    [](const auto& info) { return info.param.name; });

struct LocaleCase {
  const char* locale;
  bool english;
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << '"' << c.locale << '"'; }

class PrefersEnglish : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(PrefersEnglish, Cases) { EXPECT_EQ(config::i18n::locale_prefers_english(GetParam().locale), GetParam().english); }

// Only a locale that begins with "ru", in either case, asks for Russian. A lone "r" is too short
// to match, and an empty locale prefers English, unlike a missing one in the choice above.
INSTANTIATE_TEST_SUITE_P(Cases, PrefersEnglish,
                         ::testing::Values(LocaleCase{"ru_RU.UTF-8", false}, LocaleCase{"RU", false},
                                           LocaleCase{"rU_by", false}, LocaleCase{"r", true}, LocaleCase{"", true},
                                           LocaleCase{"C.UTF-8", true}, LocaleCase{"en_US", true},
                                           LocaleCase{"uk_UA", true}));

// For the three variables nullptr means unset, while "" means set but empty.
struct EnvCase {
  const char* name;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  std::optional<std::string> expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class SystemLocale : public ::testing::TestWithParam<EnvCase> {};

// Each case sets or unsets all three variables, because the environment belongs to the process and
// would otherwise carry values over from the case before.
TEST_P(SystemLocale, FirstUsableVariable) {
  const auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  set("LC_ALL", GetParam().lc_all);
  set("LC_MESSAGES", GetParam().lc_messages);
  set("LANG", GetParam().lang);
  EXPECT_EQ(config::i18n::system_locale(), GetParam().expected);
}

// The search goes LC_ALL, LC_MESSAGES, LANG. An unusable value (C, POSIX, empty or not UTF-8) does
// not end it: with LC_ALL "C" and LC_MESSAGES unset, LANG still decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemLocale,
    ::testing::Values(EnvCase{"None", nullptr, nullptr, nullptr, std::nullopt},
                      EnvCase{"LcAllFirst", "en_US", "ru_RU", "ru_RU", "en_US"},
                      EnvCase{"CIsSkipped", "C", nullptr, "ru_RU.UTF-8", "ru_RU.UTF-8"},
                      EnvCase{"PosixAndEmptySkipped", "POSIX", "", "de_DE", "de_DE"},
                      EnvCase{"NotUtf8Skipped", "\xff", "fr_FR", nullptr, "fr_FR"},
                      EnvCase{"NothingUsable", "C", "POSIX", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The second text differs from a known key only by a trailing space: lookup does not trim.
TEST(Tr, TextsMissingFromTheTableStayRussianInEnglish) {
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(tr("Такого текста нет"), "Такого текста нет");
  EXPECT_EQ(tr("Диагностика "), "Диагностика ");
}

// The forms with four spaces and with none are both found, but the one with two is not and comes
// back in Russian.
TEST(Tr, LeadingSpacesArePartOfTheKey) {
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(tr("    Веб-камера"), "    Webcam");
  EXPECT_EQ(tr("Веб-камера"), "Webcam");
  EXPECT_EQ(tr("  Веб-камера"), "  Веб-камера");
}

TEST(Tr, SwitchingAtRunTimeAffectsLaterLookups) {
  config::i18n::set_language("en", std::nullopt);
  // Kept as a string of its own, so that the later comparison sees the text from before the
  // switch.
  const std::string before(tr("Выход"));
  config::i18n::set_language("ru", std::nullopt);
  EXPECT_EQ(before, "Quit");
  EXPECT_EQ(tr("Выход"), "Выход");
}

// The key holds a real line feed, whereas a table row, being one line, has to spell it as a
// backslash and n. trf looks the text up with its {} still in place.
TEST(Tr, LineBreaksInTheTable) {
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(trf("{}.\nИсправить: открыть TarnQuill на телефоне — у каждого пункта есть кнопка.", "x"),
            "x.\nFix: open TarnQuill on the phone — each item has a button.");
}

struct FillCase {
  const char* name;
  std::string text;
  std::vector<std::string> args;
  std::string expected;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, Cases) { EXPECT_EQ(config::i18n::fill(GetParam().text, GetParam().args), GetParam().expected); }

// Placeholders are filled from left to right in one pass. For "{}{}" with "{}" and "x", the
// inserted "{}" is skipped over and the second placeholder takes "x", giving "{}x". Placeholders
// without an argument stay visible. Doubled braces are no escape: "{{}}" becomes "{a}".
INSTANTIATE_TEST_SUITE_P(
    Cases, Fill,
    ::testing::Values(FillCase{"FewerArguments", "Bluetooth: не удалось включить {}: {}", {"a"},
                               "Bluetooth: не удалось включить a: {}"},
                      FillCase{"ExtraArgumentsIgnored", "{} и {}", {"a", "b", "c"}, "a и b"},
                      FillCase{"InsertedTextNotScanned", "{}{}", {"{}", "x"}, "{}x"},
                      FillCase{"NoPlaceholders", "текст", {"a"}, "текст"},
                      FillCase{"BracesApart", "{ } {{}}", {"a"}, "{ } {a}"}),
    [](const auto& info) { return info.param.name; });

// The number 27190 is passed as an integer and shown as text. In Russian the placeholders are
// filled just the same.
TEST(Trf, TranslatesThenFillsWithDisplayTexts) {
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(trf("{} не пропускает порт {} — телефоны не подключатся без ADB. Откройте его в «Диагностика».", "ufw",
                27190),
            "ufw blocks port 27190 — phones can't connect without ADB. Open it in «Diagnostics».");
  config::i18n::set_language("ru", std::nullopt);
  EXPECT_EQ(trf("Подключено: {}", "Pixel"), "Подключено: Pixel");
}

// Comments, blank lines and lines without a tab are dropped, even if a comment or blank line
// contains one. The first tab splits a row, so later tabs belong to the translation, and spaces on
// both sides are kept. A repeated key takes its last value: "a" ends as "second". The last line
// needs no line feed.
TEST(ParseTable, Rules) {
  const auto t = config::i18n::parse_table(
      "# comment\tnot a row\n"
      "\n"
      "   \t \n"
      "no tab here\n"
      "a\tA\r\n"
      "  b\t B \n"
      "line\\nbreak\tLine\\nBreak\n"
      "a\tsecond\n"
      "two\ttabs\there\n"
      "last\tLast");
  EXPECT_EQ(t, (config::i18n::Table{{"a", "second"},
                            {"  b", " B "},
                            {"line\nbreak", "Line\nBreak"},
                            {"two", "tabs\there"},
                            {"last", "Last"}}));
}

std::size_t placeholders(std::string_view s) {
  std::size_t n = 0;
  for (auto at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2)) ++n;
  return n;
}

// Gives npos when there is nothing but spaces, and for an empty text too.
std::size_t leading_spaces(std::string_view s) { return s.find_first_not_of(' '); }

// A row whose English lost a placeholder or its indent would show wrong text.
TEST(EmbeddedTable, RowsKeepPlaceholdersAndIndent) {
  const auto& table = config::i18n::load_table();
  // Stops here on an empty or badly shortened table, over which the loop would pass without
  // checking much.
  ASSERT_GE(table.size(), 210u);
  for (const auto& [ru, en] : table) {
    EXPECT_EQ(placeholders(ru), placeholders(en)) << ru;
    EXPECT_EQ(leading_spaces(ru), leading_spaces(en)) << ru;
    EXPECT_FALSE(en.empty()) << ru;
  }
}

// The parser lets a later row replace an earlier one silently, so duplicates can't be seen in the
// loaded table. Counting the rows in the raw text and comparing with the table size reveals them.
TEST(EmbeddedTable, EveryRowIsOneUniquePair) {
  std::size_t rows = 0;
  std::string_view text = config::i18n::TRANSLATIONS;
  ASSERT_TRUE(text.starts_with("# Russian\t"));
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Has to be an ASSERT: with npos, end + 1 wraps to 0, nothing is removed from text and the
    // loop never ends.
    ASSERT_NE(end, std::string_view::npos) << "every line ends with a line feed";
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with('#')) continue;
    ++rows;
    // Without a tab the parser would drop the row; a second tab would end up inside the English
    // text.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
  }
  EXPECT_EQ(config::i18n::load_table().size(), rows) << "a Russian text occurs twice";
}

// The calls page tells in its last sentence what the user can do, as a plain instruction.
TEST(EmbeddedTable, CallsPageEndsWithTheInstruction) {
  const auto& table = config::i18n::load_table();
  // Found by its opening words, so the middle of the text can change without touching this test.
  const auto row = std::find_if(table.begin(), table.end(),
                                [](const auto& pair) { return pair.first.starts_with("Звонок с телефона — "); });
  // Ends the test when no row matches, because row is dereferenced next.
  ASSERT_NE(row, table.end());
  EXPECT_TRUE(row->second.ends_with(". Answer or decline a call right in the notification on the computer.")) << row->second;
}

}  // namespace
