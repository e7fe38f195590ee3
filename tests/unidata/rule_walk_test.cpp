// The helpers of the rule walks against the library calls they stand for: a
// walk over live values against a lookup per name, and the JSON texts against
// Json::writeString.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "test_device.h"
#include "unidata/rule_walk.h"

namespace testing_support {
namespace {

// Numbers the members 1.0, 2.0 and so on in the order given, so {"Ia", "Ib", "Ua"} gives Ua the
// value 3.0. As the values differ, a walk that lands on a neighbouring member shows up in the
// compared texts. A name given twice would keep its later number.
Json::Value object_of(const std::vector<std::string>& names) {
  Json::Value object(Json::objectValue);
  double n = 1.0;
  for (const std::string& name : names) object[name] = n++;
  return object;
}

// What a walk is asked, in the order of a rule table: demand, find or erase
// each name.
enum class Ask { demand, find, erase };

struct WalkCase {
  const char* name;
  Json::Value live;
  std::vector<std::string> names;  // walked in std::set order, as a rule table is
  Ask ask;
};

// 7919 shares no factor with 1000, so the remainders hit each of 0 to 999 once, in scattered
// order: S0, S919, S838. The largest product, 999 * 7919, still fits an int.
std::vector<std::string> many_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("S" + std::to_string(i * 7919 % 1000));
  return names;
}

// Keeps indexes 0, 3, ... 999, which makes 334 members out of the thousand names. Each value is
// its index, so S757, the name at index 3, holds 3.
Json::Value every_third(const std::vector<std::string>& names) {
  Json::Value object(Json::objectValue);
  for (std::size_t i = 0; i < names.size(); i += 3) object[names[i]] = static_cast<int>(i);
  return object;
}

// Bytes above 0x7f, prefixes and embedded NULs are here to test the ordering of names. The plain
// literal "a\0b" stops at its NUL and becomes a second "a", which the std::set later folds into
// one; only the entries built with an explicit length keep their NUL. This must stay defined above
// kWalkCases, which copies it during static initialisation.
const std::vector<std::string> kMixed = {"Ua",
                                         "U",
                                         "Ua1",
                                         "Ua_x",
                                         "ua",
                                         "Ua ",
                                         "",
                                         "Z",
                                         "\x7f",
                                         "\xc3\xa9",
                                         "\xff",
                                         "\xff\xff",
                                         "a\0b",
                                         "a",
                                         "Ub",
                                         "Ic",
                                         std::string("a\0", 2),
                                         std::string("a\0b", 3)};

// Demanding an absent name adds it as null: SomeAbsent starts with Ib = 1.0 and Uc = 2.0 and ends
// with six members, four of them null. Rows whose live value is an array, text or number check
// what happens when there is no object to walk; a demand there is an error of the library, and the
// walk has to give the same message.
const WalkCase kWalkCases[] = {
    {"AllPresent", object_of({"Ia", "Ib", "Ua"}), {"Ia", "Ib", "Ua"}, Ask::demand},
    {"SomeAbsent", object_of({"Ib", "Uc"}), {"Ia", "Ib", "Ic", "Ua", "Uc", "Z"}, Ask::demand},
    {"MembersNoRuleNames", object_of({"A", "Ib", "M", "Zz"}), {"Ia", "Ib", "Ic"}, Ask::demand},
    {"Prefixes",
     object_of({"U", "Ua1", "Ua_x"}),
     {"U", "Ua", "Ua1", "Ua_", "Ua_x", "Ub"},
     Ask::demand},
    {"NonAscii",
     object_of({"\xc3\xa9", "\xff", "z"}),
     {"\x7f", "\xc3\xa9", "\xff", "\xff\xff", "z"},
     Ask::demand},
    {"MixedDemand", object_of({"Ua", "ua", "\xff", "", std::string("a\0b", 3)}), kMixed,
     Ask::demand},
    {"MixedFind", object_of({"Ua", "ua", "\xff", "", std::string("a\0b", 3)}), kMixed, Ask::find},
    {"MixedErase", object_of({"Ua", "ua", "\xff", "", std::string("a\0b", 3), "Zz"}), kMixed,
     Ask::erase},
    {"DuplicateIshNames",
     object_of({"Ua", "UA", "Ua "}),
     {"UA", "Ua", "Ua ", "Ua  ", "ua"},
     Ask::demand},
    {"EmptyObjectDemand", Json::Value(Json::objectValue), {"Ia", "Ua"}, Ask::demand},
    {"EmptyObjectFind", Json::Value(Json::objectValue), {"Ia", "Ua"}, Ask::find},
    {"NullDemand", Json::Value(), {"Ia", "Ua"}, Ask::demand},
    {"NullFind", Json::Value(), {"Ia", "Ua"}, Ask::find},
    {"NullErase", Json::Value(), {"Ia", "Ua"}, Ask::erase},
    {"ArrayDemand", Json::Value(Json::arrayValue), {"Ia"}, Ask::demand},
    {"ArrayFind", Json::Value(Json::arrayValue), {"Ia"}, Ask::find},
    {"TextDemand", Json::Value("Ua"), {"Ia", "Ua"}, Ask::demand},
    {"NumberDemand", Json::Value(230.5), {"Ua"}, Ask::demand},
    {"NumberErase", Json::Value(230.5), {"Ua"}, Ask::erase},
    {"NoNames", object_of({"Ua"}), {}, Ask::demand},
    {"ManyDemand", every_third(many_names()), many_names(), Ask::demand},
    {"ManyFind", every_third(many_names()), many_names(), Ask::find},
    {"ManyErase", every_third(many_names()), many_names(), Ask::erase},
};

// One name asked the old way, a lookup of its own.
const Json::Value* ask_by_lookup(Json::Value& live, const std::string& name, Ask ask) {
  switch (ask) {
    case Ask::demand:
      return &live[name];
    case Ask::find:
      // The begin and end overload takes the name by length, so one with an embedded NUL is looked
      // up whole. The isObject test keeps find from raising an error on arrays, text and numbers,
      // and makes them answer as if the name were absent.
      return live.isObject() ? live.find(name.data(), name.data() + name.size()) : nullptr;
    case Ask::erase:
      if (live.isObject()) live.removeMember(name.data(), name.data() + name.size(), nullptr);
      return nullptr;
  }
  return nullptr;
}

const Json::Value* ask_by_walk(unidata::MemberWalk& walk, const std::string& name, Ask ask) {
  switch (ask) {
    case Ask::demand:
      return &walk.demand(name);
    case Ask::find:
      return walk.find(name);
    case Ask::erase:
      walk.erase(name);
      return nullptr;
  }
  return nullptr;
}

// What asking every name gave: the values seen (as text, null for none) and
// the object after, or the library's error.
struct Outcome {
  // Holds one entry for each name answered before an error, if there was one, so its length also
  // tells where the asking stopped.
  std::vector<std::string> seen;
  std::string object;
  std::string error;
  bool operator==(const Outcome& o) const {
    return seen == o.seen && object == o.object && error == o.error;
  }
};

std::string text_of(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Takes live by value, so each run starts from its own copy and the changes made by demand and
// erase never reach the shared case. The try surrounds the whole loop: the first error ends the
// asking, and the object is still recorded as it was left.
template <class AskOne>
Outcome ask_all(Json::Value live, const std::set<std::string>& names, AskOne ask_one) {
  Outcome out;
  try {
    for (const std::string& name : names) {
      const Json::Value* value = ask_one(live, name);
      // The text is taken before the next name is asked, as later asks may change the object.
      // "(none)" differs from "null", the text of a member that exists but holds null.
      out.seen.push_back(value == nullptr ? "(none)" : text_of(*value));
    }
  } catch (const Json::Exception& e) {
    out.error = e.what();
  }
  out.object = text_of(live);
  // Adds the raw names, so that they are compared byte for byte, whatever escaping the writer
  // applies to them. getMemberNames raises an error on values such as arrays and numbers, hence
  // the test.
  if (live.isObject()) {
    for (const std::string& member : live.getMemberNames()) out.object += "|" + member;
  }
  return out;
}

class MemberWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(MemberWalkTest, GivesWhatALookupPerNameGives) {
  const WalkCase& c = GetParam();
  const std::set<std::string> names(c.names.begin(), c.names.end());
  const Outcome expected = ask_all(c.live, names, [&](Json::Value& live, const std::string& name) {
    return ask_by_lookup(live, name, c.ask);
  });
  // The lookup's outcome is worked out once and must hold for every max_skip, from the largest
  // ArrayIndex down to 0: the setting may not alter any result.
  for (const Json::ArrayIndex max_skip : {~Json::ArrayIndex{0}, 0u, 1u, 4u}) {
    SCOPED_TRACE("max_skip " + std::to_string(max_skip));
    std::optional<unidata::MemberWalk> walk;
    const Outcome walked = ask_all(c.live, names, [&](Json::Value& live, const std::string& name) {
      // Built on the first ask because the object to walk is ask_all's own copy, which doesn't
      // exist earlier. The same walk then serves all the names, and an error from building it
      // would be recorded like any other. That copy is gone once ask_all returns, so the walk must
      // not be used after that.
      if (!walk) walk.emplace(live, max_skip);
      return ask_by_walk(*walk, name, c.ask);
    });
    EXPECT_EQ(walked.seen, expected.seen);
    EXPECT_EQ(walked.object, expected.object);
    EXPECT_EQ(walked.error, expected.error);
  }
}

INSTANTIATE_TEST_SUITE_P(RuleWalk, MemberWalkTest, testing::ValuesIn(kWalkCases), RowName());

TEST(RuleWalk, FoundMemberIsTheObjectsOwn) {
  Json::Value live = object_of({"Ia", "Ua"});
  unidata::MemberWalk walk(live);
  // Has to be a reference: the 1.5 written through it must replace the 2.0 that object_of stored
  // in live, which a copy would leave untouched.
  Json::Value& ua = walk.demand("Ua");
  ua = 1.5;
  EXPECT_EQ(live["Ua"].asDouble(), 1.5);
}

TEST(RuleWalk, JsonTextsAreWhatWriteStringGives) {
  // The comparison is by text, so NaN, which never equals itself, can be checked like the other
  // values.
  const Json::Value values[] = {Json::Value(),
                                Json::Value(220.10000610351562),
                                Json::Value(0.1),
                                Json::Value(2e6),
                                Json::Value(1e300),
                                Json::Value(std::numeric_limits<double>::quiet_NaN()),
                                Json::Value(std::numeric_limits<double>::infinity()),
                                Json::Value(-std::numeric_limits<double>::infinity()),
                                Json::Value(-5),
                                Json::Value(Json::Value::maxLargestUInt),
                                Json::Value(Json::Value::minLargestInt),
                                Json::Value(true),
                                Json::Value("\"quoted\" \xe2\x82\xac \x01"),
                                Json::Value(Json::arrayValue),
                                object_of({"a", "b"})};
  unidata::JsonTexts texts;
  // The second round checks that the texts come out right again after forget has dropped those of
  // a round already used.
  for (int round = 0; round < 2; ++round) {
    texts.forget();
    for (const Json::Value& value : values) {
      EXPECT_EQ(texts(value), text_of(value));
      EXPECT_EQ(texts(value), text_of(value)) << "the second time, from the round's texts";
    }
  }
}

}  // namespace
}  // namespace testing_support
