/*
 * Tests XmlDoc only through its public accessors, each test parsing a small literal document with
 * XmlDoc::Parse and sharing no state with the others. The first checks that an absent or
 * out-of-range NodeId behaves as an empty node everywhere, the second that kStrictXml and the
 * default options accept and refuse the same inputs as XmlOptions describes, and the third that
 * OwnText, InnerText and ForEachElement follow document order and that a failure stops the walk.
 */
#include "converter/src/container/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace navoq::converter::container {
namespace {

TEST(XmlDocTest, EveryAccessorTakesAnAbsentNode) {
  auto d = XmlDoc::Parse("<a x=\"1\"><b>t</b></a>");
  ASSERT_TRUE(d.has_value());
  // kNoNode, and an id past the last node, behave as an empty element-less node.
  for (NodeId n : {kNoNode, NodeId{1000}}) {
    EXPECT_FALSE(d->IsText(n));
    // Even the name the root really has gives false, since an absent node has no name.
    EXPECT_FALSE(d->Is(n, Ns::kNone, "a"));
    EXPECT_EQ(d->NsOf(n), Ns::kNone);
    EXPECT_EQ(d->Local(n), "");
    EXPECT_EQ(d->Text(n), "");
    EXPECT_FALSE(d->Attr(n, Ns::kNone, "x").has_value());
    EXPECT_EQ(d->AttrOr(n, Ns::kNone, "x", "fallback"), "fallback");
    EXPECT_EQ(d->FirstChild(n), kNoNode);
    EXPECT_EQ(d->Next(n), kNoNode);
    EXPECT_EQ(d->Parent(n), kNoNode);
    EXPECT_EQ(d->Child(n, Ns::kNone, "b"), kNoNode);
    EXPECT_EQ(d->Find(n, Ns::kNone, "b"), kNoNode);
    EXPECT_EQ(d->InnerText(n), "");
    // begin equal to end means a range-for over Children(n) runs its body zero times.
    EXPECT_EQ(d->Children(n).begin() != d->Children(n).end(), false);
  }
  // The shape that readers use for optional elements: the children of a missing child.
  int seen = 0;
  // Child gives kNoNode for the missing element, and Children(kNoNode) is an empty range, so seen
  // must stay 0.
  for (NodeId c : d->Children(d->Child(d->Root(), Ns::kNone, "missing"))) seen += c != kNoNode;
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(d->InnerText(d->Child(d->Root(), Ns::kNone, "b")), "t");
}

TEST(XmlDocTest, StrictFormForPackageChecks) {
  const std::string s = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string strict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  // nested(n) has a depth of exactly n; for example, nested(2) is "<a><a></a></a>".
  auto nested = [](int levels) {
    std::string x;
    for (int i = 0; i < levels; ++i) x += "<a>";
    for (int i = 0; i < levels; ++i) x += "</a>";
    return x;
  };
  struct Case {
    std::string name;
    std::string xml;
    std::optional<FailureKind> strict_want;  // nullopt: parses
    std::optional<FailureKind> default_want;
  };
  // The root plus 999,999 empty children is exactly 1,000,000 elements, the kStrictXml bound; "one
  // more" cuts the trailing "</r>" (4 characters) and adds one more child, giving 1,000,001.
  std::string many = "<r>";
  for (int i = 1; i < 1'000'000; ++i) many += "<e/>";
  many += "</r>";
  // The strict depth bound is 128, so 129 fails only there, while 1025 exceeds the default 1024 as
  // well; the two namespace cases show that only the transitional and strict forms count as one
  // namespace, and two unrelated namespaces do not.
  const std::vector<Case> cases = {
      {"128 levels", nested(128), std::nullopt, std::nullopt},
      {"129 levels", nested(129), FailureKind::kResourceLimit, std::nullopt},
      {"1025 levels", nested(1025), FailureKind::kResourceLimit, FailureKind::kResourceLimit},
      {"a million elements", many, std::nullopt, std::nullopt},
      {"one more", many.substr(0, many.size() - 4) + "<e/></r>", FailureKind::kResourceLimit,
       std::nullopt},
      {"doctype", "<!DOCTYPE r><r/>", FailureKind::kUnsupported, std::nullopt},
      {"one attribute in both namespace forms",
       "<r xmlns:a=\"" + s + "\" xmlns:b=\"" + strict + "\" a:x=\"1\" b:x=\"2\"/>",
       FailureKind::kMalformed, std::nullopt},
      {"same local name in two other namespaces",
       "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" a:x=\"1\" b:x=\"2\"/>", std::nullopt, std::nullopt},
      {"text outside the root", "<r/>text", FailureKind::kMalformed, FailureKind::kMalformed},
      {"undefined entity", "<r>&nbsp;</r>", FailureKind::kMalformed, FailureKind::kMalformed},
      {"empty", "", FailureKind::kMalformed, FailureKind::kMalformed},
  };
  for (const Case& c : cases) {
    auto st = XmlDoc::Parse(c.xml, kStrictXml);
    // A success becomes nullopt and a failure its kind, so one comparison checks both outcomes.
    EXPECT_EQ(st ? std::nullopt : std::optional(st.error().kind), c.strict_want) << c.name;
    auto df = XmlDoc::Parse(c.xml);
    EXPECT_EQ(df ? std::nullopt : std::optional(df.error().kind), c.default_want) << c.name;
  }
}

TEST(XmlDocTest, OwnTextAndElementsInDocumentOrder) {
  // The CDATA section is character data of r, so OwnText gives "acd" without b's "inner".
  auto d = XmlDoc::Parse("<r>a<b>inner</b>c<![CDATA[d]]><e/></r>");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->OwnText(d->Root()), "acd");
  EXPECT_EQ(d->InnerText(d->Root()), "ainnercd");
  std::vector<std::string> seen;
  // Returning a failure at b ends the walk, so e is never visited and the same failure comes back.
  auto st = d->ForEachElement([&](NodeId n) -> Status {
    seen.emplace_back(d->Local(n));
    if (d->Local(n) == "b") return Unsupported("stop");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, FailureKind::kUnsupported);
  EXPECT_EQ(seen, (std::vector<std::string>{"r", "b"}));
}

}  // namespace
}  // namespace navoq::converter::container
