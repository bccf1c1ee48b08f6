/*
 * Checks the XML tree reader, its lookups and the escape function. Fixed inputs pin down what is
 * kept, decoded, dropped or stops the parse, and a nesting test covers the depth limit. The last
 * test runs python3 on the same documents and compares both trees as JSON, so it needs python3 on
 * the path and a directory it can write to.
 */
#include "engine/clients/xml/xml_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/common/text_util.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using json = nlohmann::json;

// The prefixes, the lowercase folderid, the names that merely contain "Folder", the character
// references and the CDATA section each back an expectation in the next test. The comparison with
// Python uses this text as well.
constexpr std::string_view kEnvelope =
    R"(<?xml version="1.0" encoding="utf-8"?>
<!-- reply -->
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>
  <m:FindFolderResponse xmlns:m="urn:m" xmlns:t="urn:t">
    <m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success">
      <t:folderid Id="AAMk&amp;1" ChangeKey="ck"/>
      <t:Folder><t:FolderId Id="A&#x41;&#66;"/><t:DisplayName>Tom &amp; Jerry</t:DisplayName></t:Folder>
      <t:ContactsFolder><t:DisplayName><![CDATA[<raw> & kept]]></t:DisplayName></t:ContactsFolder>
      <t:ParentFolderId Id="p"/>
    </m:FindFolderResponseMessage></m:ResponseMessages>
  </m:FindFolderResponse>
</s:Body></s:Envelope>)";

TEST(XmlTree, ReadsASoapEnvelopeByLocalNames) {
  auto roots = parse_xml_tree(kEnvelope);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "Envelope");
  // The declaration xmlns:s is kept as an ordinary attribute under its local name.
  EXPECT_EQ(roots[0].attr("s"), "http://schemas.xmlsoap.org/soap/envelope/");
  // Matches folderid and FolderId in document order, but not ParentFolderId, since whole names are
  // compared.
  auto ids = roots[0].find_all("FOLDERID");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]->attr("id"), "AAMk&1");
  // The value is a literal A, then hex 41 = 65, another A, then decimal 66, a B.
  EXPECT_EQ(ids[1]->attr("Id"), "AAB");
  EXPECT_EQ(roots[0].find_all("Folder").size(), 1u);  // not ContactsFolder, not ParentFolderId
  auto names = xml_find_all_in(roots, "DisplayName");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->text, "Tom & Jerry");
  EXPECT_EQ(names[1]->text, "<raw> & kept");
  // The search includes the element it starts from, and returns its address, not a copy.
  EXPECT_EQ(roots[0].find_all("Envelope").front(), &roots[0]);
  EXPECT_EQ(roots[0].child("body")->name, "Body");
  // Folder exists deeper down, but child looks only one level below.
  EXPECT_EQ(roots[0].child("Folder"), nullptr);
}

