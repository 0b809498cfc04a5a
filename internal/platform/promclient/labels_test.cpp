/*
 * Tests LabelSet. The first test feeds from() small and large label lists and checks that they
 * come out sorted by name, with each repeated name keeping its last value. The second checks that
 * a set holds its own copies of its texts, that copying and moving keep them, and how find() and
 * equality behave.
 */
#include "internal/platform/promclient/labels.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tapwire::promclient {
namespace {

// Writes each label as "name=value;", so an empty set gives "", which the first test also uses to
// check empty().
std::string show(const LabelSet& labels) {
  std::string out;
  for (const auto& [name, value] : labels)
    out += std::string(name) + "=" + std::string(value) + ";";
  return out;
}

TEST(LabelSetTest, FromSortsAndKeepsTheLastOfEqualNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a", "1"}}, "a=1;"},
      {{{"__name__", "up"}, {"job", "sip"}}, "__name__=up;job=sip;"},
      {{{"job", "sip"}, {"__name__", "up"}, {"a", ""}}, "__name__=up;a=;job=sip;"},
      {{{"b", "1"}, {"a", "2"}, {"b", "3"}}, "a=2;b=3;"},
      {{{"a", "1"}, {"a", "2"}, {"a", "3"}}, "a=3;"},
      // Equal names in the store's order are still one label.
      {{{"a", "1"}, {"b", "2"}, {"b", "4"}}, "a=1;b=4;"},
      {{{"", "x"}, {"z", "\xe2\x82\xac"}}, "=x;z=\xe2\x82\xac;"},
  };
  // A large set in reverse order, with every name twice, takes the general sort.
  Case large;
  // Sixty labels named l(100 + i % 40). For example, i = 59 and i = 19 both give l119, and i = 19
  // comes later, so l119=19 is kept. Sixty is more than 32, so from() takes the stable_sort
  // branch.
  for (int i = 59; i >= 0; --i) {
    const std::string name = "l" + std::to_string(100 + i % 40);
    large.in.emplace_back(name, std::to_string(i));
  }
  for (int i = 0; i < 40; ++i)
    large.want +=
        "l" + std::to_string(100 + i) + "=" + std::to_string(i) + ";";  // the later of two
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(large);
  for (const Case& c : all) {
    std::vector<LabelSet::Label> views;
    for (const auto& [n, v] : c.in) views.push_back({n, v});
    const LabelSet set = LabelSet::from(views);
    EXPECT_EQ(show(set), c.want);
    EXPECT_EQ(set.empty(), c.want.empty());
  }
}

TEST(LabelSetTest, OwnsItsTextsAndCopiesDeeply) {
  LabelSet copy;
  {
    std::string name = "instance", value = "10.0.0.1:9464";
    std::vector<LabelSet::Label> views{{name, value}, {"job", "tapwire"}};
    const LabelSet set = LabelSet::from(views);
    // Overwriting the source strings after from() shows that the set viewed copies, not these
    // strings.
    name.assign(name.size(), 'x');
    value.assign(value.size(), 'y');
    copy = set;
    EXPECT_EQ(copy, set);
  }
  EXPECT_EQ(show(copy), "instance=10.0.0.1:9464;job=tapwire;");
  LabelSet moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
  ASSERT_TRUE(moved.contains("job"));
  EXPECT_EQ(moved.find("job")->second, "tapwire");
  // "jo" is a prefix of "job": lower_bound lands on "job", and the equality check turns that into
  // end().
  EXPECT_EQ(moved.find("jo"), moved.end());
  EXPECT_EQ(moved.find("zzz"), moved.end());
  EXPECT_FALSE(LabelSet{}.contains(""));
  // The sets differ in size, so std::equal with both ends reports them unequal.
  EXPECT_NE(moved, (LabelSet{{"instance", "10.0.0.1:9464"}}));
}

}  // namespace
}  // namespace tapwire::promclient
