// Company-name matching: cleaning, significant words, query variants and the match of a search
// hit's name, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/instruments/instruments.hpp"

namespace {

using namespace app::instruments;
using Words = std::vector<std::string>;

TEST(NameMatching, CleanWordsAndVariants) {
  struct Case {
    std::string name, clean;
    Words words, variants;
  };
  const std::vector<Case> cases = {
      {"Acme Widgets Inc Class A", "Acme Widgets Inc", {"ACME", "WIDGETS"}, {"Acme Widgets Inc", "Acme Widgets"}},
      {"Acme Holdings Group Ltd.", "Acme Holdings Group Ltd.", {"ACME"}, {"Acme Holdings Group Ltd.", "Acme"}},
      {"ACME PLC ORD SHS", "ACME PLC", {"ACME"}, {"ACME PLC", "ACME"}},
      {"Acme - Non Tradeable", "Acme", {"ACME"}, {"Acme"}},
      {"Acme-Non Tradeable", "Acme", {"ACME"}, {"Acme"}},
      {"ALPHA INC-CL A", "ALPHA INC-CL A", {"ALPHA", "INC", "CL"}, {"ALPHA INC-CL A"}},
      {"Acme Class AB", "Acme Class AB", {"ACME", "CLASS", "AB"}, {"Acme Class AB"}},
      {"Acme class b shares", "Acme shares", {"ACME", "SHARES"}, {"Acme shares"}},
      {"Nordwind A/S", "Nordwind A/S", {"NORDWIND"}, {"Nordwind A/S"}},
      {"7X Co", "7X Co", {"7X"}, {"7X Co"}},
      {"Acme Corp., Group", "Acme Corp., Group", {"ACME", "CORP"}, {"Acme Corp., Group", "Acme Corp."}},
      {"Commonfield Energy Plc", "", {}, {}},
      {"Uncommon Goods Inc", "Uncommon Goods Inc", {"UNCOMMON", "GOODS"}, {"Uncommon Goods Inc", "Uncommon Goods"}},
      {"Acme Inc Common Stock.", "Acme Inc .", {"ACME", "INC"}, {"Acme Inc ."}},
      {"Acme Common Stock\nNext line", "Acme Next line", {"ACME", "NEXT", "LINE"}, {"Acme Next line"}},
      {"B\u00e9lair Foods SA", "B\u00e9lair Foods SA", {"LAIR", "FOODS"}, {"B\u00e9lair Foods SA", "B\u00e9lair Foods"}},
      {"Inc", "Inc", {"INC"}, {"Inc"}},
      {"Acme ADR ON", "Acme", {"ACME"}, {"Acme"}},
      {"Acme ADR ONE", "Acme ADR ONE", {"ACME", "ADR", "ONE"}, {"Acme ADR ONE"}},
      {"  Acme\t\tS.A.  ", "Acme S.A.", {"ACME"}, {"Acme S.A.", "Acme"}},
      {"Acme N.V, Co", "Acme N.V, Co", {"ACME"}, {"Acme N.V, Co", "Acme N.V"}},
      {"acme corporation", "acme corporation", {"ACME"}, {"acme corporation", "acme"}},
      {"Stra\u00dfe AG", "Stra\u00dfe AG", {"STRASSE"}, {"Stra\u00dfe AG", "Stra\u00dfe"}},
      {"", "", {}, {}},
      {"- , -", "", {}, {}},
      {"AB", "AB", {"AB"}, {}},
      {"Acme Inc ", "Acme Inc", {"ACME"}, {"Acme Inc", "Acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_clean_name(c.name), c.clean);
    EXPECT_EQ(_name_words(c.name), c.words);
    EXPECT_EQ(_name_variants(c.name), c.variants);
  }
}

TEST(NameMatching, HitNames) {
  struct Case {
    Words words;
    std::string hit;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"ACME", "WIDGETS"}, "Acme Widget Corporation", true},
      {{"ACME", "WIDGETS"}, "ACME WIDG", true},
      {{"ACME", "WIDGETS"}, "ACME WID", false},
      {{"ACME", "WIDGETS"}, "Widgets of Acme, the", true},
      {{"ACME", "WIDGETS"}, "Acme", false},
      {{"INTL"}, "International Business", false},
      {{"TECH"}, "Acme Technologies", true},
      {{"TECHNOLOGIES"}, "Acme Tech", true},
      {{"TECHNOLOGIES"}, "Acme Tec", false},
      {{"ACME", "ACME"}, "ACME", true},
      {{"ACME", "ACMEX"}, "ACME", true},
      {{}, "", true},
      {{}, "anything", true},
      {{"ACME"}, "", false},
      {{"ACME"}, "\u00c9\u00c9 --", false},
      {{"STRASSE"}, "stra\u00dfe", true},
      {{"7X"}, "7x Co", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hit);
    EXPECT_EQ(_names_match(c.words, c.hit), c.match);
  }
}

TEST(NameMatching, LongHostileNamesStayCheap) {
  // A long run of legal-form words before a word that ends the run, and many words to match:
  // both are walked once, so this finishes at once even under the sanitizers.
  std::string name = "Acme";
  for (int i = 0; i < 20000; ++i) name += " Inc";
  name += " x";
  EXPECT_EQ(_name_words(name).size(), 20001u);
  std::string tail = "Acme";
  for (int i = 0; i < 20000; ++i) tail += " Inc";
  EXPECT_EQ(_name_words(tail), Words{"ACME"});
  Words words(20000, "WIDGETS");
  std::string hit;
  for (int i = 0; i < 20000; ++i) hit += "WIDG" + std::to_string(i) + " ";
  EXPECT_FALSE(_names_match(words, hit));
  hit += "WIDGETSX";
  EXPECT_TRUE(_names_match(words, hit));
}

}  // namespace