TEST(XmlTree, ForgivingRules) {
  struct Case {
    std::string input;
    std::string expected;  // roots as name(text){children}, or "" for none
  };
  auto show = [](const std::vector<XmlElement>& roots) {
    std::string out;
    // A lambda cannot name itself, so it receives itself as the first argument in order to
    // recurse. Braces appear only around existing children.
    auto one = [&](auto& self, const XmlElement& e) -> void {
      out += e.name + "(" + e.text + ")";
      if (!e.children.empty()) {
        out += "{";
        for (const auto& c : e.children) self(self, c);
        out += "}";
      }
    };
    for (const auto& r : roots) one(one, r);
    return out;
  };
  // The refused character references are a zero, a surrogate and one with eleven digits. In the
  // row with a \xff name the end tag still matches, because names are compared as raw bytes and
  // only the stored name is sanitized. Where text surrounds a child, as in "a(xy){b()}", the
  // pieces are joined and the child's position among them is lost.
  std::vector<Case> cases = {
      {"<a>x<b/>y</a>", "a(xy){b()}"},
      {"<a>\n  <b>t</b>\n</a>", "a(\n  \n){b(t)}"},
      {"<a>&amp; &bogus; x</a>", "a(&amp; &bogus; x)"},      // one unknown entity keeps the piece raw
      {"<a>&#0; &#xD800; &#12345678901;</a>", "a(&#0; &#xD800; &#12345678901;)"},
      {"<a><b></c></a>", ""},                                // mismatched end tag
      {"<a><b>cut", ""},                                     // cut off
      {"<a/><b>2</b>", "a()b(2)"},                           // two roots
      {"text<a>1</a>tail", "a(1)"},                          // text outside elements dropped
      {"<a></a></b><c/>", "a()"},                            // an end tag closing nothing stops
      {"<!DOCTYPE a [<!ENTITY x 'y'>]><a>1</a>", "a(1)"},
      {"<?pi x?><a>1<!-- c --></a>", "a(1)"},
      {"<a>\xff</a>", "a(\xef\xbf\xbd)"},
      {"<p:\xff>1</p:\xff>", "\xef\xbf\xbd(1)"},
      {"<a <b>", ""},
      {"<a></a   ><b/>", "a()b()"},
      {"not xml at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_xml_tree(c.input)), c.expected) << c.input;

  // y is dropped for its unquoted value and the second x as a duplicate; z shows single quotes
  // with a decoded reference, and w keeps its unknown reference raw.
  auto attrs = parse_xml_tree(R"(<a x="1" y=2 x="3" z='&lt;' w="&nope;" xmlns:t="urn"/>)");
  ASSERT_EQ(attrs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> expected = {{"x", "1"}, {"z", "<"}, {"w", "&nope;"}, {"t", "urn"}};
  EXPECT_EQ(attrs[0].attributes, expected);
}

TEST(XmlTree, DeepNestingStopsCleanly) {
  // Parsing stops at the 257th start tag, with 256 elements open and none complete, so there are
  // no roots.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_TRUE(parse_xml_tree(deep).empty());
  // The root and 200 nested elements make 201 levels, under the limit of 256.
  std::string ok = "<r>";
  for (int i = 0; i < 200; ++i) ok += "<a>";
  for (int i = 0; i < 200; ++i) ok += "</a>";
  ok += "</r>";
  auto roots = parse_xml_tree(ok);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].find_all("a").size(), 200u);
}

TEST(XmlTree, EscapeReplacesTheFiveCharacters) {
  // The input ends in an entity already, whose ampersand must be escaped once more.
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f &amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp;amp;");
  EXPECT_EQ(xml_escape("plain"), "plain");
}

// python3's xml.etree agrees with the tree on well-formed documents.
TEST(XmlTree, AgreesWithPythonElementTree) {
  // ElementTree keeps no namespace declarations: declare them on the root,
  // whose attributes are not compared.
  std::string envelope = replace_all(kEnvelope, R"( xmlns:m="urn:m" xmlns:t="urn:t")", "");
  // The prefixes must still be declared somewhere, since ElementTree refuses a document with an
  // unbound prefix.
  envelope = replace_all(envelope, R"(<s:Envelope )", R"(<s:Envelope xmlns:m="urn:m" xmlns:t="urn:t" )");
  // The later documents add text between and after children, both kinds of quotes, two-byte UTF-8
  // and a reference that needs four bytes.
  std::vector<std::string> documents = {
      envelope,
      R"(<r><x a="1" b="&quot;q&quot;">one<y/>two<z>3</z>four</x><x/></r>)",
      "<r>\xc3\xa9t\xc3\xa9 &#x1F600; <k v='&amp;&lt;'/></r>",
  };
  auto dir = testing::fresh_test_dir("etree");
  // ElementTree keeps the text before the first child in e.text and the text after each child in
  // that child's tail. Joining them gives this tree's single text: "one", "two" and "four" become
  // "onetwofour". It writes a namespaced name as "{uri}local", so local keeps what follows the
  // brace.
  const std::string script = R"(
import json, sys, xml.etree.ElementTree as ET
def local(n): return n.split('}', 1)[-1]
def conv(e, root):
    text = (e.text or '') + ''.join(c.tail or '' for c in e)
    attrs = [] if root else [[local(k), v] for k, v in e.attrib.items()]
    return {'name': local(e.tag), 'text': text, 'attrs': attrs, 'children': [conv(c, False) for c in e]}
print(json.dumps(conv(ET.parse(sys.argv[1]).getroot(), True)))
)";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(dir / "conv.py") << script;
  auto ours = [](const XmlElement& e, bool root, auto& self) -> json {
    // Created as an array because a default json value is null, which would not equal the empty
    // list Python prints.
    json attrs = json::array();
    if (!root)
      for (const auto& [k, v] : e.attributes) attrs.push_back({k, v});
    json children = json::array();
    for (const auto& c : e.children) children.push_back(self(c, false, self));
    return {{"name", e.name}, {"text", e.text}, {"attrs", attrs}, {"children", children}};
  };
  int index = 0;
  for (const auto& doc : documents) {
    auto path = dir / ("doc" + std::to_string(index++) + ".xml");
    std::ofstream(path, std::ios::binary) << doc;
    std::string command = "python3 '" + (dir / "conv.py").string() + "' '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    auto roots = parse_xml_tree(doc);
    ASSERT_EQ(roots.size(), 1u);
    // Key order does not matter when JSON objects are compared. Output that is not JSON makes
    // parse throw, so a failed python3 run fails the test.
    EXPECT_EQ(ours(roots[0], true, ours), json::parse(out)) << doc;
  }
}

}  // namespace
}  // namespace qx
